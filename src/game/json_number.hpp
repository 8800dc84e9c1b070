#pragma once
#include <cstdint>
#include <string_view>

// Converts number tokens that the reader has already checked against the JSON grammar.
namespace velmorra::game {

// Only a plain integer within the signed 64-bit range; "-0" is 0.
bool integerFromToken(std::string_view token, std::int64_t& out);

// The nearest double. Too small for a double reads as zero with the token's sign;
// too large fails.
bool floatingFromToken(std::string_view token, double& out);

}  // namespace velmorra::game
