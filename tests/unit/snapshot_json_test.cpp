/*
 * Fixes the JSON form of a game snapshot, both as a whole document and as a value nested in a
 * larger one. Each expected text spells out member order, number format and escaping, so a
 * reordered or renamed member fails the comparison.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "game/snapshot_json.hpp"

namespace velmorra::game {
namespace {

TEST(encodeSnapshot, writesMembersInRecordOrder) {
    struct {
        std::string_view name;
        snapshot value;
        // Values are filled by position, so reordering the fields of the snapshot, player or item
        // types would shift or break these rows. In the last row the byte FF comes out as the
        // three bytes EF BF BD, which need an ordinary literal since a raw one would keep the
        // backslashes.
        std::string_view expected;
    } const cases[] = {
        {"empty", {}, R"({"gameTime":0,"map":0,"gold":0,"players":[]})"},
        {"playerWithoutItems",
         {12.25, 11, 836.0624389648438, {{true, "ally", "Lux", "UTILITY", {}}}},
         R"({"gameTime":12.25,"map":11,"gold":836.0624389648438,"players":[)"
         R"({"self":true,"team":"ally","champion":"Lux","position":"UTILITY","items":[]}]})"},
        {"itemsAndSecondPlayer",
         {1680.267333984375,
          12,
          0,
          {{false, "enemy", "A", "", {{"3157", 0, 1}, {"-7", 5, 10}}}, {true, "ally", "B", "TOP", {{"1", 3, 2}}}}},
         R"({"gameTime":1680.267333984375,"map":12,"gold":0,"players":[)"
         R"({"self":false,"team":"enemy","champion":"A","position":"","items":[)"
         R"({"id":"3157","slot":0,"count":1},{"id":"-7","slot":5,"count":10}]},)"
         R"({"self":true,"team":"ally","champion":"B","position":"TOP","items":[{"id":"1","slot":3,"count":2}]}]})"},
        // Champion texts come from the game: they must not be able to close a script element.
        {"textEscaped",
         {1e-7, -1, 1e21, {{false, "enemy", "</script><b>&\"\xE2\x80\xA8", "\x01\xFF", {}}}},
         R"({"gameTime":1e-7,"map":-1,"gold":1e+21,"players":[)"
         R"({"self":false,"team":"enemy","champion":"\u003c/script\u003e\u003cb\u003e\u0026\"\u2028",)"
         "\"position\":\"\\u0001\xEF\xBF\xBD\",\"items\":[]}]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeSnapshot(c.value), c.expected) << c.name;
}

TEST(writeSnapshot, isOneValueInsideALargerDocument) {
    snapshot s;
    // Only the map is set; the other members must show their defaults, zeros and an empty player
    // list.
    s.Map = 11;
    std::string out;
    json::writer w(out);
    w.beginObject();
    w.key("status");
    w.string("daze");
    w.key("snapshot");
    // Writes through the caller's writer straight after a key, so the snapshot must add exactly
    // one value and leave the outer object open for endObject.
    writeSnapshot(w, s);
    w.endObject();
    EXPECT_EQ(out, R"({"status":"daze","snapshot":{"gameTime":0,"map":11,"gold":0,"players":[]}})");
}

}  // namespace
}  // namespace velmorra::game
