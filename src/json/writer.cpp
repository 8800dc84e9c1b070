/*
 * Produces JSON text by appending to a std::string. The append functions format single values,
 * compact and indented use them to print a flat map, and writer uses them to build nested
 * documents in one pass. The writer keeps a stack with one flag per open container, plus a flag
 * for a key still waiting for its value; together they decide where commas go. It does not check
 * the calls, so keys, values and begin/end pairs must come in a valid order.
 */
#include "json/writer.hpp"

#include "json/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmorra::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

// Accepts any bytes: each one that starts no well-formed sequence becomes one U+FFFD, so the
// result is valid UTF-8 even when `s` is not.
void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = validUtf8Length(s, i);
            if (n == 0) {
                out.append(replacementChar);
                ++i;
                continue;
            }
            // U+2028 and U+2029 end a line in older JavaScript string literals.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                // The two characters end in A8 and A9, which the mask 0xFE folds into one test;
                // the last byte then picks the escape.
                out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            } else {
                out.append(s.substr(i, n));
            }
            i += n;
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        // Escaped so that the text can sit inside an HTML <script> unharmed.
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
            if (c < 0x20) {
                out.append("\\u00");
                out.push_back(hexDigits[c >> 4]);
                out.push_back(hexDigits[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        // JSON has no spelling for these; decoded documents never hold them.
        out.append("null");
        return;
    }
    // Zero is handled here because it would otherwise fall below 1e-6 and print in exponent form.
    if (v == 0) {
        out.append(std::signbit(v) ? "-0" : "0");
        return;
    }
    // Shortest round-trip digits, then laid out in plain or exponent form ourselves.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, ePos))
        if (ch != '.') digits.push_back(ch);
    int exponent = 0;
    // from_chars rejects a leading plus sign, so it is stepped over; a minus sign is left for it
    // to read.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+'), sci.data() + sci.size(), exponent);

    if (negative) out.push_back('-');
    const double magnitude = std::fabs(v);
    // 1e21 prints as 1e+21, while 1e20 is written out with all its zeros.
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        out.append(std::to_string(std::abs(exponent)));
        return;
    }
    // For 12.5 the digits are 125 and the exponent is 1, so the point goes after two digits. 0.05
    // has exponent -2, so pointAt is -1 and one zero precedes the 5. 1500 has digits 15 and
    // pointAt 4, so two zeros are added.
    const int pointAt = exponent + 1;  // digits before the decimal point
    if (pointAt <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-pointAt), '0');
        out.append(digits);
    } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
        out.append(digits);
        out.append(static_cast<std::size_t>(pointAt) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(pointAt));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(pointAt));
    }
}

void appendInteger(std::string& out, std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void appendScalar(std::string& out, const scalar& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) appendString(out, x);
            else if constexpr (std::is_same_v<T, std::int64_t>) appendInteger(out, x);
            else if constexpr (std::is_same_v<T, double>) appendNumber(out, x);
            else out.append(x ? "true" : "false");
        },
        v);
}

std::string compact(const map& m) {
    std::string out = "{";
    for (const auto& [k, v] : m) {
        if (out.size() > 1) out.push_back(',');
        appendString(out, k);
        out.push_back(':');
        appendScalar(out, v);
    }
    out.push_back('}');
    return out;
}

std::string indented(const map& m) {
    if (m.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out.append(",\n");
        first = false;
        out.append("  ");
        appendString(out, k);
        out.append(": ");
        appendScalar(out, v);
    }
    out.append("\n}");
    return out;
}

// Runs before every key and value. A value that follows its key needs no comma, as the key has
// already dealt with it. Otherwise the first entry of a container only clears the container's
// flag, and later entries write a comma. With no container open, nothing is added.
void writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

void writer::beginObject() {
    beforeValue();
    out_.push_back('{');
    // Pushed after beforeValue, so that any comma is decided by the parent's flag and not by the
    // new container's.
    first_.push_back(true);
}

void writer::endObject() {
    out_.push_back('}');
    first_.pop_back();
}

void writer::beginArray() {
    beforeValue();
    out_.push_back('[');
    first_.push_back(true);
}

void writer::endArray() {
    out_.push_back(']');
    first_.pop_back();
}

void writer::key(std::string_view k) {
    beforeValue();
    appendString(out_, k);
    out_.push_back(':');
    afterKey_ = true;
}

void writer::string(std::string_view s) {
    beforeValue();
    appendString(out_, s);
}

void writer::integer(std::int64_t v) {
    beforeValue();
    appendInteger(out_, v);
}

void writer::number(double v) {
    beforeValue();
    appendNumber(out_, v);
}

void writer::boolean(bool v) {
    beforeValue();
    out_.append(v ? "true" : "false");
}

// `encoded` is copied unchecked and unescaped, so it must already be one complete JSON value.
void writer::raw(std::string_view encoded) {
    beforeValue();
    out_.append(encoded);
}

}  // namespace velmorra::json
