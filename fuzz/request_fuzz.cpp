// Sends arbitrary bytes to the loopback server the way any program on the computer
// can: the real listener, request parser, head limits, 400/431 refusals, gate and
// routes, on a port of its own, with a stand-in game, a fixed clock and a counting
// random source. Whatever arrives, the server must answer only with well-formed
// replies of its own fixed set, never hand out a token outside the pairing page, and
// close the connection once the peer has finished sending.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json/parse.hpp>

#include "bridge/gate.hpp"
#include "bridge/server.hpp"
#include "counting_random.hpp"
#include "game/status.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace velmorra;
using fuzzing::drawnToken;
using namespace std::chrono_literals;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// A session present before every input, so that the corpus can reach the guarded
// routes in one request; /connect draws further tokens from the counting source.
const std::string seededToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const auto fixedNow = bridge::sessionClock::time_point{} + 1000h;

struct world {
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
    asio::ip::tcp::endpoint endpoint;
    bridge::sessionTable table;
    std::mutex sessionMutex;
    int draws = 0;  // random draws in this input
    int reads = 0;  // game reads in this input

    world() {
        boost::system::error_code ec;
        acceptor = bridge::openListener(io.get_executor(), 0, ec);
        check(!ec, "cannot listen on a loopback port");
        endpoint = acceptor.local_endpoint();
        auto onRequest = bridge::bridge(table, sessionMutex, [this] { return readGame(); },
                                        bridge::bridgeOptions{.now = [] { return fixedNow; },
                                                              .random = [this](std::span<unsigned char> b) {
                                                                  ++draws;
                                                                  fuzzing::fillCounted(b, draws);
                                                                  return true;
                                                              }});
        asio::co_spawn(io, bridge::serve(acceptor, bridge::serverSettings{}, std::move(onRequest)),
                       [](std::exception_ptr failure, boost::system::error_code ec) {
                           check(!failure, "the server threw");
                           check(ec == asio::error::operation_aborted, "the server stopped serving");
                       });
    }

    // Each read in an input gives the next of: a snapshot, and the failures whose
    // statuses the page tells apart.
    asio::awaitable<game::snapshotResult> readGame() {
        switch (reads++ % 4) {
        case 0: {
            game::snapshot s;
            s.Time = 61.5;
            s.Map = 11;
            s.Gold = 500;
            s.Players.push_back({true, "ally", "Ahri<script>", "MIDDLE", {{"1056", 0, 1}}});
            co_return game::snapshotResult{s, {}};
        }
        case 1: co_return game::snapshotResult{{}, game::transportErrc::certificateRejected};
        case 2: co_return game::snapshotResult{{}, game::transportErrc::timedOut};
        default: co_return game::snapshotResult{{}, game::errGameEnded};
        }
    }
};

world& theWorld() {
    static world w;
    return w;
}

struct exchange {
    std::string received;
    bool ended = false;     // the server closed the connection
    bool timedOut = false;  // it did not, long after we finished sending
};

// Connects, sends everything, says it is done, and reads until the server closes.
asio::awaitable<void> client(const asio::ip::tcp::endpoint& endpoint, std::string_view bytes, exchange& out) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, noThrow);
    check(!ec, "cannot connect to the server");
    // No TIME_WAIT left behind per input: close with a reset.
    socket.set_option(asio::socket_base::linger(true, 0));
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), noThrow);
    if (!ec) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);

    // Longer than any of the server's limits that can apply once the peer is done.
    asio::steady_timer guard(socket.get_executor(), 8s);
    guard.async_wait([&](boost::system::error_code e) {
        if (e) return;
        out.timedOut = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    char piece[16384];
    for (;;) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(piece), noThrow);
        out.received.append(piece, n);
        if (rec) break;  // end of stream, a reset after the last reply, or the guard
    }
    guard.cancel();
    out.ended = !out.timedOut;
    boost::system::error_code ignored;
    socket.close(ignored);
}

bool has(const http::response<http::string_body>& res, std::string_view name, std::string_view value) {
    const auto it = res.find(name);
    return it != res.end() && it->value() == value;
}

