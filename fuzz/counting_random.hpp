#pragma once
// A random source for the fuzz targets that counts instead: draw k fills byte i with
// k * 37 + i, so that a target can name every token the helper hands out.
#include <cstddef>
#include <span>
#include <string>

namespace velmorra::fuzzing {

inline void fillCounted(std::span<unsigned char> bytes, int draw) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(draw * 37 + i);
}

// The token of draw k as the helper writes it: 32 bytes in lower-case hex.
inline std::string drawnToken(int draw) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[32];
    fillCounted(bytes, draw);
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace velmorra::fuzzing
