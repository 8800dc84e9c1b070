#pragma once
#include <cstddef>
#include <limits>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// A read that completes at once, or a reply to a request already in hand, never hands
// control back to the io_context: while a peer keeps bytes or requests coming, neither
// the timers (the connection's own time limit among them) nor any other connection
// would run. Where the peer sets the pace, a connection goes on at once for at most
// `bytes` read or `steps` reads and replies, whichever comes first; its next one then
// waits through the io_context, which runs the others first, even when bytes are there.
namespace velmorra::net {

struct readBudget {
    std::size_t bytes = 64 * 1024;
    std::size_t steps = std::numeric_limits<std::size_t>::max();
    std::size_t takenAtOnce = 0;
    std::size_t stepsAtOnce = 0;

    bool mayGoOnAtOnce() const { return takenAtOnce < bytes && stepsAtOnce < steps; }
    void tookAtOnce(std::size_t n) {
        takenAtOnce += n;
        ++stepsAtOnce;
    }
    void servedAtOnce() { ++stepsAtOnce; }
    void waited() {
        takenAtOnce = 0;
        stepsAtOnce = 0;
    }
};

// Reads up to `size` bytes into `buffer`. With `tryNow`, first takes what has already
// arrived without waiting, within the budget: that costs a system call of its own when
// nothing has, so only where bytes are likely there. Otherwise, or when nothing had,
// waits through the io_context.
template <class Stream, class DynamicBuffer>
boost::asio::awaitable<boost::system::error_code> readSome(Stream& stream, DynamicBuffer& buffer, std::size_t size,
                                                           bool tryNow, readBudget& budget) {
    boost::system::error_code ec = boost::asio::error::would_block;
    std::size_t n = 0;
    if (tryNow && budget.mayGoOnAtOnce()) {
        n = stream.read_some(buffer.prepare(size), ec);
        budget.tookAtOnce(n);
    }
    if (ec == boost::asio::error::would_block) {
        std::tie(ec, n) =
            co_await stream.async_read_some(buffer.prepare(size), boost::asio::as_tuple(boost::asio::use_awaitable));
        budget.waited();
    }
    buffer.commit(n);
    co_return ec;
}

}  // namespace velmorra::net
