// Feeds arbitrary bytes through the game read path: decode, reduce, encode. The
// encoded snapshot goes to a web page, so whatever the game sends, it must stay
// well-formed UTF-8 and JSON and keep to the snapshot's limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "game/decode.hpp"
#include "game/sanitize.hpp"
#include "game/snapshot_json.hpp"
#include "game/status.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Written apart from the decoder's own helper so that the two can disagree.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        unsigned lo = 0x80;  // allowed range of the second byte
        unsigned hi = 0xBF;
        if (c < 0x80) {
            n = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        if (s.size() - i < n) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += n;
    }
    return true;
}

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorra::game;
    game g;
    if (decodeGame(std::string_view(reinterpret_cast<const char*>(data), size), g)) return 0;

    // Decoded text is already repaired.
    if (g.Active) check(validUtf8(g.Active->RiotID) && validUtf8(g.Active->Name), "active text");
    for (const gamePlayer& p : g.Players)
        check(validUtf8(p.Champion) && validUtf8(p.RawChampion) && validUtf8(p.Position) && validUtf8(p.Team),
              "player text");

    snapshot s;
    const std::error_code failure = sanitize(g, s);
    if (failure) {
        check(failure == errGameEnded || failure == errPlayerUnavailable || failure == errGameDataUnavailable,
              "only the sentinels");
        return 0;
    }

    check(s.Players.size() >= 2 && s.Players.size() <= 20, "player count");
    check(s.Gold >= 0 && !std::signbit(s.Gold), "gold");
    std::size_t selves = 0;
    for (const player& p : s.Players) {
        selves += p.Self;
        check(p.Team == "ally" || p.Team == "enemy", "team");
        check(codePoints(p.Champion) <= 120 && codePoints(p.Position) <= 30, "text limits");
        check(p.Items.size() <= 6, "item count");
        for (const item& it : p.Items)
            check(it.Slot >= 0 && it.Slot <= 5 && it.Count >= 1 && it.Count <= 10, "item limits");
    }
    check(selves == 1, "one self");

    const std::string encoded = encodeSnapshot(s);
    check(validUtf8(encoded), "encoded UTF-8");
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(encoded, ec);
    check(!ec && v.is_object(), "encoded JSON");
    check(v.as_object().at("players").as_array().size() == s.Players.size(), "players written");
    return 0;
}
