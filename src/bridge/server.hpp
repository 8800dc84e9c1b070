#pragma once
#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/http.hpp"

// The loopback HTTP/1.1 server: one coroutine per connection, which alone reads,
// writes and keeps the time limits; the handler sees only requests.
namespace velmorra::bridge {

// Every limit in one place, so that tests can shorten them.
struct serverSettings {
    std::chrono::milliseconds headTimeout{3000};    // reading a request head
    std::chrono::milliseconds writeTimeout{5000};   // from the end of the head to the reply written
    std::chrono::milliseconds idleTimeout{30000};   // a kept-alive connection waiting for its next request
    std::size_t maxHeadBytes = 8192;                // configured head size ...
    std::size_t headAllowance = 4096;               // ... plus this slack before 431
    std::size_t maxHeaderLines = 500;
    // No request body is ever used. Once the handler has answered, up to this much is
    // read and dropped to keep the connection; a longer body closes it. The bytes on the
    // wire, chunk framing included, may run past it by the allowance alone.
    std::size_t bodyDiscardBytes = 256 * 1024;
    std::size_t discardAllowance = 16 * 1024;
    // A chunk-size line with its extensions, or the last chunk with its trailer: the
    // parser holds each whole before it takes any of it.
    std::size_t chunkLineBytes = 4096;
    // Before a close, what the page still sends is read and dropped, so that it sees the
    // reply instead of a reset; up to this much, for up to this long.
    std::size_t drainBytes = 1024 * 1024;
    std::chrono::milliseconds drainTimeout{500};
    // Tests only: this accept (counted from 1) fails for good, as when the system
    // withdraws the listener; 0 never.
    std::size_t failingAccept = 0;
};

// Opens 127.0.0.1:port for listening with the platform's exclusive-address rule.
boost::asio::ip::tcp::acceptor openListener(const boost::asio::any_io_executor& ex, unsigned short port,
                                            boost::system::error_code& ec);

// Accepts and serves until the acceptor is closed or fails for good; returns why
// (operation_aborted when it was closed).
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                                        serverSettings settings, handler onRequest);

}  // namespace velmorra::bridge
