#include "bridge/server.hpp"

#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "app/platform.hpp"
#include "bridge/target.hpp"

namespace velmorra::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// The server's own refusals, written before any handler runs; they carry none of
// the handler's headers, the same bytes common Go-style servers send, and their body
// whatever the method.
constexpr std::string_view badRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view headTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

using headParser = http::request_parser<http::string_body>;

// Shuts our side, then drains briefly before closing, so that a peer still sending
// its head or body sees the reply instead of a reset.
asio::awaitable<void> closeGently(beast::tcp_stream& stream) {
    error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::milliseconds(500));
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), noThrow);
        if (ec) break;
    }
    stream.close();
}

asio::awaitable<void> refuseAndClose(beast::tcp_stream& stream, std::string_view reply,
                                     std::chrono::milliseconds writeTimeout) {
    stream.expires_after(writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.data(), reply.size()), noThrow);
    if (!ec) co_await closeGently(stream);
    stream.close();
}

enum class headRead { complete, tooLarge, malformed, gone };

// Parses the request head, reading only while the buffer holds less than all of it.
// The request line, the fields and the blank line after them must lie within `limit`
// bytes; the parser alone would count the fields apart from the request line.
asio::awaitable<headRead> readHead(beast::tcp_stream& stream, beast::flat_buffer& buffer, headParser& parser,
                                   std::size_t limit) {
    parser.header_limit(static_cast<std::uint32_t>(limit));
    std::size_t taken = 0;
    for (;;) {
        const std::size_t offered = std::min(buffer.size(), limit - taken);
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(buffer.data().data(), offered), ec);
        buffer.consume(used);
        taken += used;
        if (!ec) co_return headRead::complete;
        if (ec == http::error::header_limit) co_return headRead::tooLarge;
        if (ec != http::error::need_more) co_return headRead::malformed;
        if (taken + buffer.size() >= limit) co_return headRead::tooLarge;
        auto [rec, n] = co_await stream.async_read_some(buffer.prepare(4096), noThrow);
        if (rec) co_return headRead::gone;
        buffer.commit(n);
    }
}

// Reads the rest of a request body and drops it; false when it runs past `bound`
// bytes, is malformed or never ends: what follows on the connection is then no request.
asio::awaitable<bool> discardBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, headParser&& head,
                                  std::size_t bound) {
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(boost::none);
    char sink[4096];
    std::size_t dropped = 0;
    for (;;) {
        error_code ec;
        while (!parser.is_done() && buffer.size() > 0) {
            parser.get().body().data = sink;
            parser.get().body().size = sizeof sink;
            buffer.consume(parser.put(buffer.data(), ec));
            dropped += sizeof sink - parser.get().body().size;
            if (dropped > bound) co_return false;
            if (ec == http::error::need_buffer) continue;
            if (ec) break;
        }
        if (parser.is_done()) co_return true;
        if (ec && ec != http::error::need_more) co_return false;
        auto [rec, n] = co_await stream.async_read_some(buffer.prepare(sizeof sink), noThrow);
        if (rec) co_return false;
        buffer.commit(n);
    }
}

// Whether the body the head announces can be dropped to keep the connection: not when
// it is too long, nor when the client waits to be told to send it.
bool bodyWorthDiscarding(const headParser& parser, std::size_t bound) {
    const auto& req = parser.get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) return false;
    const auto length = parser.content_length();
    return !length || *length < bound;
}

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, serverSettings s,
                                      std::shared_ptr<const handler> onRequest) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Between requests the connection may idle; the head limit starts with its first byte.
            stream.expires_after(s.idleTimeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), noThrow);
            if (ec) break;
            buffer.commit(n);
        }
        headParser parser;
        stream.expires_after(s.headTimeout);
        const headRead head = co_await readHead(stream, buffer, parser, s.maxHeadBytes + s.headAllowance);
        if (head == headRead::tooLarge) {
            co_await refuseAndClose(stream, headTooLargeReply, s.writeTimeout);
            co_return;
        }
        if (head == headRead::malformed) {
            co_await refuseAndClose(stream, badRequestReply, s.writeTimeout);
            co_return;
        }
        if (head == headRead::gone) break;
        const auto writeDeadline = std::chrono::steady_clock::now() + s.writeTimeout;
        const request& req = parser.get();

        std::size_t lines = 0;
        for (auto it = req.begin(); it != req.end(); ++it) ++lines;
        if (lines > s.maxHeaderLines || req.count(http::field::host) > 1 || !parseTarget(req.target())) {
            co_await refuseAndClose(stream, badRequestReply, s.writeTimeout);
            co_return;
        }

        // The reply is decided from the head alone; the body is never read before.
        response res;
        if (req.method() == http::verb::options && req.target() == "*") {
            res = response(http::status::ok, 11);
        } else {
            try {
                res = co_await (*onRequest)(req);
            } catch (...) {
                break;  // the handler answers every request; reaching here means memory ran out
            }
        }
        const bool toHead = req.method() == http::verb::head;
        bool keepAlive = req.keep_alive();
        if (!parser.is_done()) {
            // Dropped before the reply is written: a client that sends its whole request
            // before it reads would otherwise wait on us while we wait on it.
            stream.expires_at(writeDeadline);
            keepAlive = keepAlive && bodyWorthDiscarding(parser, s.bodyDiscardBytes) &&
                        co_await discardBody(stream, buffer, std::move(parser), s.bodyDiscardBytes);
        }
        res.keep_alive(keepAlive);
        res.prepare_payload();  // HEAD keeps the Content-Length of the body it does not get
        stream.expires_at(writeDeadline);
        http::response_serializer<http::string_body> serializer(res);
        auto [writeError, written] = toHead ? co_await http::async_write_header(stream, serializer, noThrow)
                                            : co_await http::async_write(stream, serializer, noThrow);
        if (writeError) break;  // the page went away
        if (!keepAlive) {
            co_await closeGently(stream);
            co_return;
        }
    }
    error_code ignored;
    stream.socket().close(ignored);
}

// Accept failures that pass: out of descriptors or buffers, a peer that gave up.
bool isTemporary(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == asio::error::would_block || ec == asio::error::connection_reset ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::ip::tcp::acceptor openListener(const asio::any_io_executor& ex, unsigned short port, error_code& ec) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    asio::ip::tcp::acceptor acceptor(ex);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) app::setListenerAddressRule(acceptor, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return acceptor;
}

asio::awaitable<error_code> serve(asio::ip::tcp::acceptor& acceptor, serverSettings settings, handler onRequest) {
    const auto shared = std::make_shared<const handler>(std::move(onRequest));
    const auto ex = co_await asio::this_coro::executor;
    auto backoff = std::chrono::milliseconds(0);
    for (std::size_t accepted = 0;;) {
        auto [ec, socket] = co_await acceptor.async_accept(noThrow);
        if (!ec && ++accepted == settings.failingAccept) ec = asio::error::invalid_argument;
        if (ec) {
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return asio::error::operation_aborted;
            if (!isTemporary(ec)) co_return ec;
            // Back off while descriptors are exhausted, then try again: running out
            // for a moment must not end the helper.
            backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
            asio::steady_timer timer(ex, backoff);
            co_await timer.async_wait(noThrow);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        asio::co_spawn(ex, serveConnection(std::move(socket), settings, shared), [](std::exception_ptr) {
            // A connection that fails ends alone; the others and the listener go on.
        });
    }
}

}  // namespace velmorra::bridge
