#include "bridge/server.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "app/platform.hpp"
#include "bridge/target.hpp"
#include "net/deadline.hpp"
#include "net/read_budget.hpp"

namespace velmorra::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using clock = net::deadline::clock;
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

constexpr std::size_t readSize = 2048;  // a browser's whole request head, in one read

using headParser = http::request_parser<http::string_body>;

// One page's connection: the bytes read past the last request, and the time limit
// that applies while the connection waits on the page.
struct connection {
    explicit connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}

    asio::ip::tcp::socket socket;
    beast::flat_buffer buffer;
    net::deadline limit{socket};
    // Under Wine each socket call is a round trip to Wine's server: with a crowd of
    // peers sending at once, the others wait least when each does one thing at a time.
    net::readBudget budget{.steps = 1};
    // While the page sends requests before it reads the replies, each reply goes at
    // once into the kernel's buffers, which may take minutes to fill when nobody reads
    // them, so no write waits on the page and no write limit comes. Such requests share
    // the write limit of the first of them, until a request comes alone again.
    std::optional<clock::time_point> aheadLimit;
    bool lastReadFilled = false;  // the last read of a head took as much as it had room for
};

// Whether the request just read came alone: nothing of the page's was in hand before
// it, nothing is after it, and the socket holds no more; then the page waited for the
// reply before it. A read that took less than its room found the socket empty, though
// TCP's window may hold the page's next bytes back for a moment, so the other two
// count as much. A read that filled its room may have left more behind, which is
// looked for at once: a system call that only a head ending where a full read does costs.
bool cameAlone(connection& c, bool afterAll) {
    if (!afterAll || c.buffer.size() > 0) return false;
    if (!c.lastReadFilled) return true;
    error_code ec;
    const std::size_t n = c.socket.read_some(c.buffer.prepare(readSize), ec);
    c.buffer.commit(n);
    c.budget.tookAtOnce(n);
    return n == 0;
}

// Writes what the socket takes at once, and only for the rest waits, until `limit`.
asio::awaitable<error_code> writeAll(connection& c, std::string_view bytes, clock::time_point limit) {
    error_code ec;
    const std::size_t n = asio::write(c.socket, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec != asio::error::would_block) co_return ec;
    c.limit.set(limit);
    std::tie(ec, std::ignore) = co_await asio::async_write(c.socket, asio::buffer(bytes.data() + n, bytes.size() - n), noThrow);
    co_return ec;
}

asio::awaitable<error_code> writeReply(connection& c, response& res, bool headOnly, clock::time_point limit) {
    http::response_serializer<http::string_body> serializer(res);
    error_code ec;
    if (headOnly) {
        http::write_header(c.socket, serializer, ec);
    } else {
        http::write(c.socket, serializer, ec);
    }
    if (ec != asio::error::would_block) co_return ec;
    c.limit.set(limit);
    std::tie(ec, std::ignore) = headOnly ? co_await http::async_write_header(c.socket, serializer, noThrow)
                                         : co_await http::async_write(c.socket, serializer, noThrow);
    co_return ec;
}

// Shuts our side, then drains briefly before closing, so that a peer still sending
// its head or body sees the reply instead of a reset. A peer that never stops sending
// gets no more than the drain's bytes and time.
asio::awaitable<void> closeGently(connection& c, const serverSettings& s) {
    error_code ec;
    c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    c.limit.set(clock::now() + s.drainTimeout);
    for (std::size_t drained = 0; !ec && drained < s.drainBytes && !c.limit.expired();) {
        c.buffer.clear();
        ec = co_await net::readSome(c.socket, c.buffer, 4096, true, c.budget);
        drained += c.buffer.size();
    }
    c.socket.close(ec);
}

asio::awaitable<void> refuseAndClose(connection& c, std::string_view reply, clock::time_point limit,
                                     const serverSettings& s) {
    const error_code ec = co_await writeAll(c, reply, limit);
    if (!ec) co_await closeGently(c, s);
}

enum class headRead { complete, tooLarge, malformed, gone };

