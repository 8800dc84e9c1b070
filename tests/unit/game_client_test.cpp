// The game client against a scripted fake game server over real TLS sockets.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "fake_game_process.hpp"
#include "game/client.hpp"
#include "game/decode.hpp"
#include "game/sanitize.hpp"
#include "game/snapshot_json.hpp"
#include "game/status.hpp"

namespace velmorra::game {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path samplePath = fs::path(VELMORRA_SOURCE_DIR) / "tests" / "fixtures" / "allgamedata-sample.json";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Plain HTTP/1.0 GET to the fake server's control port; returns the reply body.
std::string control(int port, const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(s, asio::buffer("GET " + target + " HTTP/1.0\r\n\r\n"));
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The fake server, shared by all tests of this program.
struct fakeGame : testkit::fakeGameProcess {
    long counter(const std::string& name) const {
        const std::string state = control(controlPort, "/state");
        const auto at = state.find("\"" + name + "\": ");
        return at == std::string::npos ? -1 : std::stol(state.substr(at + name.size() + 4));
    }

    // Connections end at the server a moment after the client drops them.
    long openConnectionsSettled(long expected) const {
        long open = -1;
        for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
            open = counter("open");
            if (open == expected) break;
            std::this_thread::sleep_for(20ms);
        }
        return open;
    }

    void set(const std::string& query) const { control(controlPort, "/set?" + query); }

    // A file as the server names it: it runs on Linux, also when this program runs under Wine.
    static std::string serverPath(const fs::path& p) { return p.generic_string(); }
};

fakeGame server;

// The sample was captured as the match ended; "live" is the same document one event
// earlier, which reduces to a snapshot.
std::string liveDocument() {
    std::string doc = readFile(samplePath);
    const std::string ended = "\"EventName\": \"GameEnd\"";
    if (const auto at = doc.rfind(ended); at != std::string::npos) {
        doc.replace(at, ended.size(), "\"EventName\": \"GameMid\"");
    }
    return doc;
}

// Test programs may run side by side, each with its own server reading these files:
// a rename never shows them half written.
void writeWhole(const fs::path& p, const std::string& text) {
    const fs::path part = p.string() + "." + std::to_string(std::random_device{}());
    std::ofstream(part, std::ios::binary) << text;
    fs::rename(part, p);
}

void startServer() {
    static_cast<testkit::fakeGameProcess&>(server) = testkit::startFakeGame();
    if (!server.problem.empty()) return;
    writeWhole(server.bodies / "live.json", liveDocument());
    writeWhole(server.bodies / "ended.json", readFile(samplePath));
    writeWhole(server.bodies / "null.json", "null");
}

void stopServer() { testkit::stopFakeGame(server); }

class fakeGameServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startServer(); }
    static void TearDownTestSuite() { stopServer(); }

    void SetUp() override {
        ASSERT_TRUE(server.problem.empty()) << server.problem;
        control(server.controlPort, "/reset");
    }

    std::shared_ptr<gameClient> client(int port = server.port) {
        gameClientSettings s;
        s.caPem = readFile(server.pki / "ca.pem");
        s.port = static_cast<std::uint16_t>(port);
        std::error_code ec;
        auto c = makeGameClient(io.get_executor(), s, ec);
        EXPECT_FALSE(ec) << ec.message();
        return c;
    }

    // Runs `count` reads at once to completion.
    std::vector<snapshotResult> readAll(const std::shared_ptr<gameClient>& c, int count) {
        std::vector<snapshotResult> results(count);
        int left = count;
        for (auto& r : results) {
            asio::co_spawn(io, readGame(c), [&r, &left](std::exception_ptr e, snapshotResult got) {
                if (e) std::rethrow_exception(e);
                r = std::move(got);
                --left;
            });
        }
        io.restart();
        // Until the reads end, not until nothing is left to do: the timer of a kept
        // connection still waits for the last read's time limit.
        while (left > 0) io.run_one();
        return results;
    }

    snapshotResult readOnce(const std::shared_ptr<gameClient>& c) { return readAll(c, 1).front(); }

    asio::io_context io;
};

std::string expectedSnapshot() {
    game g;
    snapshot s;
    if (decodeGame(liveDocument(), g) || sanitize(g, s)) return "the live document does not reduce to a snapshot";
    return encodeSnapshot(s);
}

// "daze" for a snapshot, else the status text of the failure.
std::string outcome(const snapshotResult& r) {
    return r.failure ? std::string(category(r.failure)) : std::string(status::daze);
}

struct readCase {
    const char* name;
    const char* mode;
    std::string_view want;          // "daze" or the status text of the failure
    const char* cert = "server";    // the test certificate the server shows
    const char* body = "live";      // the document served: live, ended or null
    bool keepsConnection = false;   // the reply was read whole, so its connection stays idle
    bool waitsForLimit = false;     // ends only when the time limit runs out
    long requests = -1;             // requests the server must have seen, when checked
};

