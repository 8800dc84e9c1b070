/*
 * Drives the bridge's request handler in memory, with no socket and no real game: the fixture
 * supplies the clock, the random bytes and the game read, and a test changes these between
 * requests. Each request runs as a coroutine on the fixture's io_context, after which the test
 * checks the reply and the session table. Tests that need a session pair first, then send the
 * token they got in X-Velmorra-Token. Every test gets a new fixture, so sessions, time and draws
 * do not carry over.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <regex>
#include <set>

#include "bridge/gate.hpp"
#include "game/status.hpp"

namespace velmorra::bridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string nonce(64, 'a');
// Must stay below nonce: globals of one file are initialised in the order they are defined.
const std::string pairTarget = "/connect?origin=https%3A%2F%2Fvelmorra.gg&nonce=" + nonce;

using headerList = std::vector<std::pair<std::string, std::string>>;

// A GET that passes the Host check unless told otherwise. set replaces a field of the same name,
// so a Host in headers takes the place of the default one.
request get(const std::string& target, const headerList& headers = {}) {
    request req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:43829");
    for (const auto& [k, v] : headers) req.set(k, v);
    return req;
}

// Any method, and only the headers given.
request make(http::verb verb, const std::string& target, const headerList& headers) {
    request req{verb, target, 11};
    for (const auto& [k, v] : headers) req.set(k, v);
    return req;
}

// SnapshotRepliesAndSessionStatus spells these values out as JSON text, so the two change
// together.
game::snapshot sampleSnapshot() {
    game::snapshot s;
    s.Time = 12.5;
    s.Map = 11;
    s.Gold = 500;
    s.Players.push_back({true, "ally", "Ahri", "MIDDLE", {{"1056", 0, 1}}});
    return s;
}

// A bridge over a table the test can inspect, with a clock and a game it controls.
struct bridgeFixture : ::testing::Test {
    asio::io_context io;
    // Tests look at the table without taking sessionMutex: everything runs on the test's own
    // thread, and call returns only once io has no work left.
    sessionTable table;
    std::mutex sessionMutex;
    // Moves only when a test adds to it, so session ages are exact to the millisecond and hours
    // pass without waiting. readDelay, by contrast, is real time.
    sessionClock::time_point now = sessionClock::time_point{} + 1000h;
    int reads = 0;
    std::error_code nextFailure;
    std::chrono::milliseconds readDelay{0};
    bool randomWorks = true;
    int draws = 0;
    std::vector<unsigned char> knownBytes;  // when set, what the random source returns
    handler onRequest;

    // The callbacks capture this and read the fields when they are called, so a change to now,
    // randomWorks or nextFailure takes effect at the next request without building a new handler.
    bridgeFixture() {
        onRequest = bridge(table, sessionMutex, [this]() { return read(); },
                           bridgeOptions{.now = [this] { return now; },
                                         .random = [this](std::span<unsigned char> b) {
                                             // Distinct bytes per draw, so every token differs.
                                             ++draws;
                                             // The first draw starts at byte 37, the second at 74.
                                             // Since 37 is odd, the starting byte repeats only
                                             // after 256 draws, far more than a test makes.
                                             for (std::size_t i = 0; i < b.size(); ++i)
                                                 b[i] = static_cast<unsigned char>(draws * 37 + i);
                                             // Known bytes overwrite the start of the pattern; the
                                             // smaller size keeps the copy inside both buffers,
                                             // and an empty knownBytes leaves the pattern as it
                                             // is.
                                             std::copy_n(knownBytes.begin(), std::min(b.size(), knownBytes.size()),
                                                         b.begin());
                                             // The buffer is filled even when failure is reported,
                                             // so the bridge has to go by this result and not by
                                             // what the bytes look like.
                                             return randomWorks;
                                         }});
    }

    // Stands in for the game: counts the call, waits if asked to, then fails or returns the
    // sample.
    asio::awaitable<game::snapshotResult> read() {
        ++reads;
        // The game read must run without the session lock held.
        EXPECT_TRUE(sessionMutex.try_lock());
        sessionMutex.unlock();
        // With no delay the read finishes without suspending; with one, other requests on the same
        // io_context can run in the meantime.
        if (readDelay.count()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, readDelay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (nextFailure) co_return game::snapshotResult{{}, nextFailure};
        co_return game::snapshotResult{sampleSnapshot(), {}};
    }

    // Runs one request to its end. req is taken by value because the handler only borrows it: the
    // parameter lives until io.run has returned.
    response call(request req) {
        response out;
        asio::co_spawn(io, onRequest(req), [&](std::exception_ptr e, response r) {
            // ASSERT leaves only this lambda, so after an exception the test is marked failed and
            // call still returns a default response.
            ASSERT_FALSE(e);
            out = std::move(r);
        });
        io.run();
        // run leaves the context stopped once it is out of work; without restart the next call
        // would return at once and answer nothing.
        io.restart();
        return out;
    }

    // Pairs and returns the token from the page. If the page holds none, the expectation fails and
    // the result is an empty string.
    std::string pair() {
        const response res = call(get(pairTarget));
        EXPECT_EQ(res.result_int(), 200) << res.body();
        std::smatch m;
        // The match points into the body, so it needs res to stay alive and must not be made from
        // a temporary string.
        const std::string& body = res.body();
        EXPECT_TRUE(std::regex_search(body, m, std::regex("\"token\":\"([0-9a-f]{64})\"")));
        return m[1];
    }
};

TEST_F(bridgeFixture, PairingWritesConfigOnceAndStartsSessionUnchecked) {
    const response res = call(get(pairTarget));
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    const std::string& body = res.body();
    EXPECT_EQ(body.find("__CONFIG__"), std::string::npos);
    const std::regex config("\\{\"nonce\":\"" + nonce + "\",\"origin\":\"https://velmorra.gg\",\"token\":\"[0-9a-f]{64}\"\\}");
    // Counts the matches over the whole page: exactly one config, with its keys in ascending
    // order, may appear.
    EXPECT_EQ(std::distance(std::sregex_iterator(body.begin(), body.end(), config), std::sregex_iterator()), 1);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->second.status, "not-checked");
    EXPECT_EQ(table.begin()->second.seen, now);
}

TEST_F(bridgeFixture, PairingRefusesBadOriginNonceOrNonNavigation) {
    const std::string good = "origin=https%3A%2F%2Fvelmorra.gg&nonce=" + nonce;
    // The first nine spoil the origin or the nonce: foreign host, trailing slash, capital letter,
    // wrong scheme, then a nonce in capitals, too short, too long, with a non-hex letter, or
    // absent. The others have good parameters and a Sec-Fetch header that no top-level navigation
    // sends; iframe with navigate is refused for its destination alone, cors for its mode alone.
    const std::pair<std::string, headerList> refused[] = {
        {"/connect?origin=https%3A%2F%2Fevil.example&nonce=" + nonce, {}},
        {"/connect?origin=https%3A%2F%2Fvelmorra.gg%2F&nonce=" + nonce, {}},
        {"/connect?origin=https%3A%2F%2FVelmorra.gg&nonce=" + nonce, {}},
        {"/connect?origin=http%3A%2F%2Fvelmorra.gg&nonce=" + nonce, {}},
        {"/connect?origin=https%3A%2F%2Fvelmorra.gg&nonce=" + std::string(64, 'A'), {}},
        {"/connect?origin=https%3A%2F%2Fvelmorra.gg&nonce=" + std::string(63, 'a'), {}},
        {"/connect?origin=https%3A%2F%2Fvelmorra.gg&nonce=" + std::string(65, 'a'), {}},
        {"/connect?origin=https%3A%2F%2Fvelmorra.gg&nonce=" + std::string(63, 'a') + "g", {}},
        {"/connect?origin=https%3A%2F%2Fvelmorra.gg", {}},
        {"/connect?" + good, {{"Sec-Fetch-Dest", "image"}}},
        {"/connect?" + good, {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Mode", "navigate"}}},
        {"/connect?" + good, {{"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Mode", "no-cors"}}},
        {"/connect?" + good, {{"Sec-Fetch-Mode", "cors"}}},
    };
    for (const auto& [target, headers] : refused) {
        const response res = call(get(target, headers));
        EXPECT_EQ(res.result_int(), 403) << target;
        EXPECT_EQ(res.body(), "Invalid pairing request\n") << target;
    }
    // A refused pairing must not use up one of the limited session places.
    EXPECT_TRUE(table.empty());

    // The other two origins, the first of repeated parameters, and a real pop-up navigation pair.
    for (const std::string& target :
         {"/connect?origin=https%3A%2F%2Fwww.velmorra.gg&nonce=" + nonce,
          "/connect?origin=https://preview.velmorra.gg&nonce=" + nonce + "&nonce=bad",
          "/connect?" + good}) {
        EXPECT_EQ(call(get(target, {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Mode", "navigate"}})).result_int(), 200)
            << target;
    }
    // The same nonce three times still makes three sessions: they are told apart by token, not by
    // nonce.
    EXPECT_EQ(table.size(), 3u);
}

TEST_F(bridgeFixture, RandomSourceFailureRefusesPairing) {
    randomWorks = false;
    const response res = call(get(pairTarget));
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "Pairing unavailable\n");
    EXPECT_TRUE(table.empty());

    // The token is drawn before the table is looked at: a full table still reports the draw.
    randomWorks = true;
    // Filled while the source still works, since pair expects a 200. With a working source the
    // next request would get 429, so the 500 below shows which check comes first.
    for (std::size_t i = 0; i < sessionLimit; ++i) pair();
    randomWorks = false;
    const response full = call(get(pairTarget));
    EXPECT_EQ(full.result_int(), 500);
    EXPECT_EQ(full.body(), "Pairing unavailable\n");
    EXPECT_EQ(table.size(), sessionLimit);
}

TEST_F(bridgeFixture, TwentySessionsThenRoomOnlyAfterFourIdleHours) {
    const std::string first = pair();
    now += 1h;
    std::vector<std::string> tokens{first};
    // Starts at 1 because first already holds one of the twenty places; these nineteen are an hour
    // younger.
    for (int i = 1; i < 20; ++i) tokens.push_back(pair());
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 20u) << "same nonce, new tokens";

    const response full = call(get(pairTarget));
    EXPECT_EQ(full.result_int(), 429);
    EXPECT_EQ(full.body(), "Too many connections\n");

    now += 3h;  // the first session is now exactly four hours old: not yet expired
    EXPECT_EQ(call(get(pairTarget)).result_int(), 429);
    // At 4 h and 1 ms only the first session goes. The others are 3 h and 1 ms old, so one place
    // is freed and the new pairing fills it, which keeps the size at 20.
    now += 1ms;
    pair();
    EXPECT_EQ(table.count(first), 0u);
    EXPECT_EQ(table.size(), 20u);
}

TEST_F(bridgeFixture, UseKeepsATokenAliveAndExpiryRefusesIt) {
    const std::string token = pair();
    // Five uses three hours apart span fifteen hours, well past the four-hour limit, so the token
    // can last only if each use renews it.
    for (int i = 0; i < 5; ++i) {
        now += 3h;
        EXPECT_EQ(call(get("/diagnostics", {{"X-Velmorra-Token", token}})).result_int(), 200) << i;
    }
    now += 4h + 1s;
    const response res = call(get("/diagnostics", {{"X-Velmorra-Token", token}}));
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(res.body(), "Pair from Velmorra first\n");
    // The late request is refused and the expired session is removed as well, not just passed
    // over.
    EXPECT_TRUE(table.empty());
}

TEST_F(bridgeFixture, SnapshotWithoutValidTokenNeverReadsTheGame) {
    // With a session in the table, the refusals below cannot come from the table being empty.
    pair();
    for (const auto& req : {get("/snapshot"), get("/snapshot", {{"X-Velmorra-Token", ""}}),
                            get("/snapshot", {{"X-Velmorra-Token", std::string(64, '0')}})}) {
        const response res = call(req);
        EXPECT_EQ(res.result_int(), 403);
        EXPECT_EQ(res.body(), "Pair from Velmorra first\n");
    }
    // The replies alone would not show this: a game read whose result was thrown away would still
    // count here.
    EXPECT_EQ(reads, 0);
}

TEST_F(bridgeFixture, SnapshotRepliesAndSessionStatus) {
    const std::string token = pair();
    // Reads the status a session remembers by cutting it out of the diagnostic text: 14 is the
    // length of "gameStatus":" with its quotes and colon, and the value runs to the next quote.
    const auto diagnosticStatus = [&] {
        const response res = call(get("/diagnostics", {{"X-Velmorra-Token", token}}));
        EXPECT_EQ(res[http::field::content_type], "application/json");
        const auto at = res.body().find("\"gameStatus\":\"");
        return res.body().substr(at + 14, res.body().find('"', at + 14) - at - 14);
    };
    // Neither pairing nor asking for diagnostics reads the game; only a snapshot changes this
    // status.
    EXPECT_EQ(diagnosticStatus(), "not-checked");

    const response ok = call(get("/snapshot", {{"X-Velmorra-Token", token}}));
    EXPECT_EQ(ok.result_int(), 200);
    EXPECT_EQ(ok[http::field::content_type], "application/json");
    // Compared byte for byte, so the order of the fields and the closing newline count too.
    EXPECT_EQ(ok.body(),
              "{\"data\":{\"gameTime\":12.5,\"map\":11,\"gold\":500,\"players\":[{\"self\":true,\"team\":\"ally\","
              "\"champion\":\"Ahri\",\"position\":\"MIDDLE\",\"items\":[{\"id\":\"1056\",\"slot\":0,\"count\":1}]}]},"
              "\"status\":\"daze\"}\n");
    EXPECT_EQ(diagnosticStatus(), "daze");

    // Each failure is paired with the status the page gets and the finer one that diagnostics
    // shows. Five of the six look the same to the page, as waiting; only the rejected certificate
    // stands out. The plain connection_refused shows that an error from outside the game's own
    // codes ends as game-data-unavailable.
    const std::pair<std::error_code, std::pair<std::string, std::string>> failures[] = {
        {game::errGameEnded, {"waiting", "game-ended"}},
        {game::errPlayerUnavailable, {"waiting", "player-unavailable"}},
        {game::errGameDataUnavailable, {"waiting", "game-data-unavailable"}},
        {game::transportErrc::timedOut, {"waiting", "game-timeout"}},
        {game::transportErrc::certificateRejected, {"certificate-error", "certificate-error"}},
        {std::make_error_code(std::errc::connection_refused), {"waiting", "game-data-unavailable"}},
    };
    for (const auto& [failure, expected] : failures) {
        nextFailure = failure;
        const response res = call(get("/snapshot", {{"X-Velmorra-Token", token}}));
        // A game that cannot be read is a normal answer, not an HTTP error; the page learns of it
        // from the body.
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "{\"status\":\"" + expected.first + "\"}\n");
        EXPECT_EQ(diagnosticStatus(), expected.second);
    }
}

TEST_F(bridgeFixture, SlowGameReadHoldsUpNeitherPairingNorOtherPages) {
    const std::string slowPage = pair();
    const std::string otherPage = pair();
    // Set after both pairings, though they would not wait either: only a snapshot reads the game.
    readDelay = 300ms;
    std::vector<std::string> finished;
    std::list<request> requests;  // the handler borrows each request until it answers
    const auto run = [&](std::string name, request req) {
        // A list keeps its elements in place as it grows; a vector could move the earlier requests
        // while their handlers still refer to them.
        asio::co_spawn(io, onRequest(requests.emplace_back(std::move(req))),
                       [&finished, name](std::exception_ptr, response) { finished.push_back(name); });
    };
    run("slow snapshot", get("/snapshot", {{"X-Velmorra-Token", slowPage}}));
    run("pairing", get(pairTarget));
    run("other diagnostics", get("/diagnostics", {{"X-Velmorra-Token", otherPage}}));
    // All three requests are pending before anything runs. The slow one starts first and must
    // finish last; if its read held the lock or the thread, the other two would come after it.
    io.run();
    io.restart();
    EXPECT_EQ(finished, (std::vector<std::string>{"pairing", "other diagnostics", "slow snapshot"}));
}

TEST_F(bridgeFixture, SessionSweptDuringReadIsNotRecreated) {
    const std::string token = pair();
    readDelay = 50ms;
    response res;
    // Started by hand because call would run the request to its end, leaving no moment to empty
    // the table. req is a local that outlives the second run, as the handler borrows it.
    const request req = get("/snapshot", {{"X-Velmorra-Token", token}});
    asio::co_spawn(io, onRequest(req),
                   [&](std::exception_ptr, response r) { res = std::move(r); });
    io.run_one();  // the read has started
    {
        // Takes the place of a sweep by another request between the token check and the storing of
        // the read's status.
        std::lock_guard lock(sessionMutex);
        table.clear();
    }
    io.run();
    io.restart();
    // The token was valid when it was checked, so the page still gets its answer; writing the
    // status back must not bring the session into being again.
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(table.empty());
}

TEST_F(bridgeFixture, TokenIsTheThirtyTwoRandomBytesInOrder) {
    // Bytes at both ends of the range, each position its own value: a token that kept
    // only some of them, or reordered them, would still look random to the eye.
    const std::string expected = "00ff807f0ff016518cc7023d78b3ee29649fda15508bc6013c77b2ed28639ed9";
    // Two hex digits make one byte. The bytes below 16 matter too: each must come out with its
    // leading zero, or the token would be shorter than 64 characters.
    for (std::size_t i = 0; i < expected.size(); i += 2)
        knownBytes.push_back(static_cast<unsigned char>(std::stoi(expected.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(pair(), expected);
    ASSERT_EQ(table.size(), 1u);
    // The table is keyed by the token's text as sent to the page, not by the raw bytes.
    EXPECT_EQ(table.begin()->first, expected);
}

TEST_F(bridgeFixture, OnlyTheFirstTokenHeaderCounts) {
    const std::string token = pair();
    const auto withTokens = [](std::string path, const std::string& first, const std::string& second) {
        request req = get(path);
        // insert adds a second field where set would replace the first, so the request really
        // carries both, in this order.
        req.insert("X-Velmorra-Token", first);
        req.insert("X-Velmorra-Token", second);
        return req;
    };
    for (const std::string path : {"/snapshot", "/diagnostics"}) {
        EXPECT_EQ(call(withTokens(path, token, "0")).result_int(), 200) << path;
        // Refused although the valid token is there: the bridge must not search the later fields
        // for one that fits.
        EXPECT_EQ(call(withTokens(path, "0", token)).result_int(), 403) << path;
    }
}

// A page that only polls /snapshot for hours must not be dropped mid-game: every route
// that takes a token counts as use.
TEST_F(bridgeFixture, EveryTokenRouteKeepsItsSessionAlive) {
    for (const std::string path : {"/snapshot", "/diagnostics"}) {
        SCOPED_TRACE(path);
        // Each route starts with one new session, so use of the first route cannot keep the second
        // one's session alive.
        table.clear();
        const std::string token = pair();
        for (int i = 0; i < 3; ++i) {
            // Three steps make nine hours, so a route that did not renew the session would fail at
            // the second step, when it is six hours old.
            now += 3h;
            EXPECT_EQ(call(get(path, {{"X-Velmorra-Token", token}})).result_int(), 200) << "after " << 3 * (i + 1) << " h";
        }
        ASSERT_EQ(table.count(token), 1u);
        EXPECT_EQ(table.at(token).seen, now);
        now += 4h;  // four idle hours since the last use: kept
        // Carries no token, so it sets off the sweep without renewing the session. Asking with the
        // token would itself count as use.
        call(get("/"));
        EXPECT_EQ(table.count(token), 1u);
        now += 1ms;
        call(get("/"));
        EXPECT_EQ(table.count(token), 0u);
    }
}

// The sweep runs for every request that passes the gate, whatever it asks for, and for
// no request that the gate refuses.
TEST_F(bridgeFixture, SweepRunsForEveryRequestPastTheGate) {
    const std::string own = "127.0.0.1:43829";
    // The flag says whether the request gets past the gate, which the status does not tell:
    // /snapshot without a token and a foreign Host both answer 403, yet only the first one sweeps.
    const std::pair<request, bool> cases[] = {
        {get("/"), true},
        {get("/snapshot"), true},
        {get("/diagnostics", {{"X-Velmorra-Token", "0"}}), true},
        {get("/connect?origin=https%3A%2F%2Fevil.example&nonce=" + nonce), true},
        {get("/", {{"Origin", "http://127.0.0.1:43829"}}), true},
        {get("/snapshot", {{"Host", "localhost:43829"}}), false},
        {make(http::verb::post, "/snapshot", {{"Host", own}}), false},
        {make(http::verb::head, "/", {{"Host", own}}), false},
        {get("/", {{"Origin", "https://velmorra.gg"}}), false},
    };
    for (const auto& [req, sweeps] : cases) {
        table.clear();
        pair();
        // The session is now just past its limit and nothing has run since, so only the request
        // under test can remove it.
        now += 4h + 1ms;
        const response res = call(req);
        EXPECT_EQ(table.empty(), sweeps) << req.method_string() << " " << req.target() << " answered "
                                         << res.result_int();
    }
}

// The first check that fails answers: Host, then method, then Origin, then the route.
TEST_F(bridgeFixture, GateChecksHostThenMethodThenOrigin) {
    const std::string own = "127.0.0.1:43829";
    // Requests with several faults show the order: the first is wrong in host, method and origin
    // and is answered for its host; with the right host it gets 405, and an unknown path with a
    // foreign origin gets 403, not 404. The Host must match exactly, so an added digit, a leading
    // zero or a final dot is refused. When the target is a full URL, its host decides and the Host
    // header does not, as the pair of such cases shows from both sides.
    struct {
        request req;
        int status;
        std::string body;
    } const cases[] = {
        {make(http::verb::post, "/snapshot", {{"Host", "localhost:43829"}, {"Origin", "https://evil.example"}}), 403,
         "Invalid host\n"},
        {make(http::verb::get, "/connect", {}), 403, "Invalid host\n"},
        {make(http::verb::get, "/", {{"Host", own + "0"}}), 403, "Invalid host\n"},
        {make(http::verb::get, "/", {{"Host", "127.0.0.1:043829"}}), 403, "Invalid host\n"},
        {make(http::verb::get, "/", {{"Host", "127.0.0.1:43829."}}), 403, "Invalid host\n"},
        {make(http::verb::get, "http://localhost:43829/", {{"Host", own}}), 403, "Invalid host\n"},
        {make(http::verb::get, "http://127.0.0.1:43829/", {{"Host", "evil.example"}}), 404,
         "Start the connection from https://velmorra.gg.\n"},
        {make(http::verb::post, "/snapshot", {{"Host", own}, {"Origin", "https://evil.example"}}), 405, "GET only\n"},
        {make(http::verb::options, "/connect", {{"Host", own}, {"Origin", "https://velmorra.gg"}}), 405, "GET only\n"},
        {make(http::verb::get, "/nowhere", {{"Host", own}, {"Origin", "https://evil.example"}}), 403,
         "Origin denied\n"},
        {make(http::verb::get, "/snapshot", {{"Host", own}, {"Origin", "HTTP://127.0.0.1:43829"}}), 403,
         "Origin denied\n"},
        {make(http::verb::get, "/nowhere", {{"Host", own}, {"Origin", "http://127.0.0.1:43829"}}), 404,
         "Start the connection from https://velmorra.gg.\n"},
    };
    for (const auto& c : cases) {
        const response res = call(c.req);
        EXPECT_EQ(res.result_int(), c.status) << c.req.method_string() << " " << c.req.target();
        EXPECT_EQ(res.body(), c.body) << c.req.method_string() << " " << c.req.target();
    }
}

TEST_F(bridgeFixture, EveryReplyCarriesTheFixedHeaders) {
    const std::string token = pair();
    std::vector<std::pair<std::string, response>> replies;
    // Sends the request at once and files the reply under a name for the failure messages, so the
    // order of the keep lines is the order in which state changes.
    const auto keep = [&](std::string what, request req) { replies.emplace_back(what, call(std::move(req))); };
    keep("pairing", get(pairTarget));
    keep("snapshot", get("/snapshot", {{"X-Velmorra-Token", token}}));
    // Stays set from here on, but the later requests do not read the game.
    nextFailure = game::transportErrc::certificateRejected;
    keep("refused game", get("/snapshot", {{"X-Velmorra-Token", token}}));
    keep("diagnostics", get("/diagnostics", {{"X-Velmorra-Token", token}}));
    keep("unpaired", get("/snapshot"));
    keep("unknown path", get("/x"));
    keep("bad pairing", get("/connect"));
    keep("method", make(http::verb::delete_, "/", {{"Host", "127.0.0.1:43829"}}));
    keep("host", get("/", {{"Host", "localhost"}}));
    keep("origin", get("/", {{"Origin", "null"}}));
    while (table.size() < sessionLimit) pair();
    // Has to come before the random source is switched off: the draw is made first, so a full
    // table would then answer 500 and 429 would never be seen.
    keep("table full", get(pairTarget));
    randomWorks = false;
    keep("no random", get(pairTarget));

    std::set<int> statuses;
    for (const auto& [what, res] : replies) {
        statuses.insert(res.result_int());
        EXPECT_EQ(res[http::field::cache_control], "no-store") << what;
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << what;
        EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << what;
        EXPECT_EQ(res["Content-Security-Policy"],
                  "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                  "frame-ancestors 'none'; base-uri 'none'; form-action 'none'")
            << what;
        // With no such header on any reply, a browser will not let a page from another origin read
        // it.
        for (const auto& field : res) EXPECT_FALSE(std::string(field.name_string()).starts_with("Access-Control-")) << what;
    }
    // Guards the list itself: 404, 405, 429 and 500 each come from a single request above, so a
    // request that stopped reaching its branch would show here even if its headers were right.
    EXPECT_EQ(statuses, (std::set<int>{200, 403, 404, 405, 429, 500}));
}

}  // namespace
}  // namespace velmorra::bridge