// Parses the request head from the buffer, and reads only while it is incomplete,
// within `limit` from then on. The request line, the fields and the blank line after
// them must lie within `maxBytes`, which the parser's own limit counts the same way.
// The body's length is no concern of the head: the reply comes from the head alone.
asio::awaitable<headRead> readHead(connection& c, headParser& parser, std::size_t maxBytes, clock::time_point limit) {
    parser.header_limit(static_cast<std::uint32_t>(maxBytes));
    parser.body_limit(boost::none);
    std::size_t taken = 0;
    for (;;) {
        const std::size_t offered = std::min(c.buffer.size(), maxBytes - taken);
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(c.buffer.data().data(), offered), ec);
        c.buffer.consume(used);
        taken += used;
        if (!ec) co_return headRead::complete;
        if (ec == http::error::header_limit) co_return headRead::tooLarge;
        if (ec != http::error::need_more) co_return headRead::malformed;
        if (taken + c.buffer.size() >= maxBytes) co_return headRead::tooLarge;
        c.limit.set(limit);
        const std::size_t had = c.buffer.size();
        const error_code rec = co_await net::readSome(c.socket, c.buffer, readSize, false, c.budget);
        if (rec) co_return headRead::gone;
        c.lastReadFilled = c.buffer.size() - had == readSize;
    }
}

