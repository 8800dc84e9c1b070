#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "game/decode.hpp"
#include "game/sanitize.hpp"
#include "game/snapshot_json.hpp"
#include "game/status.hpp"

namespace velmorra::game {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A document captured from a finished match: its players have no Riot ID, so the
// player is found by summoner name, and its event log ends with GameEnd.
class sampleDocument : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(decodeGame(readFile(VELMORRA_SOURCE_DIR "/tests/fixtures/allgamedata-sample.json"), g));
    }
    game g;
};

TEST_F(sampleDocument, isReportedAsEnded) {
    ASSERT_FALSE(g.Events.Events.empty());
    EXPECT_EQ(g.Events.Events.back().Name, "GameEnd");
    snapshot s;
    EXPECT_EQ(sanitize(g, s), errGameEnded);
}

TEST_F(sampleDocument, reducesToTheExpectedSnapshot) {
    g.Events.Events.pop_back();  // the match as it was one poll before the end
    snapshot s;
    ASSERT_FALSE(sanitize(g, s));
    std::string expected = readFile(VELMORRA_SOURCE_DIR "/tests/fixtures/allgamedata-sample.snapshot.json");
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    const std::string encoded = encodeSnapshot(s);
    EXPECT_EQ(encoded, expected);
    for (const gamePlayer& p : g.Players) EXPECT_EQ(encoded.find(p.Name), std::string::npos) << p.Name;
}

}  // namespace
}  // namespace velmorra::game
