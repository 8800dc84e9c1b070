#include "game/name_fold.hpp"

namespace velmorra::game {
namespace {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The only characters outside ASCII whose simple case fold is an ASCII letter.
constexpr std::string_view longS = "\xC5\xBF";        // U+017F folds to s
constexpr std::string_view kelvinSign = "\xE2\x84\xAA";  // U+212A folds to k

}  // namespace

bool foldEquals(std::string_view key, std::string_view asciiName) {
    std::size_t i = 0;
    for (const char want : asciiName) {
        if (i >= key.size()) return false;
        const char lowered = asciiLower(want);
        if (static_cast<unsigned char>(key[i]) < 0x80) {
            if (asciiLower(key[i]) != lowered) return false;
            ++i;
        } else if (lowered == 's' && key.substr(i, longS.size()) == longS) {
            i += longS.size();
        } else if (lowered == 'k' && key.substr(i, kelvinSign.size()) == kelvinSign) {
            i += kelvinSign.size();
        } else {
            return false;
        }
    }
    return i == key.size();
}

}  // namespace velmorra::game
