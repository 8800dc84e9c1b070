#include "game/client.hpp"

#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "assets.hpp"
#include "build_config.hpp"
#include "game/decode.hpp"
#include "game/gzip.hpp"
#include "game/sanitize.hpp"
#include "game/status.hpp"
#include "game/tls.hpp"

namespace velmorra::game {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using steadyClock = std::chrono::steady_clock;

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// One TLS connection to the game and the bytes read past the last reply.
struct connection {
    // Beast reads no more than the buffer's spare capacity (512 bytes at first) at a
    // time; room for a whole TLS record turns ~120 reads of a typical reply into ~4.
    connection(const asio::any_io_executor& ex, ssl::context& tls) : stream(ex, tls) { buffer.reserve(16 * 1024); }

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }

    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
};

using connectionPtr = std::unique_ptr<connection>;

// A server says nothing on an idle HTTP/1.1 connection until asked, so anything
// readable there (a TLS alert, the end of the stream, a reset) means it gave up on it.
// The socket stays in non-blocking mode from then on: every other operation on it is
// asynchronous, and switching the mode back and forth costs three system calls a read.
bool stillOpen(connection& c) {
    auto& socket = c.tcp().socket();
    boost::system::error_code ec;
    char byte = 0;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    return ec == asio::error::would_block;
}

// Beast reports its own timer as error::timeout; callers tell a late head apart from
// every other transport failure by this kind.
std::error_code transportFailure(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return transportErrc::timedOut;
    return ec;
}

}  // namespace

class gameClient {
public:
    gameClient(asio::any_io_executor ex, gameClientSettings s)
        : executor(std::move(ex)), settings(std::move(s)) {}

    asio::any_io_executor executor;
    gameClientSettings settings;
    trustPool trusted{nullptr, X509_STORE_free};
    // Made at the first read: OpenSSL's client context with its cipher tables costs
    // about half a megabyte, which a helper that no page asks for never needs.
    std::optional<ssl::context> tls;
    asio::ip::tcp::endpoint endpoint;
    std::string request;                // the same bytes for every read
    std::vector<connectionPtr> idle;    // most recently used last

    // Everything runs on one thread, so the idle list needs no lock: no other
    // coroutine runs between a take and the use of what it took.
    connectionPtr takeIdle() {
        while (!idle.empty()) {
            connectionPtr c = std::move(idle.back());
            idle.pop_back();
            if (stillOpen(*c)) return c;
        }
        return nullptr;
    }

    void keepIdle(connectionPtr c) {
        if (idle.size() < settings.maxIdle) idle.push_back(std::move(c));
    }
};

namespace {

asio::awaitable<std::error_code> openConnection(const gameClient& client, connection& c) {
    auto [ec] = co_await c.tcp().async_connect(client.endpoint, noThrow);
    if (ec) co_return transportFailure(ec);
    std::tie(ec) = co_await c.stream.async_handshake(ssl::stream_base::client, noThrow);
    if (!ec) co_return std::error_code{};
    // Chain, expiry and name are all checked inside the handshake; OpenSSL keeps the
    // verdict, which separates them from protocol failures such as an old TLS version.
    if (SSL_get_verify_result(c.stream.native_handle()) != X509_V_OK) co_return transportErrc::certificateRejected;
    co_return transportFailure(ec);
}

struct exchangeResult {
    std::error_code failure;
    bool unanswered = false;  // failed before any byte of a reply arrived, and not for lack of time
    bool reusable = false;    // the reply was read to its end and the server keeps the connection
};

// One request and its whole reply on `c`, within the deadline already set on it.
asio::awaitable<exchangeResult> exchange(const gameClient& client, connection& c, std::string& body) {
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(client.request), noThrow);
    if (ec) co_return exchangeResult{transportFailure(ec), ec != beast::error::timeout};

    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the limit is on the decoded size, counted below
    std::tie(ec, n) = co_await http::async_read_header(c.stream, c.buffer, parser, noThrow);
    if (ec) {
        const bool silent = !parser.got_some() && c.buffer.size() == 0 && ec != beast::error::timeout;
        co_return exchangeResult{transportFailure(ec), silent};
    }

    // From here every failure is the reply's fault, the time limit included, and the
    // connection is dropped with whatever is left unread.
    const exchangeResult unavailable{errGameDataUnavailable};
    auto& head = parser.get();
    if (head.result() != http::status::ok) co_return unavailable;

