/*
 * Reads JSON tokens straight from the caller's bytes, with p_ as the one cursor that every method
 * moves forward towards end_. The string, literal and number methods expect p_ to stand on the
 * token's first byte, which callers arrange by calling peek() first. Wanted strings are decoded
 * and repaired into a std::string, while skip() passes over unwanted values, checking their
 * grammar and storing nothing. A false return is final: the cursor is not put back, so the caller
 * has to give up the document.
 */
#include "game/json_reader.hpp"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "game/utf8.hpp"

namespace velmorra::game {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p (which has at least four bytes), or -1.
long hex4(const char* p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hexValue(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The first quote, backslash or control byte in [p, end), or end. With `high`, also
// whether a byte from 0x80 up lies before it: the text may then need repair.
template <bool trackHigh> [[gnu::always_inline]] inline const char* stringStop(const char* p, const char* end, bool* high) {
#if defined(__SSE2__)
    // The vector loop runs only while 16 bytes remain, so a load never crosses end; the byte loop
    // below handles the tail, or the whole range without SSE2.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // SSE2 has no unsigned less-than: max(x, 0x1F) equals 0x1F just for bytes 0x00 to 0x1F. A
        // signed compare would take bytes from 0x80 up for control bytes.
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                          _mm_cmpeq_epi8(_mm_max_epu8(x, lastControl), lastControl));
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if constexpr (trackHigh) {
            const auto highs = static_cast<unsigned>(_mm_movemask_epi8(x));
            if (stops != 0) {
                // The mask keeps only bytes before the stop: at = 3 gives binary 111. High bytes
                // after a closing quote belong to later text and must not trigger a repair of this
                // one.
                const int at = std::countr_zero(stops);
                *high |= (highs & ((1u << at) - 1)) != 0;
                return p + at;
            }
            *high |= highs != 0;
        } else if (stops != 0) {
            return p + std::countr_zero(stops);
        }
        p += 16;
    }
#endif
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        if constexpr (trackHigh) *high |= c >= 0x80;
    }
    return end;
}

// Expects a code point that is no surrogate, which decodeString ensures by replacing lone ones
// first. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u < 0xDC00; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

// Compares a prefix only: of "nullx" it takes "null" and leaves the "x" for the caller to reject
// as neither comma nor closing bracket. The length test comes first so that the view cannot reach
// past end_.
bool jsonReader::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

bool jsonReader::text(std::string& out) {
    return decodeString(out);
}

// Reads a member name and its colon. The view points into the document, or into keyBuffer_ if the
// name has escapes; the next such name overwrites that buffer, so match a key before reading
// further.
bool jsonReader::key(std::string_view& key) {
    const char* const start = p_ + 1;
    const char* stop = stringStop<false>(start, end_, nullptr);
    if (stop != end_ && *stop == '"') {
        // No escapes: the name is matched as it stands. Invalid bytes never match a
        // member name, as the U+FFFD they would become would not either.
        key = std::string_view(start, static_cast<std::size_t>(stop - start));
        p_ = stop + 1;
    } else {
        if (!decodeString(keyBuffer_)) return false;
        key = keyBuffer_;
    }
    if (peek() != ':') return false;
    take();
    return true;
}

// Copies plain runs whole and handles one escape between runs. `high` gathers over all runs, so
// pure ASCII text and text whose non-ASCII characters come only from escapes skip the repair. On
// failure `out` holds the part read so far.
bool jsonReader::decodeString(std::string& out) {
    out.clear();
    bool high = false;
    const char* p = p_ + 1;
    for (;;) {
        const char* const stop = stringStop<true>(p, end_, &high);
        out.append(p, stop);
        if (stop == end_ || *stop != '\\') {
            if (stop == end_ || *stop != '"') return false;  // unterminated, or a control byte
            p_ = stop + 1;
            break;
        }
        p = stop + 1;
        if (p == end_) return false;
        switch (*p++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            if (end_ - p < 4) return false;
            long u = hex4(p);
            if (u < 0) return false;
            p += 4;
            // Six bytes are the whole second escape: backslash, u and four digits. If it is no low
            // surrogate, p stays before it and the next round reads it as an escape of its own,
            // failing there if its digits are bad.
            if (isHighSurrogate(u) && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                const long low = hex4(p + 2);
                if (isLowSurrogate(low)) {
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            // A surrogate without its partner; what follows it is read on its own.
            if (isHighSurrogate(u) || isLowSurrogate(u)) u = 0xFFFD;
            appendUtf8(out, static_cast<unsigned long>(u));
            break;
        }
        default: return false;
        }
    }
    // Escapes give whole characters, so repairing after them is the same as before.
    if (high) repairUtf8(out);
    return true;
}

// Checks the grammar only and converts nothing. The token ends at the first byte that cannot
// continue it, so "01" yields "0" and the "1" then fails in the caller. A point or exponent
// without a digit after it fails here.
bool jsonReader::number(std::string_view& token) {
    const char* p = p_;
    if (p != end_ && *p == '-') ++p;
    if (p == end_) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (++p != end_ && isDigit(*p)) {}
    } else {
        return false;
    }
    if (p != end_ && *p == '.') {
        if (++p == end_ || !isDigit(*p)) return false;
        while (++p != end_ && isDigit(*p)) {}
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
        if (++p != end_ && (*p == '+' || *p == '-')) ++p;
        if (p == end_ || !isDigit(*p)) return false;
        while (++p != end_ && isDigit(*p)) {}
    }
    token = std::string_view(p_, static_cast<std::size_t>(p - p_));
    p_ = p;
    return true;
}

