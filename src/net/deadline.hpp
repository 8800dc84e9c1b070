#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

// A connection's time limit kept as a plain value, so that moving it costs nothing:
// one timer waits for the limit that was current when it was armed, and when it fires
// it closes the connection if the limit has passed, waits again if the limit has moved
// later, and rests if there is none. Only a limit set earlier than the armed time
// arms the timer again.
namespace velmorra::net {

class deadline {
public:
    using clock = std::chrono::steady_clock;

    explicit deadline(boost::asio::ip::tcp::socket& socket);
    ~deadline();
    deadline(const deadline&) = delete;
    deadline& operator=(const deadline&) = delete;

    // The connection closes at `at`, unless the limit is set again before.
    void set(clock::time_point at);
    // No limit until the next set.
    void clear();
    // Whether this limit closed the connection.
    bool passed() const;
    // Whether the limit has come, by the clock: a read that completed at once never
    // let the timer run.
    bool expired() const;

    struct state;

private:
    std::shared_ptr<state> s_;  // shared with the timer's wait, which may outlive this
};

}  // namespace velmorra::net
