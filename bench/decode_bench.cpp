// The game read runs once a second for every paired window during a match; this
// times its CPU part on a real document (the network exchange is not included).
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "game/decode.hpp"
#include "game/sanitize.hpp"
#include "sample_read.hpp"

namespace {

using namespace velmorra::game;
using velmorra::bench::liveSample;
using velmorra::bench::readOnce;

void decodeSanitizeEncode(benchmark::State& state) {
    const std::string doc = liveSample();
    game g;
    if (decodeGame(doc, g)) {
        state.SkipWithError("the sample does not decode");
        return;
    }
    snapshot s;
    if (sanitize(g, s)) {
        state.SkipWithError("the sample does not reduce");
        return;
    }
    for (auto _ : state) readOnce(doc);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(decodeSanitizeEncode);

void decodeOnly(benchmark::State& state) {
    const std::string doc = liveSample();
    for (auto _ : state) {
        game decoded;
        benchmark::DoNotOptimize(decodeGame(doc, decoded));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(decodeOnly);

// A page polls once a second, so every read meets caches that served other work in
// between. These two run the same work with a 50 ms sleep before each iteration (not
// timed): the decoder, which reads its document and its tables from memory again, and
// a loop that touches no memory, which shows whether the processor itself slowed down.
constexpr auto idleGap = std::chrono::milliseconds(50);

void decodeSanitizeEncodeAfterIdle(benchmark::State& state) {
    const std::string doc = liveSample();
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(idleGap);
        state.ResumeTiming();
        readOnce(doc);
    }
}

std::uint64_t registerOnlyWork(std::uint64_t x) {
    for (int i = 0; i < 200000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

void registerOnlyLoop(benchmark::State& state) {
    std::uint64_t x = 1;
    for (auto _ : state) benchmark::DoNotOptimize(x = registerOnlyWork(x));
}

void registerOnlyLoopAfterIdle(benchmark::State& state) {
    std::uint64_t x = 1;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(idleGap);
        state.ResumeTiming();
        benchmark::DoNotOptimize(x = registerOnlyWork(x));
    }
}

BENCHMARK(decodeSanitizeEncodeAfterIdle)->Iterations(100);
BENCHMARK(registerOnlyLoop);
BENCHMARK(registerOnlyLoopAfterIdle)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
