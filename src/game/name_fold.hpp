#pragma once
#include <string_view>

namespace velmorra::game {

// True when `key` equals `asciiName` under Unicode simple case folding, so "RIOTID"
// and "riotid" both name riotId. `asciiName` must be plain ASCII; `key` is raw
// UTF-8 from the document (bytes that are not UTF-8 never match).
bool foldEquals(std::string_view key, std::string_view asciiName);

}  // namespace velmorra::game