// Reads the rest of a request body and drops it; false when it is malformed, never
// ends, or runs past the bound: in body bytes, in bytes on the wire (the allowance is
// for the framing), or in one chunk line or trailer. What follows on the connection is
// then no request.
asio::awaitable<bool> discardBody(connection& c, headParser&& head, const serverSettings& s) {
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.eager(true);
    char sink[4096];
    std::size_t dropped = 0;
    std::size_t wire = 0;
    for (;;) {
        error_code ec;
        while (!parser.is_done() && c.buffer.size() > 0) {
            parser.get().body().data = sink;
            parser.get().body().size = sizeof sink;
            // The parser takes nothing of a chunk line or trailer until it ends: offered
            // no more than the bound at a time, a longer one never ends.
            const std::size_t offered = std::min(c.buffer.size(), s.chunkLineBytes);
            const std::size_t used = parser.put(asio::buffer(c.buffer.data().data(), offered), ec);
            c.buffer.consume(used);
            wire += used;
            dropped += sizeof sink - parser.get().body().size;
            if (dropped > s.bodyDiscardBytes || wire > s.bodyDiscardBytes + s.discardAllowance) co_return false;
            if (ec == http::error::need_more && used == 0 && offered == s.chunkLineBytes) co_return false;
            if (ec == http::error::need_buffer || (ec == http::error::need_more && used > 0)) continue;
            if (ec) break;
        }
        if (parser.is_done()) co_return true;
        if (ec && ec != http::error::need_more) co_return false;
        const error_code rec = co_await net::readSome(c.socket, c.buffer, sizeof sink, true, c.budget);
        if (rec || c.limit.expired()) co_return false;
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

// Each limit is set only where the connection may wait on the page: a request that
// arrives whole and a reply the socket takes at once never move the timer, and the
// idle limit that follows only ever moves it later.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, serverSettings s,
                                      std::shared_ptr<const handler> onRequest) {
    connection c(std::move(socket));
    error_code ec;
    // Reads and writes are tried at once and fail rather than block; waiting is
    // asynchronous, which this setting does not touch.
    c.socket.non_blocking(true, ec);
    // The first head's limit runs from the accept, every later one from its first byte.
    auto headLimit = clock::now() + s.headTimeout;
    c.limit.set(headLimit);
    bool afterAll = true;  // the head starts with nothing of the page's in hand
    while (!ec) {
        headParser parser;
        const headRead head = co_await readHead(c, parser, s.maxHeadBytes + s.headAllowance, headLimit);
        if (head == headRead::complete) {
            if (cameAlone(c, afterAll)) {
                c.aheadLimit.reset();
            } else if (!c.aheadLimit) {
                c.aheadLimit = clock::now() + s.writeTimeout;
            }
        }
        const auto writeLimit = std::min(clock::now() + s.writeTimeout, c.aheadLimit.value_or(clock::time_point::max()));
        c.limit.clear();  // while the handler works, nothing waits on the page
        if (head == headRead::tooLarge) {
            co_await refuseAndClose(c, headTooLargeReply, writeLimit, s);
            break;
        }
        if (head == headRead::malformed) {
            co_await refuseAndClose(c, badRequestReply, writeLimit, s);
            break;
        }
        if (head == headRead::gone) break;
        const request& req = parser.get();

        std::size_t lines = 0;
        for (auto it = req.begin(); it != req.end(); ++it) ++lines;
        if (lines > s.maxHeaderLines || req.count(http::field::host) > 1 || !parseTarget(req.target())) {
            co_await refuseAndClose(c, badRequestReply, writeLimit, s);
            break;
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
        if (keepAlive && !parser.is_done()) {
            // Dropped before the reply is written: a client that sends its whole request
            // before it reads would otherwise wait on us while we wait on it.
            keepAlive = bodyWorthDiscarding(parser, s.bodyDiscardBytes);
            if (keepAlive) {
                c.limit.set(writeLimit);
                keepAlive = co_await discardBody(c, std::move(parser), s);
            }
        }
        if (clock::now() >= writeLimit) break;
        res.keep_alive(keepAlive);
        res.prepare_payload();  // HEAD keeps the Content-Length of the body it does not get
        ec = co_await writeReply(c, res, toHead, writeLimit);
        if (ec) break;  // the page went away
        if (!keepAlive) {
            co_await closeGently(c, s);
            break;
        }
        afterAll = c.buffer.size() == 0;
        if (afterAll) {
            // Between requests the connection may idle.
            c.limit.set(clock::now() + s.idleTimeout);
            ec = co_await net::readSome(c.socket, c.buffer, readSize, false, c.budget);
            c.lastReadFilled = c.buffer.size() == readSize;
        } else {
            // The next request came before this reply went out: answering it at once
            // is a step of the budget, like a read.
            c.budget.servedAtOnce();
            if (!c.budget.mayGoOnAtOnce()) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                c.budget.waited();
            }
        }
        headLimit = clock::now() + s.headTimeout;
    }
    c.socket.close(ec);
}

// Connections taken from the listener's queue in one turn of the io_context.
constexpr std::size_t acceptsAtOnce = 64;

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
    // Connections already queued are taken at once, without waiting (see below); a
    // listener that would block instead takes them one at a time.
    error_code ec;
    acceptor.non_blocking(true, ec);
    const std::size_t atOnceBound = ec ? 1 : acceptsAtOnce;
    asio::ip::tcp::socket socket(ex);
    auto backoff = std::chrono::milliseconds(0);
    for (std::size_t accepted = 0;;) {
        std::tie(ec, socket) = co_await acceptor.async_accept(noThrow);
        // A crowd that connects at once waits in the listener's queue. Taken one per
        // turn of the io_context, the last of them, a page perhaps, would wait through
        // every earlier one's turns as many times as there are connections before it.
        for (std::size_t atOnce = 1; !ec; ++atOnce) {
            if (++accepted == settings.failingAccept) {
                ec = asio::error::invalid_argument;
                break;
            }
            backoff = std::chrono::milliseconds(0);
            asio::co_spawn(ex, serveConnection(std::move(socket), settings, shared), [](std::exception_ptr) {
                // A connection that fails ends alone; the others and the listener go on.
            });
            if (atOnce == atOnceBound) break;
            socket = acceptor.accept(ec);
            if (ec == asio::error::would_block) {
                ec.clear();
                break;
            }
        }
        if (ec) {
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return asio::error::operation_aborted;
            if (!isTemporary(ec)) co_return ec;
            // Back off while descriptors are exhausted, then try again: running out
            // for a moment must not end the helper.
            backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
            asio::steady_timer timer(ex, backoff);
            co_await timer.async_wait(noThrow);
        }
    }
}

}  // namespace velmorra::bridge
