#include "game/json_number.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmorra::game {
namespace {

// Whether a token that a double cannot hold is too large (rather than too small):
// its first significant digit stands at a positive power of ten. Exponents are
// capped, so that no count can overflow.
bool beyondLargest(std::string_view token) {
    std::size_t i = token.front() == '-' ? 1 : 0;
    long long position = 0;  // power of ten just above the first significant digit
    bool found = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (found) ++position;
        else if (token[i] != '0') found = true, position = 1;
    }
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
            if (!found) {
                --position;
                if (token[i] != '0') found = true, ++position;
            }
        }
    }
    if (!found) return false;
    long long exponent = 0;
    if (i < token.size()) {  // e or E
        ++i;
        const bool negative = token[i] == '-';
        if (token[i] == '-' || token[i] == '+') ++i;
        for (; i < token.size(); ++i)
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
        if (negative) exponent = -exponent;
    }
    return position + exponent > 0;
}

}  // namespace

bool integerFromToken(std::string_view token, std::int64_t& out) {
    for (const char c : token)
        if (c == '.' || c == 'e' || c == 'E') return false;
    const char* const last = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), last, out);
    return ec == std::errc{} && ptr == last;
}

bool floatingFromToken(std::string_view token, double& out) {
    const char* const last = token.data() + token.size();
    double value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), last, value);
    if (ec == std::errc::result_out_of_range) {
        if (beyondLargest(token)) return false;
        value = token.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != last || !std::isfinite(value)) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace velmorra::game
