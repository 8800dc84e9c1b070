#include "game/utf8.hpp"

namespace velmorra::game {
namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 when there is none.
std::size_t validSequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

void repairUtf8(std::string& text) {
    std::size_t i = 0;
    std::size_t n = 0;
    // Nearly every text is well-formed: find the first bad byte without copying.
    while (i < text.size() && (n = validSequence(text, i)) != 0) i += n;
    if (i == text.size()) return;

    std::string fixed;
    fixed.reserve(text.size() + 16);
    fixed.append(text, 0, i);
    while (i < text.size()) {
        n = validSequence(text, i);
        if (n == 0) {
            fixed.append(replacementChar);
            ++i;
        } else {
            fixed.append(text, i, n);
            i += n;
        }
    }
    text = std::move(fixed);
}

std::size_t codePointPrefix(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return i;
            ++count;
        }
    }
    return text.size();
}

}  // namespace velmorra::game
