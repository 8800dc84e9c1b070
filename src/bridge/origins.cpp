/*
 * Checks origin and nonce text without changing or resolving it, so a near match is refused, not
 * repaired. The origin check strips the scheme, splits at the first colon and hands the two parts
 * to the host and number checks. Nothing here keeps state between calls.
 */
#include "bridge/origins.hpp"

#include <algorithm>
#include <charconv>

namespace velmorra::bridge {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// A decimal number as browsers write it: no sign, no leading zero, at most max.
bool isPlainNumber(std::string_view s, unsigned max) {
    // Five digits at most keep the value well inside unsigned, so the conversion cannot overflow:
    // 65536 is parsed and then refused by max, 100000 is refused unparsed.
    if (!allDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 5) return false;
    unsigned value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value);
    return value <= max;
}

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; });
}

// Browsers rewrite any host that ends in a number as a dotted IPv4 address (127.1 becomes
// 127.0.0.1), so such a host is exact only when it already is one.
bool isHost(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::string_view labels[4];
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!isLabel(label)) return false;
        // Only four labels are stored but all are counted, so a fifth cannot overrun the array and
        // still fails the count below.
        if (count < 4) labels[count] = label;
        ++count;
        if (dot == std::string_view::npos) {
            // Only the last label decides: 127.1 is numeric and fails with two labels, 1.2.3.com
            // passes as a name, and a last label in 0x form never passes.
            const bool numeric = allDigits(label) || label.starts_with("0x");
            if (!numeric) return true;
            return count == 4 && std::all_of(labels, labels + 4, [](std::string_view l) { return isPlainNumber(l, 255); });
        }
        start = dot + 1;
    }
}

}  // namespace

bool isAllowedOrigin(std::string_view origin) {
    return std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}

bool isExactOrigin(std::string_view text) {
    std::string_view defaultPort;
    if (text.starts_with("http://")) {
        defaultPort = "80";
        text.remove_prefix(7);
    } else if (text.starts_with("https://")) {
        defaultPort = "443";
        text.remove_prefix(8);
    } else {
        return false;
    }
    // An IPv6 literal fails either way, as its bracket is no label character.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return isHost(text);
    const std::string_view port = text.substr(colon + 1);
    return isHost(text.substr(0, colon)) && isPlainNumber(port, 65535) && port != "0" && port != defaultPort;
}

bool matchesNoncePattern(std::string_view nonce) {
    return nonce.size() == 64 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace velmorra::bridge
