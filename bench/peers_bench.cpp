// The helper's whole CPU path for one game document (decode, reduce, encode) beside
// two general JSON parsers reading the same bytes, at the sample's size and at sizes
// up to the largest document the helper accepts. Compare CPU time: the wall time of
// a machine shared with other work says little.
//
//   build/perf/bench/velmorra-peers-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "game/decode.hpp"
#include "game/json_reader.hpp"
#include "game/sanitize.hpp"
#include "sample_read.hpp"

namespace {

using namespace velmorra::game;
using velmorra::bench::liveSample;
using velmorra::bench::readOnce;

constexpr std::size_t largestAccepted = 1'000'000;

// The sample's event objects as written, each with the white space before it.
std::vector<std::string> eventTexts(const std::string& doc, std::size_t& listOpen) {
    listOpen = doc.find('[', doc.find("\"Events\""));
    std::vector<std::string> events;
    std::size_t start = listOpen + 1;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < doc.size(); ++i) {
        const char c = doc[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) break;  // the end of the event list
            if (--depth == 0) {
                events.push_back(doc.substr(start, i + 1 - start));
                start = i + 1;
                if (doc[start] == ',') ++start;
            }
        }
    }
    return events;
}

// A match with a longer history: the sample's events repeated at the head of the
// event list until the document is exactly `size` bytes (the last gap is white space).
std::string longDocument(std::size_t size) {
    std::string doc = liveSample();
    if (size <= doc.size()) return doc;
    std::size_t listOpen = 0;
    const std::vector<std::string> events = eventTexts(doc, listOpen);
    std::string extra;
    for (std::size_t i = 0;; i = (i + 1) % events.size()) {
        if (doc.size() + extra.size() + events[i].size() + 1 > size) break;
        extra += events[i];
        extra += ',';
    }
    extra.append(size - doc.size() - extra.size(), ' ');
    doc.insert(listOpen + 1, extra);
    return doc;
}

std::string documentFor(const benchmark::State& state) {
    return longDocument(static_cast<std::size_t>(state.range(0)));
}

void setBytes(benchmark::State& state, const std::string& doc) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["docBytes"] = static_cast<double>(doc.size());
}

void helperDecodeReduceEncode(benchmark::State& state) {
    const std::string doc = documentFor(state);
    {
        game g;
        snapshot s;
        if (decodeGame(doc, g) || sanitize(g, s)) {
            state.SkipWithError("the document does not reduce to a snapshot");
            return;
        }
    }
    for (auto _ : state) readOnce(doc);
    setBytes(state, doc);
}

void helperDecodeOnly(benchmark::State& state) {
    const std::string doc = documentFor(state);
    for (auto _ : state) {
        game decoded;
        benchmark::DoNotOptimize(decodeGame(doc, decoded));
    }
    setBytes(state, doc);
}

// simdjson as it is meant to be used: one parser kept across documents, input padded once.
void simdjsonDomParse(benchmark::State& state) {
    const std::string doc = documentFor(state);
    const simdjson::padded_string padded(doc);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson refused the document");
            return;
        }
        benchmark::DoNotOptimize(root);
    }
    setBytes(state, doc);
    state.SetLabel(simdjson::get_active_implementation()->name());
}

// The same with simdjson's AVX2 kernel, for PCs without AVX-512 (it picks the best
// kernel the CPU has; the label of the row above names the one it picked here).
void simdjsonDomParseAvx2(benchmark::State& state) {
    const simdjson::implementation* avx2 = simdjson::get_available_implementations()["haswell"];
    if (avx2 == nullptr || !avx2->supported_by_runtime_system()) {
        state.SkipWithError("no AVX2 kernel on this CPU");
        return;
    }
    const simdjson::implementation* best = simdjson::get_active_implementation();
    simdjson::get_active_implementation() = avx2;
    simdjsonDomParse(state);
    simdjson::get_active_implementation() = best;
}

void nlohmannParse(benchmark::State& state) {
    const std::string doc = documentFor(state);
    for (auto _ : state) {
        nlohmann::json parsed = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(parsed);
    }
    setBytes(state, doc);
}

// Our reader alone, skipping the whole document as a member the decoder does not
// read: every byte checked, nothing kept. The floor of the decode.
void readerSkipAll(benchmark::State& state) {
    const std::string doc = documentFor(state);
    for (auto _ : state) {
        jsonReader reader(doc);
        if (!reader.skip(0) || !reader.atEnd()) {
            state.SkipWithError("the reader refused the document");
            return;
        }
    }
    setBytes(state, doc);
}

// 0 stands for the sample as it is (60,604 bytes); the rest grow its event log.
void sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{125'000}, std::int64_t{250'000}, std::int64_t{500'000},
                                 static_cast<std::int64_t>(largestAccepted)})
        b->Arg(n);
}

BENCHMARK(helperDecodeReduceEncode)->Apply(sizes);
BENCHMARK(helperDecodeOnly)->Apply(sizes);
BENCHMARK(readerSkipAll)->Apply(sizes);
BENCHMARK(simdjsonDomParse)->Apply(sizes);
BENCHMARK(simdjsonDomParseAvx2)->Apply(sizes);
BENCHMARK(nlohmannParse)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
