#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reads JSON text piece by piece for the game decoder. The syntax is strict JSON
// everywhere, in skipped values too. Text is read leniently, so that one damaged
// name cannot blank a whole match: escaped lone surrogates and invalid UTF-8 become U+FFFD.
namespace velmorra::game {

class jsonReader {
public:
    // Open objects and arrays allowed at once, the document's outermost included.
    static constexpr std::size_t maxDepth = 10000;

    explicit jsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The first byte after white space, '\0' at the end of the text (a NUL byte
    // there is a syntax error either way). The byte is not taken.
    char peek() {
        while (p_ != end_ && isSpace(*p_)) ++p_;
        return p_ != end_ ? *p_ : '\0';
    }
    // Takes the byte that peek() returned.
    void take() { ++p_; }
    bool atEnd() { return peek() == '\0' && p_ == end_; }

    // The next token is `word` (true, false or null).
    bool literal(std::string_view word);

    // A string starts at the next byte: its decoded text replaces `out`.
    bool text(std::string& out);
    // A member name starts at the next byte, and its colon follows. `key` is valid
    // until the next call.
    bool key(std::string_view& key);
    // A number starts at the next byte; `token` is its text, checked against the
    // grammar but not converted.
    bool number(std::string_view& token);
    // Any value, which sits inside `depth` open containers, checked and dropped.
    // Nesting costs one bit per level, not a call.
    bool skip(std::size_t depth);

private:
    static bool isSpace(char c) {
        constexpr std::uint64_t space = 1ull << ' ' | 1ull << '\n' | 1ull << '\r' | 1ull << '\t';
        const auto u = static_cast<unsigned char>(c);
        return u <= ' ' && ((space >> u) & 1) != 0;
    }
    bool skipString();
    bool decodeString(std::string& out);

    const char* p_;
    const char* end_;
    std::string keyBuffer_;  // a member name with escapes, decoded
};

}  // namespace velmorra::game
