#include "net/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace velmorra::net {

namespace asio = boost::asio;
using clock = deadline::clock;

namespace {
constexpr clock::time_point none = clock::time_point::max();
}

struct deadline::state {
    explicit state(asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

    asio::ip::tcp::socket* socket;  // null once the owner is gone
    asio::steady_timer timer;
    clock::time_point current = none;
    clock::time_point armed = none;
    int waits = 0;  // timer waits not yet completed, cancelled ones included
    bool passed = false;
};

namespace {

void arm(const std::shared_ptr<deadline::state>& s, clock::time_point at);

void fired(const std::shared_ptr<deadline::state>& s, const boost::system::error_code& ec) {
    --s->waits;
    // Cancelled by a re-arm or by the owner's end; with no limit, rest until one is set.
    if (ec || !s->socket || s->current == none) return;
    if (clock::now() >= s->current) {
        s->passed = true;
        boost::system::error_code ignored;
        // Cancelled first: Wine keeps a socket open, and a write on it pending, past
        // closesocket for as long as that write waits for room.
        s->socket->cancel(ignored);
        s->socket->close(ignored);
        return;
    }
    // A later wait, armed while this one's completion was on its way, already covers it.
    if (s->waits == 0) arm(s, s->current);
}

void arm(const std::shared_ptr<deadline::state>& s, clock::time_point at) {
    s->armed = at;
    s->timer.expires_at(at);  // a wait still pending ends as cancelled
    ++s->waits;
    s->timer.async_wait([s](const boost::system::error_code& ec) { fired(s, ec); });
}

}  // namespace

deadline::deadline(asio::ip::tcp::socket& socket) : s_(std::make_shared<state>(socket)) {}

deadline::~deadline() {
    s_->socket = nullptr;
    s_->timer.cancel();
}

void deadline::set(clock::time_point at) {
    s_->current = at;
    if (s_->waits == 0 || at < s_->armed) arm(s_, at);
}

void deadline::clear() { s_->current = none; }

bool deadline::passed() const { return s_->passed; }

bool deadline::expired() const { return s_->passed || clock::now() >= s_->current; }

}  // namespace velmorra::net
