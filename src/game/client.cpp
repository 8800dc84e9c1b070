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
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "assets.hpp"
#include "build_config.hpp"
#include "game/decode.hpp"
#include "game/gzip.hpp"
#include "game/sanitize.hpp"
#include "game/status.hpp"
#include "game/tls.hpp"
#include "net/deadline.hpp"
#include "net/read_budget.hpp"

namespace velmorra::game {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using steadyClock = std::chrono::steady_clock;

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// One TLS connection to the game, the bytes read past the last reply, and the time
// limit of the exchange on it.
struct connection {
    connection(const asio::any_io_executor& ex, ssl::context& tls) : stream(ex, tls) {}

    asio::ip::tcp::socket& socket() { return stream.next_layer(); }

    ssl::stream<asio::ip::tcp::socket> stream;
    beast::flat_buffer buffer;
    net::deadline limit{stream.next_layer()};
    net::readBudget budget;
};

using connectionPtr = std::unique_ptr<connection>;

// A failure of the connection's own time limit is told apart from every other
// transport failure by this kind.
std::error_code transportFailure(const connection& c, const boost::system::error_code& ec) {
    if (c.limit.expired()) return transportErrc::timedOut;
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
    // coroutine runs between a take and the use of what it took. A connection the game
    // has closed meanwhile is not looked for: the request on it goes unanswered, and
    // is sent again on a new one.
    connectionPtr takeIdle() {
        if (idle.empty()) return nullptr;
        connectionPtr c = std::move(idle.back());
        idle.pop_back();
        return c;
    }

    void keepIdle(connectionPtr c) {
        if (idle.size() < settings.maxIdle) idle.push_back(std::move(c));
    }
};

namespace {

asio::awaitable<std::error_code> openConnection(const gameClient& client, connection& c) {
    auto [ec] = co_await c.socket().async_connect(client.endpoint, noThrow);
    if (ec) co_return transportFailure(c, ec);
    // Reads and writes are tried at once and fail rather than block; waiting is
    // asynchronous, which this setting does not touch.
    c.socket().non_blocking(true, ec);
    if (!ec) std::tie(ec) = co_await c.stream.async_handshake(ssl::stream_base::client, noThrow);
    if (!ec) co_return std::error_code{};
    // Chain, expiry and name are all checked inside the handshake; OpenSSL keeps the
    // verdict, which separates them from protocol failures such as an old TLS version.
    if (SSL_get_verify_result(c.stream.native_handle()) != X509_V_OK) co_return transportErrc::certificateRejected;
    co_return transportFailure(c, ec);
}

// The game's records are read one at a time: one carries at most 16 KiB, and room for
// a whole one reads it in one go.
constexpr std::size_t recordRoom = 16 * 1024;

// A read that completed at once let no timer run, so the time limit is checked by the clock.
boost::system::error_code checkedByClock(const connection& c, const boost::system::error_code& ec) {
    if (!ec && c.limit.expired()) return asio::error::timed_out;
    return ec;
}

// Whether the game sent more than the reply it was asked for: in the buffer, or still
// inside the TLS layer, decrypted or not. Such bytes would be read as the next reply.
bool holdsMore(connection& c) {
    if (c.buffer.size() > 0) return true;
    SSL* tls = c.stream.native_handle();
    return SSL_pending(tls) > 0 || SSL_has_pending(tls) == 1 || BIO_ctrl_pending(SSL_get_rbio(tls)) > 0;
}

// A reply with neither length nor chunking ends where the game closes the connection,
// with TLS's close_notify or, as many servers do, without it after a whole record. A
// close inside a record lost that record's bytes: the reply was cut, not ended.
bool endsReply(connection& c, const boost::system::error_code& ec) {
    return ec == asio::error::eof || (ec == ssl::error::stream_truncated && !holdsMore(c));
}

struct exchangeResult {
    std::error_code failure;
    bool unanswered = false;  // failed before any byte of a reply arrived, and not for lack of time
    bool reusable = false;    // the reply was read to its end and the server keeps the connection
};

// One request and its whole reply on `c`, within the limit already set on it.
asio::awaitable<exchangeResult> exchange(const gameClient& client, connection& c, std::string& body) {
    // A request this small goes out at once on a connection whose last reply was read.
    boost::system::error_code ec;
    asio::write(c.stream, asio::buffer(client.request), ec);
    if (ec) co_return exchangeResult{transportFailure(c, ec), !c.limit.expired()};

    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the limit is on the decoded size, counted below
    // The reply cannot have come yet: the first read waits without looking first;
    // after the first record of a reply the rest has mostly arrived.
    for (bool tryNow = false; !parser.is_header_done(); tryNow = true) {
        const auto rec = checkedByClock(c, co_await net::readSome(c.stream, c.buffer, recordRoom, tryNow, c.budget));
        if (rec) {
            const bool silent = !parser.got_some() && c.buffer.size() == 0 && !c.limit.expired();
            co_return exchangeResult{transportFailure(c, rec), silent};
        }
        c.buffer.consume(parser.put(c.buffer.data(), ec));
        if (ec && ec != http::error::need_more) co_return exchangeResult{errGameDataUnavailable};
    }

    // From here every failure is the reply's fault, the time limit included, and the
    // connection is dropped with whatever is left unread.
    const exchangeResult unavailable{errGameDataUnavailable};
    auto& head = parser.get();
    if (head.result() != http::status::ok) co_return unavailable;

    const std::size_t limit = client.settings.bodyLimit;
    const std::size_t lineLimit = client.settings.chunkLineLimit;
    std::optional<gzipReader> inflater;
    if (beast::iequals(head[http::field::content_encoding], "gzip")) {
        inflater.emplace();
    } else if (const auto length = parser.content_length()) {
        if (*length > limit) co_return unavailable;
        body.reserve(static_cast<std::size_t>(*length));
    }

    // Each record read is parsed whole before the next read.
    parser.eager(true);
    std::array<char, 16384> piece;
    while (!parser.is_done()) {
        while (!parser.is_done() && c.buffer.size() > 0) {
            head.body().data = piece.data();
            head.body().size = piece.size();
            // The parser takes nothing of a chunk line or trailer until it ends: offered
            // no more than the bound at a time, a longer one never ends.
            const std::size_t offered = std::min(c.buffer.size(), lineLimit);
            const std::size_t used = parser.put(asio::buffer(c.buffer.data().data(), offered), ec);
            c.buffer.consume(used);
            const std::string_view got(piece.data(), piece.size() - head.body().size);
            if (inflater) {
                if (inflater->write(got, body, limit)) co_return unavailable;
            } else {
                if (got.size() > limit - body.size()) co_return unavailable;
                body.append(got);
            }
            if (ec == http::error::need_more && used == 0) {
                if (offered == lineLimit) co_return unavailable;
                break;
            }
            if (ec && ec != http::error::need_buffer && ec != http::error::need_more) co_return unavailable;
        }
        if (parser.is_done()) break;
        const auto rec = checkedByClock(c, co_await net::readSome(c.stream, c.buffer, recordRoom, true, c.budget));
        if (rec && endsReply(c, rec) && parser.need_eof()) {
            parser.put_eof(ec);
            if (ec) co_return unavailable;
            break;
        }
        if (rec) co_return unavailable;
    }
    if (inflater && !inflater->complete()) co_return unavailable;
    // Bytes after the end of the reply were never asked for: do not let them start the next one.
    co_return exchangeResult{{}, false, parser.keep_alive() && !holdsMore(c)};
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
        // One limit for connecting, the handshake and every read and write after. On a
        // kept connection it moves later than the last exchange's, which costs nothing.
        c->limit.set(deadline);
        if (!reused) {
            if (auto failure = co_await openConnection(client, *c)) co_return failure;
        }
        body.clear();
        exchangeResult r = co_await exchange(client, *c, body);
        // The server may have given up an idle connection, or give it up just as we reuse
        // it. It said nothing to this request then, and a GET may be sent again: once, on
        // a new connection.
        if (r.unanswered && reused && !retried) {
            retried = true;
            continue;
        }
        if (r.reusable) {
            c->limit.clear();
            client.keepIdle(std::move(c));
        }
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
