/*
 * Pins the exact text the JSON writer produces, from single strings and numbers up to sorted maps
 * and streamed documents. The append functions add to a string the caller owns, and the writer is
 * built over such a string too, so a test calls them in order and compares the whole result.
 * Expected values are literal bytes, so any change in escaping, number format, key order or comma
 * placement fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/writer.hpp"

namespace velmorra::json {
namespace {

struct stringCase {
    const char* name;
    // A std::string rather than a C string, because one case holds a NUL byte and passes its
    // length, 3, to keep it.
    std::string in;
    std::string out;
};

TEST(JsonWriter, StringsAreEscapedExactly) {
    // Malformed UTF-8 gives one U+FFFD (EF BF BD) per offending byte, not per sequence: the two
    // bytes E2 82 become two replacements. The boundary rows pair the last rejected form with the
    // first accepted one, such as E0 9F BF against E0 A0 80.
    const stringCase cases[] = {
        {"plain", "abc", R"("abc")"},
        {"html-significant", "<&>", R"("\u003c\u0026\u003e")"},
        {"script end tag", "</script>", R"("\u003c/script\u003e")"},
        {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"slash and DEL unescaped", "/\x7f", "\"/\x7f\""},
        {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"multi-byte kept", "Kai'Sa \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"Kai'Sa \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"lone 0xff", "a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"truncated sequence: one replacement per byte", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong three bytes", "\xE0\x9F\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"first of each length kept", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", "\"\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80\""},
        {"last before the surrogates, first after", "\xED\x9F\xBF\xEE\x80\x80", "\"\xED\x9F\xBF\xEE\x80\x80\""},
        {"U+10FFFF kept", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"stray continuation", "\x80", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendString(out, c.in);
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(JsonWriter, NumbersUseShortestRoundTripForm) {
    // Plain digits run from 1e-6 up to just below 1e21; outside that range the exponent form is
    // used, so 1e20 is written out in full but 1e21 becomes 1e+21.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {5.0, "5"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1234.5678, "1234.5678"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {-1e21, "-1e+21"},
        {-2.5e-7, "-2.5e-7"},
        {1.25e-5, "0.0000125"},
        {1e100, "1e+100"},
        {999999999999999900000.0, "999999999999999900000"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
        {1779.2410888671875, "1779.2410888671875"},
    };
    for (const auto& [v, text] : cases) {
        std::string out;
        appendNumber(out, v);
        EXPECT_EQ(out, text) << "for " << text;
        if (std::isfinite(v)) {
            // Reading back compares values, and -0.0 equals 0.0, so only the text check above
            // notices a lost minus sign.
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << "reads back: " << text;
        }
    }
    std::string ints;
    appendInteger(ints, std::numeric_limits<std::int64_t>::min());
    ints.push_back(' ');
    appendInteger(ints, 1000);
    EXPECT_EQ(ints, "-9223372036854775808 1000");
}

TEST(JsonWriter, MapsAreSortedByByteOrderInBothForms) {
    // Keys go in out of order. Byte order puts "B" (0x42) before "a" (0x61), which a
    // case-insensitive sort would not.
    const map m{{"b", std::int64_t{1}}, {"a", true}, {"B", std::string("x")}, {"c", 0.5}};
    EXPECT_EQ(compact(m), R"({"B":"x","a":true,"b":1,"c":0.5})");
    EXPECT_EQ(indented(m), "{\n  \"B\": \"x\",\n  \"a\": true,\n  \"b\": 1,\n  \"c\": 0.5\n}");
}

TEST(JsonWriter, StreamingWriterPlacesCommasAndEmptyLists) {
    std::string out;
    writer w(out);
    w.beginObject();
    w.key("list");
    w.beginArray();
    w.endArray();
    w.key("nested");
    w.beginArray();
    w.beginObject();
    w.key("x");
    w.integer(1);
    w.endObject();
    w.beginObject();
    w.endObject();
    w.endArray();
    w.key("raw");
    // Raw text is inserted unescaped but still counts as the value of its key, so the next key
    // gets a comma before it.
    w.raw("{\"y\":2}");
    w.key("flag");
    w.boolean(false);
    w.endObject();
    EXPECT_EQ(out, R"({"list":[],"nested":[{"x":1},{}],"raw":{"y":2},"flag":false})");
}

}  // namespace
}  // namespace velmorra::json