void PrintTo(const readCase& row, std::ostream* os) { *os << row.name; }

class readGameEnds : public fakeGameServer, public ::testing::WithParamInterface<readCase> {};

TEST_P(readGameEnds, asExpected) {
    const readCase& row = GetParam();
    server.set(std::string("mode=") + row.mode +
               "&cert=" + fakeGame::serverPath(server.pki / (std::string(row.cert) + ".pem")) +
               "&body=" + fakeGame::serverPath(server.bodies / (std::string(row.body) + ".json")));

    auto c = client();
    const auto started = std::chrono::steady_clock::now();
    const snapshotResult r = readOnce(c);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(outcome(r), row.want) << r.failure.message();
    if (!r.failure) {
        EXPECT_EQ(encodeSnapshot(r.value), expectedSnapshot());
    }
    if (row.waitsForLimit) {
        EXPECT_GE(took, 2300ms);
        EXPECT_LE(took, 5000ms);
    } else {
        EXPECT_LT(took, 2300ms) << "ended by the time limit, not by the reply";
    }
    if (row.requests >= 0) {
        EXPECT_EQ(server.counter("requests"), row.requests);
    }
    // A connection whose reply was cut short, refused or late is never kept.
    const long idle = row.keepsConnection ? 1 : 0;
    EXPECT_EQ(server.openConnectionsSettled(idle), idle);
}

