#pragma once
// What the decode benchmarks share: the sample as it looks during a match, and the
// CPU part of one game read on it.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "game/decode.hpp"
#include "game/sanitize.hpp"
#include "game/snapshot_json.hpp"

namespace velmorra::bench {

// The sample with its closing GameEnd event renamed, so that the reduction runs to
// the end as it does during a match.
inline std::string liveSample() {
    std::ifstream in(VELMORRA_SOURCE_DIR "/tests/fixtures/allgamedata-sample.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string doc = s.str();
    constexpr std::string_view gameEnd = R"("EventName": "GameEnd")";
    const std::size_t at = doc.rfind(gameEnd);
    if (at == std::string::npos) throw std::runtime_error("sample has no GameEnd event");
    doc.replace(at, gameEnd.size(), R"("EventName": "GameMid")");
    return doc;
}

// Decode, reduce and encode, as the helper does for every poll.
inline void readOnce(const std::string& doc) {
    game::game decoded;
    game::snapshot reduced;
    benchmark::DoNotOptimize(game::decodeGame(doc, decoded));
    benchmark::DoNotOptimize(game::sanitize(decoded, reduced));
    std::string encoded = game::encodeSnapshot(reduced);
    benchmark::DoNotOptimize(encoded.data());
}

}  // namespace velmorra::bench
