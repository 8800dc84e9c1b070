#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 helpers for text read from the game document.
namespace velmorra::game {

// Replaces every byte that is not part of a well-formed UTF-8 sequence with U+FFFD,
// one replacement per byte. Overlong forms, surrogates and values past U+10FFFF are
// not well-formed.
void repairUtf8(std::string& text);

// Byte length of the first `limit` code points of `text` (all of it when shorter).
// Expects well-formed UTF-8, so the cut never splits a character.
std::size_t codePointPrefix(std::string_view text, std::size_t limit);

}  // namespace velmorra::game