const readCase readCases[] = {
    {.name = "plain", .mode = "ok", .want = status::daze, .keepsConnection = true},
    {.name = "gzip", .mode = "gzip", .want = status::daze, .keepsConnection = true},
    {.name = "chunked", .mode = "chunked", .want = status::daze, .keepsConnection = true},
    {.name = "sizeAtLimit", .mode = "size:1000000", .want = status::daze, .keepsConnection = true},
    {.name = "sizeOverLimit", .mode = "size:1000001", .want = status::gameDataUnavailable},
    {.name = "chunkedAtLimit", .mode = "chunked:1000000", .want = status::daze, .keepsConnection = true},
    {.name = "chunkedOverLimit", .mode = "chunked:1000001", .want = status::gameDataUnavailable},
    // A length past the limit is refused from the head: neither waited for nor made room for.
    {.name = "lengthOverLimit", .mode = "length:1000001", .want = status::gameDataUnavailable},
    {.name = "lengthOfAPetabyte", .mode = "length:1000000000000000", .want = status::gameDataUnavailable},
    {.name = "gzipInflatesPastLimit", .mode = "gzip-bomb", .want = status::gameDataUnavailable},
    // The body ends on time, by its length or by its last chunk, but the gzip stream in it
    // does not: cut short anywhere in its 8-byte trailer or just before it, or with a
    // trailer that does not match the text. The document inside is whole all the same.
    {.name = "gzipCutBeforeTrailer", .mode = "gzip-cut:8", .want = status::gameDataUnavailable},
    {.name = "gzipCut7IntoTrailer", .mode = "gzip-cut:7", .want = status::gameDataUnavailable},
    {.name = "gzipCut6IntoTrailer", .mode = "gzip-cut:6", .want = status::gameDataUnavailable},
    {.name = "gzipCut5IntoTrailer", .mode = "gzip-cut:5", .want = status::gameDataUnavailable},
    {.name = "gzipCut4IntoTrailer", .mode = "gzip-cut:4", .want = status::gameDataUnavailable},
    {.name = "gzipCut3IntoTrailer", .mode = "gzip-cut:3", .want = status::gameDataUnavailable},
    {.name = "gzipCut2IntoTrailer", .mode = "gzip-cut:2", .want = status::gameDataUnavailable},
    {.name = "gzipCut1IntoTrailer", .mode = "gzip-cut:1", .want = status::gameDataUnavailable},
    {.name = "gzipWrongCrc", .mode = "gzip-bad-crc", .want = status::gameDataUnavailable},
    {.name = "gzipWrongLength", .mode = "gzip-bad-length", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCutBeforeTrailer", .mode = "chunked-gzip-cut:8", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCut7IntoTrailer", .mode = "chunked-gzip-cut:7", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCut6IntoTrailer", .mode = "chunked-gzip-cut:6", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCut5IntoTrailer", .mode = "chunked-gzip-cut:5", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCut4IntoTrailer", .mode = "chunked-gzip-cut:4", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCut3IntoTrailer", .mode = "chunked-gzip-cut:3", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCut2IntoTrailer", .mode = "chunked-gzip-cut:2", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipCut1IntoTrailer", .mode = "chunked-gzip-cut:1", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipWrongCrc", .mode = "chunked-gzip-bad-crc", .want = status::gameDataUnavailable},
    {.name = "chunkedGzipWrongLength", .mode = "chunked-gzip-bad-length", .want = status::gameDataUnavailable},
    {.name = "endedMatch", .mode = "ok", .want = status::gameEnded, .body = "ended", .keepsConnection = true},
    {.name = "nullDocument", .mode = "ok", .want = status::gameDataUnavailable, .body = "null",
     .keepsConnection = true},
    // The game's document comes with each of these: only a 200 makes it the game's data.
    {.name = "status500", .mode = "status:500", .want = status::gameDataUnavailable},
    {.name = "status203", .mode = "status:203", .want = status::gameDataUnavailable},
    {.name = "redirectNotFollowed", .mode = "redirect", .want = status::gameDataUnavailable, .requests = 1},
    {.name = "otherRoot", .mode = "ok", .want = status::certificateError, .cert = "other"},
    {.name = "expired", .mode = "ok", .want = status::certificateError, .cert = "expired"},
    {.name = "nameLocalhostOnly", .mode = "ok", .want = status::certificateError, .cert = "localhost"},
    {.name = "tls11Only", .mode = "tls1.1-only", .want = status::gameDataUnavailable},
    {.name = "notTls", .mode = "garbage", .want = status::gameDataUnavailable},
    {.name = "resetMidBody", .mode = "reset-mid-body", .want = status::gameDataUnavailable},
    {.name = "noHead", .mode = "stall-head", .want = status::gameTimeout, .waitsForLimit = true},
    {.name = "bodyStalls", .mode = "stall-body", .want = status::gameDataUnavailable, .waitsForLimit = true},
    // A reply with neither length nor chunking ends where the game closes the connection:
    // with close_notify, or without it after a whole record. A reset, a close inside a
    // record (here one that holds only white space after the document) or inside the
    // document cuts it.
    {.name = "closeDelimited", .mode = "close-delimited", .want = status::daze},
    {.name = "closeDelimitedWithoutCloseNotify", .mode = "close-delimited-fin", .want = status::daze},
    {.name = "closeDelimitedByReset", .mode = "close-delimited-reset", .want = status::gameDataUnavailable},
    {.name = "closeDelimitedInsideARecord", .mode = "close-delimited-cut-record", .want = status::gameDataUnavailable},
    {.name = "closeDelimitedInsideTheDocument", .mode = "close-delimited-cut-text",
     .want = status::gameDataUnavailable},
    // Bytes nobody asked for would be read as the next reply: the connection is dropped.
    {.name = "bytesAfterReply", .mode = "bytes-after-reply", .want = status::daze},
    {.name = "oneByteAfterReply", .mode = "byte-after-reply", .want = status::daze},
    {.name = "recordAfterReply", .mode = "record-after-reply", .want = status::daze},
    // The label says gzip: deflate in another wrapper is no game document.
    {.name = "zlibLabelledGzip", .mode = "gzip-zlib", .want = status::gameDataUnavailable},
    {.name = "rawDeflateLabelledGzip", .mode = "gzip-raw", .want = status::gameDataUnavailable},
    // Framing the parser holds whole is bounded; bytes that keep coming do not stop the clock.
    {.name = "endlessChunkLine", .mode = "endless-chunk-line", .want = status::gameDataUnavailable},
    {.name = "endlessTrailer", .mode = "endless-trailer", .want = status::gameDataUnavailable},
    {.name = "longExtensions", .mode = "long-extensions", .want = status::gameDataUnavailable, .waitsForLimit = true},
    {.name = "emptyDeflateBlocks", .mode = "empty-deflate", .want = status::gameDataUnavailable, .waitsForLimit = true},
};

INSTANTIATE_TEST_SUITE_P(game, readGameEnds, ::testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(fakeGameServer, sendsOnlyItsOwnFewHeaders) {
    auto c = client();
    ASSERT_FALSE(readOnce(c).failure);
    EXPECT_EQ(control(server.controlPort, "/last-request"),
              "GET /liveclientdata/allgamedata HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n"
              "User-Agent: velmorra-daze/" VELMORRA_VERSION "\r\n"
              "Accept-Encoding: gzip\r\n\r\n");
}

TEST_F(fakeGameServer, refusedConnectionIsNoGameData) {
    int port = 0;
    {
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    const snapshotResult r = readOnce(client(port));
    EXPECT_EQ(r.failure, std::errc::connection_refused) << r.failure.message();
    EXPECT_EQ(category(r.failure), status::gameDataUnavailable);
}

TEST_F(fakeGameServer, sequentialReadsShareOneHandshake) {
    auto c = client();
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(readOnce(c).failure) << "read " << i;
    EXPECT_EQ(server.counter("handshakes"), 1);
    EXPECT_EQ(server.counter("requests"), 20);
}

TEST_F(fakeGameServer, concurrentReadsEachGetAConnectionAndTwoStayIdle) {
    auto c = client();
    for (const auto& r : readAll(c, 8)) EXPECT_FALSE(r.failure) << r.failure.message();
    EXPECT_EQ(server.counter("handshakes"), 8);
    EXPECT_EQ(server.openConnectionsSettled(2), 2);
    ASSERT_FALSE(readOnce(c).failure);
    EXPECT_EQ(server.counter("handshakes"), 8);
}

// The server drops idle connections as soon as they fall idle or a moment later, with
// TLS's close_notify, without, or with a reset (seen when the request cannot be
// written), or only on the next request (seen only when the reply never comes). Every
// read still gets its document on a new connection, and none waits for the time limit.
TEST_F(fakeGameServer, connectionsTheServerDroppedAreReplaced) {
    const struct {
        const char* mode;
        std::chrono::milliseconds pause;  // between reads: the drop "a moment after" comes first
    } drops[] = {{"close-after-reply", 0ms}, {"idle-notify:0", 0ms}, {"idle-close:100", 300ms},
                 {"idle-notify:100", 300ms}, {"idle-reset:100", 300ms}, {"close-on-reuse", 0ms}};
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.mode);
        control(server.controlPort, "/reset");
        server.set(std::string("mode=") + drop.mode);
        auto c = client();
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(drop.pause);
            const auto started = std::chrono::steady_clock::now();
            const snapshotResult r = readOnce(c);
            EXPECT_FALSE(r.failure) << "read " << i << ": " << r.failure.message();
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2300ms) << "read " << i;
        }
        EXPECT_EQ(server.counter("handshakes"), 3);
    }
}

