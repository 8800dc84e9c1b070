#pragma once
#include <cstddef>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// A read that completes at once never hands control back to the io_context: while a
// peer keeps bytes coming, neither the timers (the connection's own time limit among
// them) nor any other connection would run. Where the peer sets the pace, a connection
// takes at most this much at once; its next read then waits through the io_context,
// which runs the others first, even when bytes are there.
namespace velmorra::net {

struct readBudget {
    static constexpr std::size_t bytes = 64 * 1024;
    std::size_t takenAtOnce = 0;

    bool mayReadAtOnce() const { return takenAtOnce < bytes; }
    void tookAtOnce(std::size_t n) { takenAtOnce += n; }
    void waited() { takenAtOnce = 0; }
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
    if (tryNow && budget.mayReadAtOnce()) {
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
