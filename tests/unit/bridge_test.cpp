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
const std::string pairTarget = "/connect?origin=https%3A%2F%2Fvelmorra.gg&nonce=" + nonce;

using headerList = std::vector<std::pair<std::string, std::string>>;

request get(const std::string& target, const headerList& headers = {}) {
    request req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:43829");
    for (const auto& [k, v] : headers) req.set(k, v);
    return req;
}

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
    sessionTable table;
    std::mutex sessionMutex;
    sessionClock::time_point now = sessionClock::time_point{} + 1000h;
    int reads = 0;
    std::error_code nextFailure;
    std::chrono::milliseconds readDelay{0};
    bool randomWorks = true;
    int draws = 0;
    handler onRequest;

    bridgeFixture() {
        onRequest = bridge(table, sessionMutex, [this]() { return read(); },
                           bridgeOptions{.now = [this] { return now; },
                                         .random = [this](std::span<unsigned char> b) {
                                             // Distinct bytes per draw, so every token differs.
                                             ++draws;
                                             for (std::size_t i = 0; i < b.size(); ++i)
                                                 b[i] = static_cast<unsigned char>(draws * 37 + i);
                                             return randomWorks;
                                         }});
    }

    asio::awaitable<game::snapshotResult> read() {
        ++reads;
        // The game read must run without the session lock held.
        EXPECT_TRUE(sessionMutex.try_lock());
        sessionMutex.unlock();
        if (readDelay.count()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, readDelay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (nextFailure) co_return game::snapshotResult{{}, nextFailure};
        co_return game::snapshotResult{sampleSnapshot(), {}};
    }

    response call(request req) {
        response out;
        asio::co_spawn(io, onRequest(req), [&](std::exception_ptr e, response r) {
            ASSERT_FALSE(e);
            out = std::move(r);
        });
        io.run();
        io.restart();
        return out;
    }

    std::string pair() {
        const response res = call(get(pairTarget));
        EXPECT_EQ(res.result_int(), 200) << res.body();
        std::smatch m;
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
    EXPECT_EQ(std::distance(std::sregex_iterator(body.begin(), body.end(), config), std::sregex_iterator()), 1);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->second.status, "not-checked");
    EXPECT_EQ(table.begin()->second.seen, now);
}

