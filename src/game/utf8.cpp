#include "game/utf8.hpp"

#include "json/utf8.hpp"

namespace velmorra::game {
using json::replacementChar;
using json::validUtf8Length;

void repairUtf8(std::string& text) {
    std::size_t i = 0;
    std::size_t n = 0;
    // Nearly every text is well-formed: find the first bad byte without copying.
    while (i < text.size() && (n = validUtf8Length(text, i)) != 0) i += n;
    if (i == text.size()) return;

    std::string fixed;
    fixed.reserve(text.size() + 16);
    fixed.append(text, 0, i);
    while (i < text.size()) {
        n = validUtf8Length(text, i);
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
