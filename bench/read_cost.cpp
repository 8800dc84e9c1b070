// CPU time of one game read over a kept-alive connection, beside the cost of decoding
// and reducing the same document without any transport.
//
// Build against an optimised core library:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORRA_BUILD_TESTS=OFF
//   ninja -C build/bench velmorra_core
//   g++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED bench/read_cost.cpp -Isrc -Iassets
//       -Ibuild/bench/generated build/bench/libvelmorra_core.a -lssl -lcrypto -lz -o build/bench/read_cost
// Run it against the fake game server serving a document of a match in progress:
//   tests/fake_game/make-test-pki.sh build/bench/pki
//   sed 's/"EventName": "GameEnd"/"EventName": "GameMid"/' tests/fixtures/allgamedata-sample.json > build/bench/live.json
//   tests/fake_game/fake_game_server.py --cert build/bench/pki/server.pem --key build/bench/pki/server.key
//       --body build/bench/live.json      # prints "listening PORT control CONTROLPORT"
//   build/bench/read_cost PORT build/bench/pki/ca.pem build/bench/live.json [reads]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "game/client.hpp"
#include "game/decode.hpp"
#include "game/sanitize.hpp"
#include "game/status.hpp"

namespace asio = boost::asio;
using namespace velmorra::game;

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct cpuTime {
    double user = 0;
    double system = 0;
};

cpuTime cpuNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(u.ru_utime), seconds(u.ru_stime)};
}

cpuTime operator-(const cpuTime& a, const cpuTime& b) { return {a.user - b.user, a.system - b.system}; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: read_cost PORT CA_PEM BODY [reads] [reads-only]\n");
        return 2;
    }
    const int reads = argc > 4 ? std::atoi(argv[4]) : 1000;
    // For profiles of the reads alone, without the decoding baseline after them.
    const bool readsOnly = argc > 5 && std::string(argv[5]) == "reads-only";
    const std::string body = readFile(argv[3]);

    asio::io_context io;
    gameClientSettings settings;
    settings.caPem = readFile(argv[2]);
    settings.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::error_code ec;
    auto client = makeGameClient(io.get_executor(), settings, ec);
    if (ec) {
        std::fprintf(stderr, "client: %s\n", ec.message().c_str());
        return 1;
    }

    int failures = 0;
    cpuTime cpu;
    std::chrono::steady_clock::duration wall{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The first read pays for the handshake; only reads on the kept connection count.
            if ((co_await readGame(client)).failure) ++failures;
            const cpuTime cpu0 = cpuNow();
            const auto wall0 = std::chrono::steady_clock::now();
            for (int i = 0; i < reads; ++i) {
                if (const auto r = co_await readGame(client); r.failure) {
                    if (++failures == 1) std::fprintf(stderr, "read failed: %s\n", std::string(category(r.failure)).c_str());
                }
            }
            cpu = cpuNow() - cpu0;
            wall = std::chrono::steady_clock::now() - wall0;
            client.reset();  // its kept connection's timer would hold run() to the last time limit
        },
        asio::detached);
    io.run();

    const double perRead = 1e6 / reads;
    std::printf("document          %zu bytes\n", body.size());
    std::printf("reads             %d (failures %d)\n", reads, failures);
    std::printf("CPU per read      %.1f us: user %.1f, system %.1f (wall %.1f us, the server's turn included)\n",
                (cpu.user + cpu.system) * perRead, cpu.user * perRead, cpu.system * perRead,
                std::chrono::duration<double>(wall).count() * perRead);
    if (!readsOnly) {
        const cpuTime decode0 = cpuNow();
        for (int i = 0; i < reads; ++i) {
            game g;
            snapshot s;
            if (decodeGame(body, g) || sanitize(g, s)) ++failures;
        }
        const cpuTime decode = cpuNow() - decode0;
        std::printf("decode + sanitize %.1f us of it, measured alone\n", (decode.user + decode.system) * perRead);
    }
    return failures == 0 ? 0 : 1;
}