TEST_F(bridgeFixture, PairingRefusesBadOriginNonceOrNonNavigation) {
    const std::string good = "origin=https%3A%2F%2Fvelmorra.gg&nonce=" + nonce;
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
    EXPECT_TRUE(table.empty());

    // The other two origins, the first of repeated parameters, and a real pop-up navigation pair.
    for (const std::string& target :
         {"/connect?origin=https%3A%2F%2Fwww.velmorra.gg&nonce=" + nonce,
          "/connect?origin=https://preview.velmorra.gg&nonce=" + nonce + "&nonce=bad",
          "/connect?" + good}) {
        EXPECT_EQ(call(get(target, {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Mode", "navigate"}})).result_int(), 200)
            << target;
    }
    EXPECT_EQ(table.size(), 3u);
}

TEST_F(bridgeFixture, RandomSourceFailureRefusesPairing) {
    randomWorks = false;
    const response res = call(get(pairTarget));
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), "Pairing unavailable\n");
    EXPECT_TRUE(table.empty());
}

TEST_F(bridgeFixture, TwentySessionsThenRoomOnlyAfterFourIdleHours) {
    const std::string first = pair();
    now += 1h;
    std::vector<std::string> tokens{first};
    for (int i = 1; i < 20; ++i) tokens.push_back(pair());
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 20u) << "same nonce, new tokens";

    const response full = call(get(pairTarget));
    EXPECT_EQ(full.result_int(), 429);
    EXPECT_EQ(full.body(), "Too many connections\n");

    now += 3h;  // the first session is now exactly four hours old: not yet expired
    EXPECT_EQ(call(get(pairTarget)).result_int(), 429);
    now += 1ms;
    pair();
    EXPECT_EQ(table.count(first), 0u);
    EXPECT_EQ(table.size(), 20u);
}

TEST_F(bridgeFixture, UseKeepsATokenAliveAndExpiryRefusesIt) {
    const std::string token = pair();
    for (int i = 0; i < 5; ++i) {
        now += 3h;
        EXPECT_EQ(call(get("/diagnostics", {{"X-Velmorra-Token", token}})).result_int(), 200) << i;
    }
    now += 4h + 1s;
    const response res = call(get("/diagnostics", {{"X-Velmorra-Token", token}}));
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(res.body(), "Pair from Velmorra first\n");
    EXPECT_TRUE(table.empty());
}

TEST_F(bridgeFixture, SnapshotWithoutValidTokenNeverReadsTheGame) {
    pair();
    for (const auto& req : {get("/snapshot"), get("/snapshot", {{"X-Velmorra-Token", ""}}),
                            get("/snapshot", {{"X-Velmorra-Token", std::string(64, '0')}})}) {
        const response res = call(req);
        EXPECT_EQ(res.result_int(), 403);
        EXPECT_EQ(res.body(), "Pair from Velmorra first\n");
    }
    EXPECT_EQ(reads, 0);
}

TEST_F(bridgeFixture, SnapshotRepliesAndSessionStatus) {
    const std::string token = pair();
    const auto diagnosticStatus = [&] {
        const response res = call(get("/diagnostics", {{"X-Velmorra-Token", token}}));
        EXPECT_EQ(res[http::field::content_type], "application/json");
        const auto at = res.body().find("\"gameStatus\":\"");
        return res.body().substr(at + 14, res.body().find('"', at + 14) - at - 14);
    };
    EXPECT_EQ(diagnosticStatus(), "not-checked");

    const response ok = call(get("/snapshot", {{"X-Velmorra-Token", token}}));
    EXPECT_EQ(ok.result_int(), 200);
    EXPECT_EQ(ok[http::field::content_type], "application/json");
    EXPECT_EQ(ok.body(),
              "{\"data\":{\"gameTime\":12.5,\"map\":11,\"gold\":500,\"players\":[{\"self\":true,\"team\":\"ally\","
              "\"champion\":\"Ahri\",\"position\":\"MIDDLE\",\"items\":[{\"id\":\"1056\",\"slot\":0,\"count\":1}]}]},"
              "\"status\":\"daze\"}\n");
    EXPECT_EQ(diagnosticStatus(), "daze");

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
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "{\"status\":\"" + expected.first + "\"}\n");
        EXPECT_EQ(diagnosticStatus(), expected.second);
    }
}

TEST_F(bridgeFixture, SlowGameReadHoldsUpNeitherPairingNorOtherPages) {
    const std::string slowPage = pair();
    const std::string otherPage = pair();
    readDelay = 300ms;
    std::vector<std::string> finished;
    std::list<request> requests;  // the handler borrows each request until it answers
    const auto run = [&](std::string name, request req) {
        asio::co_spawn(io, onRequest(requests.emplace_back(std::move(req))),
                       [&finished, name](std::exception_ptr, response) { finished.push_back(name); });
    };
    run("slow snapshot", get("/snapshot", {{"X-Velmorra-Token", slowPage}}));
    run("pairing", get(pairTarget));
    run("other diagnostics", get("/diagnostics", {{"X-Velmorra-Token", otherPage}}));
    io.run();
    io.restart();
    EXPECT_EQ(finished, (std::vector<std::string>{"pairing", "other diagnostics", "slow snapshot"}));
}

TEST_F(bridgeFixture, SessionSweptDuringReadIsNotRecreated) {
    const std::string token = pair();
    readDelay = 50ms;
    response res;
    const request req = get("/snapshot", {{"X-Velmorra-Token", token}});
    asio::co_spawn(io, onRequest(req),
                   [&](std::exception_ptr, response r) { res = std::move(r); });
    io.run_one();  // the read has started
    {
        std::lock_guard lock(sessionMutex);
        table.clear();
    }
    io.run();
    io.restart();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace velmorra::bridge
