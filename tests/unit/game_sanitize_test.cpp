/*
 * Checks what sanitize makes of a decoded game: a refusal with a given error code, or a snapshot
 * whose JSON is known to the byte. Cases start from the same two-player document, built afresh and
 * altered by a function stored in the case, so no edit carries over to another case. One table
 * lists refusals; the other lists accepted documents, compared as whole strings after
 * encodeSnapshot, which pins field order and number format along with the values. A last test
 * searches the encoded text for names directly.
 */
#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "game/sanitize.hpp"
#include "game/snapshot_json.hpp"
#include "game/status.hpp"

namespace velmorra::game {
namespace {

gamePlayer makePlayer(std::string riotId, std::string name, std::string team) {
    gamePlayer p;
    p.RiotID = std::move(riotId);
    p.Name = std::move(name);
    p.Team = std::move(team);
    p.Champion = "Lux";
    p.Position = "MIDDLE";
    return p;
}

// Two players, the first at this computer; each case changes what it tests.
game baseGame() {
    game g;
    g.Active.emplace();
    // The Riot ID is repeated in the first player, and that match marks the player as self. A case
    // that changes it on one side only breaks the match.
    g.Active->RiotID = "me#EUW";
    g.Active->Name = "me";
    g.Active->Gold = 500;
    g.Players = {makePlayer("me#EUW", "me", "ORDER"), makePlayer("them#EUW", "them", "CHAOS")};
    g.Data = {11, 60.5};
    g.Events.Events = {{"GameStart"}};
    return g;
}

struct failureCase {
    std::string_view name;
    std::function<void(game&)> change;
    std::error_code expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise a
// failure would show the struct's raw bytes.
void PrintTo(const failureCase& c, std::ostream* os) { *os << c.name; }

class sanitizeRefuses : public ::testing::TestWithParam<failureCase> {};

TEST_P(sanitizeRefuses, withTheFirstFailureInOrder) {
    game g = baseGame();
    GetParam().change(g);
    snapshot s;
    // 99 differs from the document's map, 11, so a write to the output before the refusal would
    // show.
    s.Map = 99;
    EXPECT_EQ(sanitize(g, s), GetParam().expected);
    EXPECT_EQ(s.Map, 99) << "a refused document leaves the output alone";
}

// Some cases carry several defects at once; their expected code fixes which check comes first.
const failureCase failures[] = {
    {"gameEnd", [](game& g) { g.Events.Events.push_back({"GameEnd"}); }, errGameEnded},
    {"gameEndBeforeUnusablePlayers",
     [](game& g) {
         // No active player and an empty list would each be refused as errGameDataUnavailable, yet
         // the end of the game has to win over both.
         g.Events.Events.push_back({"GameEnd"});
         g.Active.reset();
         g.Players.clear();
     },
     errGameEnded},
    {"activeAbsent", [](game& g) { g.Active.reset(); }, errGameDataUnavailable},
    {"activeKeyEmpty",
     [](game& g) {
         // With both texts empty there is no key to search by. An empty Riot ID alone is no such
         // failure, as the name then serves as the key.
         g.Active->RiotID.clear();
         g.Active->Name.clear();
     },
     errGameDataUnavailable},
    {"onePlayer", [](game& g) { g.Players.resize(1); }, errGameDataUnavailable},
    {"twentyOnePlayers", [](game& g) { g.Players.resize(21, makePlayer("x", "x", "CHAOS")); },
     errGameDataUnavailable},
    {"playerCountBeforeSearch",
     [](game& g) {
         // The one player left doesn't match either, which alone would give errPlayerUnavailable;
         // the expected code shows that the count is checked before the search.
         g.Players.resize(1);
         g.Players[0].RiotID = "someone else";
     },
     errGameDataUnavailable},
    {"playerMissing", [](game& g) { g.Players[0].RiotID = "other#EUW"; }, errPlayerUnavailable},
    {"playerTwice", [](game& g) { g.Players[1].RiotID = "me#EUW"; }, errPlayerUnavailable},
    {"playerTwiceByName",
     [](game& g) {
         // Without Riot IDs the key is "me", and the copied entry makes two matches. A double
         // match is refused, not settled by taking the first.
         g.Active->RiotID.clear();
         g.Players[0].RiotID.clear();
         g.Players[1] = g.Players[0];
     },
     errPlayerUnavailable},
    // The active side is keyed by name, the list's entries by their Riot ID.
    {"onlyActiveLacksRiotId", [](game& g) { g.Active->RiotID.clear(); }, errPlayerUnavailable},
    {"keyComparedByteForByte", [](game& g) { g.Players[0].RiotID = "ME#EUW"; }, errPlayerUnavailable},
};

// The case name becomes the end of the test's name, so it must be unique in its table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(game, sanitizeRefuses, ::testing::ValuesIn(failures),
                         [](const auto& info) { return std::string(info.param.name); });

struct snapshotCase {
    std::string_view name;
    std::function<void(game&)> change;
    // A view owns no text: it has to point at a literal or at a static string, as the cases that
    // build their text do.
    std::string_view expected;  // the encoded snapshot
};

void PrintTo(const snapshotCase& c, std::ostream* os) { *os << c.name; }

class sanitizeReduces : public ::testing::TestWithParam<snapshotCase> {};

TEST_P(sanitizeReduces, toTheNameFreeSnapshot) {
    game g = baseGame();
    GetParam().change(g);
    snapshot s;
    ASSERT_FALSE(sanitize(g, s));
    EXPECT_EQ(encodeSnapshot(s), GetParam().expected);
}

// Macros, because adjacent literals join at compile time: PLAYERS_PREFIX ME "," THEM "]}" is a
// single literal. ME and THEM describe the players of baseGame unchanged, so a case that alters a
// player's output has to spell that player out.
#define PLAYERS_PREFIX R"({"gameTime":60.5,"map":11,"gold":500,"players":[)"
#define ME R"({"self":true,"team":"ally","champion":"Lux","position":"MIDDLE","items":[]})"
#define THEM R"({"self":false,"team":"enemy","champion":"Lux","position":"MIDDLE","items":[]})"

// Repeats one code point, whatever its length in bytes: 121 times a two-byte character gives 242
// bytes. It serves for positions as well as champions.
std::string champion(std::size_t codePoints, std::string_view each) {
    std::string s;
    for (std::size_t i = 0; i < codePoints; ++i) s += each;
    return s;
}

const snapshotCase reductions[] = {
    {"plain", [](game&) {}, PLAYERS_PREFIX ME "," THEM "]}"},
    {"lowerCaseGameEndIsNoEnd", [](game& g) { g.Events.Events.push_back({"gameend"}); },
     PLAYERS_PREFIX ME "," THEM "]}"},
    {"foundByNameWhenBothLackRiotId",
     [](game& g) {
         // Both sides fall back to the name, so "me" matches "me"; clearing only the active side
         // is a refusal in the table above.
         g.Active->RiotID.clear();
         g.Players[0].RiotID.clear();
     },
     PLAYERS_PREFIX ME "," THEM "]}"},
    {"selfAnywhereInList", [](game& g) { std::swap(g.Players[0], g.Players[1]); }, PLAYERS_PREFIX THEM "," ME "]}"},
    {"twentyPlayers", [](game& g) { g.Players.resize(20, makePlayer("x", "x", "ORDER")); },
     [] {
         static std::string s = [] {
             std::string out = PLAYERS_PREFIX ME "," THEM;
             // Starts at 2 because resize keeps the first two players; the 18 added ones share the
             // team ORDER with self and so come out as allies.
             for (int i = 2; i < 20; ++i)
                 out += R"(,{"self":false,"team":"ally","champion":"Lux","position":"MIDDLE","items":[]})";
             return out + "]}";
         }();
         return std::string_view(s);
     }()},
    {"teamComparedByteForByte", [](game& g) { g.Players[1].Team = "order"; }, PLAYERS_PREFIX ME "," THEM "]}"},
    {"emptyTeamsAreAllies",
     [](game& g) {
         // A team is judged only by equality with self's team, and two empty texts are equal.
         g.Players[0].Team.clear();
         g.Players[1].Team.clear();
     },
     PLAYERS_PREFIX ME R"(,{"self":false,"team":"ally","champion":"Lux","position":"MIDDLE","items":[]}]})"},
    {"negativeGoldIsZero", [](game& g) { g.Active->Gold = -5; },
     R"({"gameTime":60.5,"map":11,"gold":0,"players":[)" ME "," THEM "]}"},
    {"negativeZeroGoldIsZero", [](game& g) { g.Active->Gold = -0.0; },
     R"({"gameTime":60.5,"map":11,"gold":0,"players":[)" ME "," THEM "]}"},
    {"timeAndMapUnchanged",
     [](game& g) {
         // The map comes first, then the time. Neither is clamped, even when the map is negative,
         // and a positive fraction of gold is kept too.
         g.Data = {-3, 1e21};
         g.Active->Gold = 0.25;
     },
     R"({"gameTime":1e+21,"map":-3,"gold":0.25,"players":[)" ME "," THEM "]}"},
    {"rawChampionPreferred",
     [](game& g) {
         // The raw text replaces "Lux" and is passed on whole, prefix included. The emptied
         // position is still written, as an empty string.
         g.Players[1].RawChampion = "game_character_displayname_Lux";
         g.Players[1].Position.clear();
     },
     PLAYERS_PREFIX ME
     R"(,{"self":false,"team":"enemy","champion":"game_character_displayname_Lux","position":"","items":[]}]})"},
    {"textsCutAtCodePoints",
     [](game& g) {
         // The first player is one code point over each limit, 121 against 120 and 31 against 30;
         // the second is exactly at them and stays whole. A limit counted in bytes would cut the
         // first player's texts far shorter.
         g.Players[0].Champion = champion(121, "\xC3\xA9");  // é, two bytes each
         g.Players[0].Position = champion(31, "\xF0\x9F\x98\x80");  // four bytes each
         g.Players[1].Champion = champion(120, "x");
         g.Players[1].Position = champion(30, "y");
     },
     [] {
         static std::string s = std::string(PLAYERS_PREFIX) + R"({"self":true,"team":"ally","champion":")" +
                                champion(120, "\xC3\xA9") + R"(","position":")" + champion(30, "\xF0\x9F\x98\x80") +
                                R"(","items":[]},{"self":false,"team":"enemy","champion":")" + champion(120, "x") +
                                R"(","position":")" + champion(30, "y") + R"(","items":[]}]})";
         return std::string_view(s);
     }()},
    {"itemsFilteredAndLimited",
     [](game& g) {
         // The values are id, slot and count. Slots 6 and -1 fall outside 0 to 5, so those items
         // go; counts are brought into 1 to 10, so 0 and -7 become 1 and 99 becomes 10. Item 7
         // comes after six kept items, in slot 0 that item 1 already has, and is dropped. A
         // negative id such as -2 passes.
         g.Players[0].Items = {{3340, 6, 1}, {1001, -1, 1}, {1, 0, 0}, {-2, 5, 99}, {3, 1, 10},
                               {4, 2, 1},    {5, 3, -7},   {6, 4, 1}, {7, 0, 1}};
     },
     PLAYERS_PREFIX
     R"({"self":true,"team":"ally","champion":"Lux","position":"MIDDLE","items":[)"
     R"({"id":"1","slot":0,"count":1},{"id":"-2","slot":5,"count":10},{"id":"3","slot":1,"count":10},)"
     R"({"id":"4","slot":2,"count":1},{"id":"5","slot":3,"count":1},{"id":"6","slot":4,"count":1}]},)" THEM "]}"},
};

INSTANTIATE_TEST_SUITE_P(game, sanitizeReduces, ::testing::ValuesIn(reductions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(sanitize, leavesNamesBehind) {
    game g = baseGame();
    g.Players[1].Team = "ORDER";
    snapshot s;
    ASSERT_FALSE(sanitize(g, s));
    const std::string encoded = encodeSnapshot(s);
    // The bare name "me" can't be searched for, since it occurs inside "gameTime".
    for (std::string_view name : {"me#EUW", "them", "ORDER", "GameStart"})
        EXPECT_EQ(encoded.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace velmorra::game
