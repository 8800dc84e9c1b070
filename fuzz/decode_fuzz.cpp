// Feeds arbitrary bytes through the game read path: decode, reduce, encode. The
// encoded snapshot goes to a web page, so whatever the game sends, it must stay
// well-formed UTF-8 and JSON and keep to the snapshot's limits. The reader's verdict
// on the syntax is held against Boost.JSON's, where the two read JSON alike.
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
#include "game/json_reader.hpp"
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

// Whether the whole text is one JSON value, as our reader sees it: skipped as a
// member the decoder does not read.
bool readerAccepts(std::string_view s) {
    velmorra::game::jsonReader r(s);
    return r.skip(0) && r.atEnd();
}

bool boostAccepts(std::string_view s) {
    boost::json::parse_options options;
    options.max_depth = velmorra::game::jsonReader::maxDepth;
    options.allow_invalid_utf8 = true;
    boost::json::error_code ec;
    boost::json::parse(s, ec, {}, options);
    return !ec;
}

// Boost.JSON refuses escaped lone surrogates and exponents past 32 bits, which are
// valid JSON.
bool boostRefusesValid(std::string_view s) {
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] | 0x20) == 'd' && s[i + 3] >= '8') return true;
        if ((s[i] | 0x20) == 'e') {
            std::size_t j = i + 1;
            if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
            std::size_t digits = 0;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digits;
            if (digits >= 9) return true;
        }
    }
    return false;
}

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorra::game;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = readerAccepts(bytes);
    if (valid != boostAccepts(bytes)) check(valid && boostRefusesValid(bytes), "syntax verdict as Boost.JSON's");

    game g;
    if (decodeGame(bytes, g)) return 0;
    check(valid, "decoded only valid JSON");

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