// Accepts the same escapes as decodeString but writes nothing, so neither unpaired surrogates nor
// invalid UTF-8 matter here.
bool jsonReader::skipString() {
    const char* p = p_ + 1;
    for (;;) {
        p = stringStop<false>(p, end_, nullptr);
        if (p == end_) return false;
        if (*p == '"') break;
        if (*p != '\\') return false;
        if (++p == end_) return false;
        switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++p; break;
        case 'u':
            // p stands on the "u", hence five bytes: the letter and its four digits.
            if (end_ - p < 5 || hex4(p + 1) < 0) return false;
            p += 5;
            break;
        default: return false;
        }
    }
    p_ = p + 1;
    return true;
}

// Walks a value of any kind without recursion, so deep nesting uses no call stack. `depth` counts
// the containers already open around it, and together with `open` it may not pass maxDepth: at
// depth maxDepth - 1 one more level fits and a second fails.
bool jsonReader::skip(std::size_t depth) {
    // One bit per container opened inside the value: set for an object.
    constexpr std::size_t words = maxDepth / 64 + 1;
    std::uint64_t isObject[words];
    std::size_t open = 0;
    const auto inObject = [&] { return (isObject[(open - 1) / 64] >> ((open - 1) % 64)) & 1; };
    const auto push = [&](bool object) {
        if (depth + open >= maxDepth) return false;
        const std::uint64_t bit = std::uint64_t{1} << (open % 64);
        std::uint64_t& word = isObject[open / 64];
        // The bit is cleared as well as set, because the array starts uninitialised and a closed
        // sibling may have left its own bit at this level.
        word = object ? (word | bit) : (word & ~bit);
        ++open;
        return true;
    };

    for (;;) {
        // A value starts here.
        switch (peek()) {
        case '{':
            if (!push(true)) return false;
            take();
            if (peek() == '}') {
                take();
                --open;
                break;
            }
            // The first name and colon are consumed here, so that the loop's next round again
            // starts at a value.
            if (peek() != '"' || !skipString() || peek() != ':') return false;
            take();
            continue;
        case '[':
            if (!push(false)) return false;
            take();
            if (peek() == ']') {
                take();
                --open;
                break;
            }
            continue;
        case '"':
            if (!skipString()) return false;
            break;
        case 't':
            if (!literal("true")) return false;
            break;
        case 'f':
            if (!literal("false")) return false;
            break;
        case 'n':
            if (!literal("null")) return false;
            break;
        default: {
            // The token is dropped unconverted, so a number too large for a double, such as 1e999,
            // passes in a skipped member though floatingFromToken would refuse it.
            std::string_view token;
            if (!number(token)) return false;
        }
        }
        // A value ended: close what ends with it, then find the next one.
        for (;;) {
            // Returns before looking further: a comma or bracket after the outermost value belongs
            // to the caller.
            if (open == 0) return true;
            const char c = peek();
            if (c == ',') {
                take();
                if (inObject()) {
                    // Requiring a quote after the comma rejects {"a":1,}. For an array the outer
                    // loop does it: in [1,] the "]" is tried as a number and fails.
                    if (peek() != '"' || !skipString() || peek() != ':') return false;
                    take();
                }
                break;
            }
            if (c != (inObject() ? '}' : ']')) return false;
            take();
            --open;
        }
    }
}

}  // namespace velmorra::game
