#include "bridge/server.hpp"

#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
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
// the handler's headers, the same bytes common Go-style servers send.
constexpr std::string_view badRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view headTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view optionsStarReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A reply to HEAD ends with its head, whatever Content-Length says; a body would be
// read by a kept-alive client as the start of its next reply.
std::string_view headOnly(std::string_view reply) {
    return reply.substr(0, reply.find("\r\n\r\n") + 4);
}

// Writes a refusal and closes gently: shut our side, then drain briefly, so that a
// client still sending its head sees the reply instead of a reset.
asio::awaitable<void> refuseAndClose(beast::tcp_stream& stream, std::string_view reply, bool toHead,
                                     std::chrono::milliseconds writeTimeout) {
    if (toHead) reply = headOnly(reply);
    stream.expires_after(writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.data(), reply.size()), noThrow);
    if (!ec) {
        error_code ignored;
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        stream.expires_after(std::chrono::milliseconds(500));
        char sink[4096];
        for (;;) {
            auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), noThrow);
            if (rec) break;
        }
    }
    stream.close();
}

bool isParseError(const error_code& ec) {
    return ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category() &&
           ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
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
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(s.maxHeadBytes + s.headAllowance));
        parser.body_limit(s.maxBodyBytes);
        stream.expires_after(s.headTimeout);
        auto [headError, headBytes] = co_await http::async_read_header(stream, buffer, parser, noThrow);
        // Known once the request line is read, even when the fields that follow are refused.
        const bool toHead = parser.get().method() == http::verb::head;
        if (headError == http::error::header_limit) {
            co_await refuseAndClose(stream, headTooLargeReply, toHead, s.writeTimeout);
            co_return;
        }
        if (headError) {
            if (isParseError(headError)) co_await refuseAndClose(stream, badRequestReply, toHead, s.writeTimeout);
            break;
        }
        const auto writeDeadline = std::chrono::steady_clock::now() + s.writeTimeout;
        const request& req = parser.get();

        std::size_t lines = 0;
        for (auto it = req.begin(); it != req.end(); ++it) ++lines;
        if (lines > s.maxHeaderLines || req.count(http::field::host) > 1 || !parseTarget(req.target())) {
            co_await refuseAndClose(stream, badRequestReply, toHead, s.writeTimeout);
            co_return;
        }
        if (req.method() == http::verb::options && req.target() == "*") {
            stream.expires_at(writeDeadline);
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(optionsStarReply.data(), optionsStarReply.size()), noThrow);
            if (ec || !req.keep_alive()) break;
            continue;
        }
        if (!parser.is_done()) {
            stream.expires_at(writeDeadline);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, noThrow);
            if (ec) break;
        }

        response res;
        try {
            res = co_await (*onRequest)(req);
        } catch (...) {
            break;  // the handler answers every request; reaching here means memory ran out
        }
        res.keep_alive(req.keep_alive());
        res.prepare_payload();  // HEAD keeps the Content-Length of the body it does not get
        stream.expires_at(writeDeadline);
        http::response_serializer<http::string_body> serializer(res);
        auto [writeError, written] = toHead ? co_await http::async_write_header(stream, serializer, noThrow)
                                            : co_await http::async_write(stream, serializer, noThrow);
        if (writeError) break;  // the page went away
        if (!res.keep_alive()) {
            error_code ignored;
            stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            break;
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