    const std::size_t limit = client.settings.bodyLimit;
    std::optional<gzipReader> inflater;
    if (beast::iequals(head[http::field::content_encoding], "gzip")) {
        inflater.emplace();
    } else if (const auto length = parser.content_length()) {
        if (*length > limit) co_return unavailable;
        body.reserve(static_cast<std::size_t>(*length));
    }

    std::array<char, 16384> piece;
    while (!parser.is_done()) {
        head.body().data = piece.data();
        head.body().size = piece.size();
        std::tie(ec, n) = co_await http::async_read(c.stream, c.buffer, parser, noThrow);
        if (ec && ec != http::error::need_buffer) co_return unavailable;
        const std::string_view got(piece.data(), piece.size() - head.body().size);
        if (inflater) {
            if (inflater->write(got, body, limit)) co_return unavailable;
        } else {
            if (got.size() > limit - body.size()) co_return unavailable;
            body.append(got);
        }
    }
    if (inflater && !inflater->complete()) co_return unavailable;
    // Bytes after the end of the reply were never asked for: do not let them start the next one.
    co_return exchangeResult{{}, false, parser.keep_alive() && c.buffer.size() == 0};
}

// The reply body of one request, over an idle connection when there is one.
asio::awaitable<std::error_code> fetch(gameClient& client, std::string& body) {
    const auto deadline = steadyClock::now() + client.settings.timeLimit;
    if (!client.tls) {
        if (auto failure = makeTlsContext(client.trusted.get(), client.settings.host, client.tls)) co_return failure;
    }
    bool retried = false;
    for (;;) {
        connectionPtr c = retried ? nullptr : client.takeIdle();
        const bool reused = c != nullptr;
        if (!reused) c = std::make_unique<connection>(client.executor, *client.tls);
        // One deadline for connecting, the handshake and every read and write after.
        c->tcp().expires_at(deadline);
        if (!reused) {
            if (auto failure = co_await openConnection(client, *c)) co_return failure;
        }
        body.clear();
        exchangeResult r = co_await exchange(client, *c, body);
        // The server may give up an idle connection just as we reuse it. It said nothing
        // to this request then, and a GET may be sent again: once, on a new connection.
        if (r.unanswered && reused && !retried) {
            retried = true;
            continue;
        }
        if (r.reusable) client.keepIdle(std::move(c));
        co_return r.failure;
    }
}

}  // namespace

gameClientSettings defaultGameClientSettings() {
    gameClientSettings s;
    s.caPem = std::string(assets::gameCaCertificate);
    return s;
}

std::shared_ptr<gameClient> makeGameClient(asio::any_io_executor ex, gameClientSettings settings,
                                           std::error_code& ec) {
    ec.clear();
    auto client = std::make_shared<gameClient>(std::move(ex), std::move(settings));
    const gameClientSettings& s = client->settings;

    // The name to verify is an address, and the helper never resolves names.
    boost::system::error_code bec;
    const auto address = asio::ip::make_address(s.host, bec);
    if (bec) {
        ec = bec;
        return nullptr;
    }
    client->endpoint = asio::ip::tcp::endpoint(address, s.port);

    // OpenSSL reads a configuration file (OPENSSL_CONF, else openssl.cnf in its
    // compiled-in folder) when it first looks up an object identifier, as reading any
    // certificate does, whatever it was built with. Such a file can change the TLS
    // settings and load modules. The helper takes none: the configuration counts as
    // done before the first certificate is read.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        ec = std::make_error_code(std::errc::not_supported);
        return nullptr;
    }
    client->trusted = makeTrustPool(s.caPem);
    if (!client->trusted) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }

    client->request = "GET " + s.target + " HTTP/1.1\r\n" +
                      "Host: " + s.host + ":" + std::to_string(s.port) + "\r\n" +
                      "User-Agent: velmorra-daze/" VELMORRA_VERSION "\r\n"
                      "Accept-Encoding: gzip\r\n"
                      "\r\n";
    return client;
}

asio::awaitable<snapshotResult> readGame(std::shared_ptr<gameClient> client) {
    snapshotResult result;
    std::string body;
    if (auto failure = co_await fetch(*client, body)) {
        result.failure = failure;
        co_return result;
    }
    game g;
    if (decodeGame(body, g)) {
        result.failure = errGameDataUnavailable;
        co_return result;
    }
    result.failure = sanitize(g, result.value);
    co_return result;
}

}  // namespace velmorra::game
