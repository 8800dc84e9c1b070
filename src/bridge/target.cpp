/*
 * Splits a raw request target into authority, path and query, and looks up single query
 * parameters. Splitting comes before percent-decoding, so an encoded delimiter stays data: %3F
 * remains in the path and %26 inside a value. The query is kept raw until a lookup decodes its
 * pairs.
 */
#include "bridge/target.hpp"

#include <cctype>

namespace velmorra::bridge {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both digits must be present: %4 at the end is refused, while %41 gives 4 * 16 + 1 =
            // 65, the letter A.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexValue(s[i + 1]);
            const int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The prefix must be lower case, since only s is folded.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::optional<requestTarget> parseTarget(std::string_view target) {
    if (target.empty()) return std::nullopt;
    requestTarget out;
    if (target.front() != '/' && target != "*") {
        // Absolute form: the authority stands in for the Host header.
        std::size_t schemeEnd = 0;
        if (startsWithNoCase(target, "http://")) schemeEnd = 7;
        else if (startsWithNoCase(target, "https://")) schemeEnd = 8;
        else return std::nullopt;
        const std::size_t pathStart = target.find_first_of("/?", schemeEnd);
        // Without a path pathStart is npos; the difference is still huge, and substr cuts it to
        // the end.
        out.authority = std::string(target.substr(schemeEnd, pathStart - schemeEnd));
        // A query right after the authority leaves a target starting with "?", whose path then
        // comes out empty.
        target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    }
    const std::size_t q = target.find('?');
    auto path = percentDecode(target.substr(0, q), false);
    if (!path) return std::nullopt;
    out.path = std::move(*path);
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    return out;
}

std::string firstQueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A ";" once split pairs too; servers disagree about it, so such pairs count for nothing.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t eq = pair.find('=');
        const auto key = percentDecode(pair.substr(0, eq), true);
        if (!key || *key != name) continue;
        // A name without "=" yields an empty value, which the caller cannot tell from a missing
        // one; a value that fails to decode is skipped, so a later pair of the same name may still
        // answer.
        const auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!value) continue;
        return *value;
    }
    return {};
}

}  // namespace velmorra::bridge