// A kept connection that breaks once part of the reply has come: the game has seen the
// request, so it is not sent again. Before any byte of the reply it is, once, on a new
// connection.
TEST_F(fakeGameServer, aKeptConnectionBrokenInTheReplyIsNotAskedAgain) {
    const struct {
        const char* mode;
        std::string_view want;  // of the read on the kept connection
        long requests;          // the game saw, over both reads
        long handshakes;
    } breaks[] = {
        {"reuse-reset-before-reply", status::daze, 3, 2},
        {"reuse-reset-after-status", status::gameDataUnavailable, 2, 1},
        {"reuse-reset-after-head", status::gameDataUnavailable, 2, 1},
        {"reuse-reset-in-body", status::gameDataUnavailable, 2, 1},
    };
    for (const auto& row : breaks) {
        SCOPED_TRACE(row.mode);
        control(server.controlPort, "/reset");
        server.set(std::string("mode=") + row.mode);
        auto c = client();
        ASSERT_FALSE(readOnce(c).failure);
        const auto started = std::chrono::steady_clock::now();
        const snapshotResult r = readOnce(c);
        EXPECT_EQ(outcome(r), row.want) << r.failure.message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2300ms) << "ended by the time limit, not by the reset";
        EXPECT_EQ(server.counter("requests"), row.requests);
        EXPECT_EQ(server.counter("handshakes"), row.handshakes);
    }
}

// A kept connection has no time limit while it waits: the last read's limit passes
// without closing it, and the next read takes it.
TEST_F(fakeGameServer, aKeptConnectionOutlivesTheLastReadsLimit) {
    auto c = client();
    ASSERT_FALSE(readOnce(c).failure);
    io.restart();
    io.run_for(3s);  // the timer still waits for that limit, and must find none
    const snapshotResult r = readOnce(c);
    EXPECT_FALSE(r.failure) << r.failure.message();
    EXPECT_EQ(server.counter("handshakes"), 1);
}

// Both kept connections are dead: the one retry goes out on a new connection, not on
// the other kept one.
TEST_F(fakeGameServer, theRetryTakesANewConnection) {
    server.set("mode=close-on-reuse");
    auto c = client();
    for (const auto& r : readAll(c, 2)) ASSERT_FALSE(r.failure) << r.failure.message();
    const snapshotResult r = readOnce(c);
    EXPECT_FALSE(r.failure) << r.failure.message();
    EXPECT_EQ(server.counter("handshakes"), 3);
    EXPECT_EQ(server.counter("requests"), 4);
}

TEST(makeGameClient, needsACertificate) {
    asio::io_context io;
    std::error_code ec;
    EXPECT_NE(makeGameClient(io.get_executor(), defaultGameClientSettings(), ec), nullptr);
    EXPECT_FALSE(ec) << ec.message();

    const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string good = defaultGameClientSettings().caPem;
    for (const std::string& pem : {std::string(), std::string("not a certificate"), broken, good + broken}) {
        gameClientSettings s = defaultGameClientSettings();
        s.caPem = pem;
        EXPECT_EQ(makeGameClient(io.get_executor(), s, ec), nullptr) << pem;
        EXPECT_TRUE(ec) << pem;
    }
}

}  // namespace
}  // namespace velmorra::game
