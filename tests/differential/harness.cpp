// The helper's game read in one process, for the differential test: each framed
// document on standard input is decoded, reduced and encoded as the snapshot
// endpoint does, and the snapshot's JSON text, or the failure's status text, goes
// to standard output in the same framing (a 4-byte big-endian length, then the bytes).
#include <cstdint>
#include <cstdio>
#include <string>

#include "game/decode.hpp"
#include "game/sanitize.hpp"
#include "game/snapshot_json.hpp"
#include "game/status.hpp"

namespace {

using namespace velmorra::game;

bool readExactly(std::string& buf, std::size_t n) {
    buf.resize(n);
    return n == 0 || std::fread(buf.data(), 1, n, stdin) == n;
}

std::string answer(const std::string& doc) {
    game g;
    if (const std::error_code failure = decodeGame(doc, g)) return std::string(category(failure));
    snapshot s;
    if (const std::error_code failure = sanitize(g, s)) return std::string(category(failure));
    return encodeSnapshot(s);
}

}  // namespace

int main() {
    std::string head;
    std::string doc;
    while (readExactly(head, 4)) {
        const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
        if (!readExactly(doc, byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3))) return 1;
        const std::string reply = answer(doc);
        const auto n = static_cast<std::uint32_t>(reply.size());
        const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        std::fwrite(len, 1, 4, stdout);
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        // The driver may wait for this answer before it sends the next document.
        std::fflush(stdout);
    }
    return 0;
}