// The server's own replies, written before the handler runs; byte for byte.
constexpr std::string_view ownBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view ownTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view ownOptionsStar = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
// The same, on a connection that closes after it.
constexpr std::string_view ownOptionsStarClosing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";


// Reads the replies one after another and checks each.
void checkReplies(std::string_view stream, int draws) {
    while (!stream.empty()) {
        if (stream.starts_with(ownBadRequest) || stream.starts_with(ownTooLarge)) {
            check(stream.size() == ownBadRequest.size() || stream.size() == ownTooLarge.size(),
                  "the server wrote more after its own refusal");
            check(stream == ownBadRequest || stream == ownTooLarge, "a refusal of the server's is cut short");
            return;
        }
        if (stream.starts_with(ownOptionsStar)) {
            stream.remove_prefix(ownOptionsStar.size());
            continue;
        }
        if (stream.starts_with(ownOptionsStarClosing)) {
            check(stream.size() == ownOptionsStarClosing.size(), "the server wrote more after closing");
            return;
        }
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(1 << 20);
        boost::system::error_code ec;
        std::size_t used = 0;
        while (!parser.is_done() && !ec) {
            const std::size_t n = parser.put(boost::asio::buffer(stream.data() + used, stream.size() - used), ec);
            used += n;
            if (ec == http::error::need_more || (n == 0 && !ec)) {
                check(false, "a reply is cut short or not HTTP");
            }
        }
        check(!ec && parser.is_done(), "a reply is not well-formed HTTP");
        stream.remove_prefix(used);
        const auto& res = parser.get();

        // Every reply of the handler carries the fixed headers, refusals included.
        check(has(res, "Cache-Control", "no-store") && has(res, "X-Content-Type-Options", "nosniff") &&
                  has(res, "Referrer-Policy", "no-referrer") && res.count("Content-Security-Policy") == 1,
              "a handled reply lacks the fixed headers");
        check(res.find("Access-Control-Allow-Origin") == res.end(), "a reply carries CORS headers");
        const auto& body = res.body();
        switch (res.result_int()) {
        case 200:
            if (has(res, "Content-Type", "text/html; charset=utf-8")) {
                check(body.find("__CONFIG__") == std::string::npos, "the page kept its placeholder");
                break;
            }
            check(has(res, "Content-Type", "application/json") && !body.empty() && body.back() == '\n',
                  "a 200 reply is neither the page nor JSON");
            {
                boost::system::error_code jec;
                boost::json::parse(body, jec);
                check(!jec, "a JSON reply does not parse");
            }
            check(body.find_first_of("<>&") == std::string::npos, "a JSON reply carries <, > or & as they are");
            break;
        case 403:
        case 404:
        case 405:
        case 429:
        case 500:
            check(has(res, "Content-Type", "text/plain; charset=utf-8") && !body.empty() && body.back() == '\n',
                  "an error reply is not plain text ending in a line feed");
            break;
        default: check(false, "a status outside the helper's set");
        }
        if (!has(res, "Content-Type", "text/html; charset=utf-8")) {
            check(body.find(seededToken) == std::string::npos, "a token outside the pairing page");
            for (int k = 1; k <= draws; ++k)
                check(body.find(drawnToken(k)) == std::string::npos, "a token outside the pairing page");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    world& w = theWorld();
    {
        std::lock_guard lock(w.sessionMutex);
        w.table.clear();
        w.table[seededToken] = bridge::session{fixedNow, std::string(game::status::notChecked)};
    }
    w.draws = 0;
    w.reads = 0;

    exchange result;
    bool done = false;
    asio::co_spawn(w.io, client(w.endpoint, std::string_view(reinterpret_cast<const char*>(data), size), result),
                   [&](std::exception_ptr failure) {
                       check(!failure, "the client threw");
                       done = true;
                   });
    while (!done) w.io.run_one();
    w.io.poll();  // let the server's side of the connection finish closing
    check(!result.timedOut, "the server kept the connection open after the peer finished sending");
    checkReplies(result.received, w.draws);
    return 0;
}
