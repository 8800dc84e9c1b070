#pragma once
#include <cstddef>
#include <string_view>

namespace velmorra::json {

inline constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t validUtf8Length(std::string_view s, std::size_t i);

}  // namespace velmorra::json
