#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "allocation_failure.hpp"
#include "game/decode.hpp"
#include "game/name_fold.hpp"
#include "game/status.hpp"

namespace velmorra::game {
namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// equal text means equal value, and zero keeps its sign: 25.0 gives 25 and -0.0 gives -0. That
// form fits well within 64 bytes.
std::string num(double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// One line per decoded game, so a table can state the whole expected record:
// A(riotId,name,gold) or A-, P[(riotId,name,champion,raw,team,position,[id/slot/count ...])],
// D(map,time), E[names].
std::string dump(const game& g) {
    std::string s;
    // An absent player and a present but empty one must differ in the text: the first is A-, the
    // second A(,,0).
    if (g.Active) {
        s += "A(" + g.Active->RiotID + "," + g.Active->Name + "," + num(g.Active->Gold) + ")";
    } else {
        s += "A-";
    }
    s += " P[";
    for (const gamePlayer& p : g.Players) {
        s += "(" + p.RiotID + "," + p.Name + "," + p.Champion + "," + p.RawChampion + "," + p.Team + "," + p.Position + ",[";
        // Each item is followed by a space, the last one too, so an expected line has [3157/0/2 ]
        // with a space before the bracket.
        for (const gameItem& it : p.Items)
            s += std::to_string(it.ID) + "/" + std::to_string(it.Slot) + "/" + std::to_string(it.Count) + " ";
        s += "])";
    }
    s += "] D(" + std::to_string(g.Data.Map) + "," + num(g.Data.Time) + ") E[";
    for (const gameEvent& e : g.Events.Events) s += e.Name + ";";
    s += "]";
    return s;
}

constexpr std::string_view emptyGame = "A- P[] D(0,0) E[]";

// The views do not own their text, so rows are built from string literals. The name becomes part
// of a test name, which gtest wants unique within a table and made of letters, digits or
// underscores.
struct decodeCase {
    std::string_view name;
    std::string_view document;
    std::string_view expected;  // dump() of the decoded game
};

void PrintTo(const decodeCase& c, std::ostream* os) { *os << c.name; }

class decodeAccepts : public ::testing::TestWithParam<decodeCase> {};

TEST_P(decodeAccepts, readsTheDocument) {
    const decodeCase& c = GetParam();
    game g;
    ASSERT_FALSE(decodeGame(c.document, g)) << c.document;
    EXPECT_EQ(dump(g), c.expected) << c.document;
}

// Lists merge element by element. In repeatedListShrinksAndMerges the second list has one player,
// so player B goes, while the first keeps team A and gains TOP; its items shrink the same way,
// keep ID 1 and slot 1 and gain the count: 1/1/5. Invalid text is replaced byte by byte, so the
// unfinished E2 80 gives two U+FFFD. Where a letter from a to f follows a \x escape the literal is
// split, since the escape would otherwise take the letter as another hex digit.
const decodeCase accepted[] = {
    {"nullDocument", "null", emptyGame},
    {"emptyObject", "{}", emptyGame},
    {"whiteSpaceAround", " \t\r\n{}\n\t \r", emptyGame},
    {"noKnownMembers", R"({"gameMode":"CLASSIC","players":[1,2],"x":{"y":null}})", emptyGame},
    {"fullRecord",
     R"({"activePlayer":{"riotId":"me#1","summonerName":"me","currentGold":12.5},
         "allPlayers":[{"riotId":"me#1","summonerName":"me","championName":"Lux","rawChampionName":"raw_Lux",
                        "team":"ORDER","position":"UTILITY","items":[{"itemID":3157,"slot":0,"count":2}]}],
         "gameData":{"mapNumber":11,"gameTime":1680.267333984375},
         "events":{"Events":[{"EventName":"GameStart"},{"EventName":"GameEnd"}]}})",
     "A(me#1,me,12.5) P[(me#1,me,Lux,raw_Lux,ORDER,UTILITY,[3157/0/2 ])] D(11,1680.267333984375) "
     "E[GameStart;GameEnd;]"},

    // Member names: case does not matter, Unicode simple folding applies, punctuation does.
    {"nameAllCapitals", R"({"activePlayer":{"RIOTID":"r"}})", "A(r,,0) P[] D(0,0) E[]"},
    {"nameAllLowerCase", R"({"ACTIVEPLAYER":{"riotid":"r"}})", "A(r,,0) P[] D(0,0) E[]"},
    {"nameWithUnderscoreIsAnotherMember", R"({"activePlayer":{"riot_id":"r"}})", "A(,,0) P[] D(0,0) E[]"},
    {"nameWithHyphenIsAnotherMember", R"({"activePlayer":{"riot-Id":"r"}})", "A(,,0) P[] D(0,0) E[]"},
    {"longSFoldsToS", "{\"activePlayer\":{\"\xC5\xBFummonerName\":\"n\"}}", "A(,n,0) P[] D(0,0) E[]"},
    {"dotlessIDoesNotFoldToI", "{\"activePlayer\":{\"r\xC4\xB1otId\":\"r\"}}", "A(,,0) P[] D(0,0) E[]"},
    {"escapedNameMatches", R"({"activePlayer":{"riot\u0049d":"r"}})", "A(r,,0) P[] D(0,0) E[]"},
    {"eventsListNameIgnoresCase", R"({"EVENTS":{"events":[{"eventname":"GameEnd"}]}})", "A- P[] D(0,0) E[GameEnd;]"},

    // Unknown members are skipped whatever they hold, also where a known name sits inside them.
    {"skippedAtEveryDepth",
     R"({"activePlayer":{"abilities":{"riotId":[1,{"a":null,"b":[true,false]}]},"riotId":"r","level":3.5e2},
         "allPlayers":[{"scores":{"kills":1},"team":"ORDER","runes":[[[]]],"items":[{"price":-1.5,"itemID":1}]}],
         "riotId":{"not":"this"}})",
     "A(r,,0) P[(,,,,ORDER,,[1/0/0 ])] D(0,0) E[]"},

    // A repeated member is decoded again over the earlier value.
    {"repeatedTextTakesLater", R"({"activePlayer":{"riotId":"a","RiotId":"b"}})", "A(b,,0) P[] D(0,0) E[]"},
    {"repeatedRecordMerges",
     R"({"gameData":{"mapNumber":11,"gameTime":2},"gameData":{"gameTime":3}})", "A- P[] D(11,3) E[]"},
    {"repeatedActiveMerges", R"({"activePlayer":{"riotId":"a"},"activePlayer":{"summonerName":"n"}})",
     "A(a,n,0) P[] D(0,0) E[]"},
    {"repeatedListShrinksAndMerges",
     R"({"allPlayers":[{"team":"A","items":[{"itemID":1,"slot":1},{"itemID":2}]},{"team":"B"}],
         "allPlayers":[{"position":"TOP","items":[{"count":5}]}]})",
     "A- P[(,,,,A,TOP,[1/1/5 ])] D(0,0) E[]"},
    {"repeatedListGrows",
     R"({"events":{"Events":[{"EventName":"a"}],"Events":[{},{"EventName":"b"}]}})", "A- P[] D(0,0) E[a;b;]"},

    // Null leaves values alone, empties Active and lists.
    {"nullActiveIsAbsent", R"({"activePlayer":{"riotId":"a"},"activePlayer":null})", emptyGame},
    {"nullMembersKeepValues",
     R"({"activePlayer":{"riotId":"a","riotId":null,"currentGold":null},"gameData":{"mapNumber":11},"gameData":null})",
     "A(a,,0) P[] D(11,0) E[]"},
    {"nullListIsEmpty", R"({"allPlayers":[{},{}],"allPlayers":null})", emptyGame},
    {"nullListElementIsEmptyRecord", R"({"allPlayers":[null,{"team":"B"}]})", "A- P[(,,,,,,[])(,,,,B,,[])] D(0,0) E[]"},

    // Numbers.
    {"integerGameTimeIsFloating", R"({"gameData":{"gameTime":5}})", "A- P[] D(0,5) E[]"},
    {"negativeZeroInteger", R"({"gameData":{"mapNumber":-0}})", emptyGame},
    {"largestIntegers",
     R"({"allPlayers":[{"items":[{"itemID":9223372036854775807,"slot":-9223372036854775808}]}]})",
     "A- P[(,,,,,,[9223372036854775807/-9223372036854775808/0 ])] D(0,0) E[]"},
    {"hugeIntegerAsFloating", R"({"gameData":{"gameTime":18446744073709551615}})",
     "A- P[] D(0,18446744073709551616) E[]"},
    {"floatingReadExactly", R"({"gameData":{"gameTime":0.11162465810775757},"activePlayer":{"currentGold":5.409760742964738e+124}})",
     "A(,,5.409760742964738e+124) P[] D(0,0.11162465810775757) E[]"},
    {"floatingExponentForms", R"({"gameData":{"gameTime":2.5E+1},"activePlayer":{"currentGold":-75e-2}})",
     "A(,,-0.75) P[] D(0,25) E[]"},
    {"floatingUnderflowIsZero", R"({"gameData":{"gameTime":1e-400}})", emptyGame},
    {"floatingLargestFinite", R"({"gameData":{"gameTime":1.7976931348623157e308}})",
     "A- P[] D(0,1.7976931348623157e+308) E[]"},
    {"skippedNumbersOfAnyForm", R"({"x":[1e400,-1e400,11.0,18446744073709551616,-0.0,1e99999999999]})", emptyGame},
    {"negativeZeroFloatingKeepsItsSign", R"({"gameData":{"gameTime":-0}})", "A- P[] D(0,-0) E[]"},
    {"exponentsPast32Bits",
     R"({"gameData":{"gameTime":0e99999999999},"activePlayer":{"currentGold":-1e-99999999999}})",
     "A(,,-0) P[] D(0,0) E[]"},
    {"exponentPast64Bits", R"({"activePlayer":{"currentGold":-1e-10000000000000000000}})", "A(,,-0) P[] D(0,0) E[]"},

    // Text.
    {"escapesDecoded", R"({"activePlayer":{"riotId":"\u00e9\"\\\/\n\ud83d\ude00"}})",
     "A(\xC3\xA9\"\\/\n\xF0\x9F\x98\x80,,0) P[] D(0,0) E[]"},
    {"invalidBytesBecomeReplacement", "{\"activePlayer\":{\"riotId\":\"a\xFF" "b\xC0\xAF" "c\xE2\x80\"}}",
     "A(a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD,,0) P[] D(0,0) E[]"},
    {"encodedSurrogateIsInvalid", "{\"activePlayer\":{\"riotId\":\"\xED\xA0\x80\"}}",
     "A(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD,,0) P[] D(0,0) E[]"},
    {"invalidBytesNextToEscape", "{\"activePlayer\":{\"riotId\":\"\xC3\\u00e9\"}}",
     "A(\xEF\xBF\xBD\xC3\xA9,,0) P[] D(0,0) E[]"},
    // Text is searched sixteen bytes at a time where sixteen bytes are left: here the bad
    // byte lies in the same block as the closing quote.
    {"invalidByteJustBeforeTheQuote", "{\"activePlayer\":{\"riotId\":\"a\xFF\"},\"gameData\":{\"mapNumber\":11}}",
     "A(a\xEF\xBF\xBD,,0) P[] D(11,0) E[]"},
    {"invalidByteFarFromTheQuote", "{\"activePlayer\":{\"riotId\":\"\xFF" "abcdefghijklmnopqrstuvwxyz\"}}",
     "A(\xEF\xBF\xBD" "abcdefghijklmnopqrstuvwxyz,,0) P[] D(0,0) E[]"},
    {"invalidBytesInSkippedText", "{\"x\":\"\xFF\",\"\xFE\":1}", emptyGame},
    // A surrogate escape without its partner reads as U+FFFD, and what follows it on its own.
    {"loneSurrogateEscapes", R"({"activePlayer":{"riotId":"A\ud800B|\ud800\u0041|\udc00\udc00|\uD83D\uDE00"}})",
     "A(A\xEF\xBF\xBD" "B|\xEF\xBF\xBD" "A|\xEF\xBF\xBD\xEF\xBF\xBD|\xF0\x9F\x98\x80,,0) P[] D(0,0) E[]"},
    {"loneSurrogateInSkippedTextAndName", R"({"zz":"\udc00","riotId\ud800":1,"activePlayer":{"riotI\u0064":"r"}})",
     "A(r,,0) P[] D(0,0) E[]"},
};

INSTANTIATE_TEST_SUITE_P(game, decodeAccepts, ::testing::ValuesIn(accepted),
                         [](const auto& info) { return std::string(info.param.name); });

class decodeRejects : public ::testing::TestWithParam<decodeCase> {};

// Only the error is checked: what the record holds after a failed decode is left open here.
TEST_P(decodeRejects, failsTheWholeDecode) {
    game g;
    EXPECT_EQ(decodeGame(GetParam().document, g), errGameDataUnavailable) << GetParam().document;
}

// The test does not read expected, so it stays empty. The range rows sit right next to accepted
// ones: 9223372036854775807 is taken and one more is refused; 1.7976931348623157e308 is taken,
// while 1.7976931348623159e308 rounds past the largest double. An integer member is judged by how
// the number is written, not just by its value, so -0 passes and -0.0 fails.
const decodeCase rejected[] = {
    // Not exactly one JSON value.
    {"emptyBuffer", "", ""},
    {"onlyWhiteSpace", " \n ", ""},
    {"unfinished", R"({"gameData":{"mapNumber":11})", ""},
    {"trailingValue", "{} {}", ""},
    {"trailingGarbage", "null x", ""},
    {"trailingComma", R"({"allPlayers":[],})", ""},
    {"comment", "{} // done", ""},
    {"controlCharacterInText", "{\"x\":\"a\nb\"}", ""},
    {"controlCharacterInReadText", "{\"activePlayer\":{\"riotId\":\"ab\n}}", ""},
    // Skipped values are checked as strictly as the ones that are read.
    {"unknownEscapeInSkippedText", R"({"x":"\x41"})", ""},
    {"shortUnicodeEscapeInSkippedText", R"({"x":["\u12"]})", ""},
    {"leadingZeroInSkippedNumber", R"({"x":[01]})", ""},
    {"bareFractionInSkippedNumber", R"({"x":{"y":1.}})", ""},
    {"bareExponentInSkippedNumber", R"({"x":[1e+]})", ""},
    {"missingColonInSkippedObject", R"({"x":{"y" 1}})", ""},
    {"missingNameAfterCommaInSkippedObject", R"({"x":{"y":1,:2}})", ""},
    {"missingColonAfterCommaInSkippedObject", R"({"x":{"y":1,"z"-2}})", ""},
    {"mismatchedBracketInSkippedValue", R"({"x":[{]}})", ""},
    {"arrayClosedByBraceInSkippedValue", R"({"x":[1}})", ""},
    {"objectClosedByBracketInSkippedValue", R"({"x":{"y":1]})", ""},
    {"misspeltLiteralInSkippedValue", R"({"x":[nul]})", ""},

    // Wrong kinds.
    {"rootArray", "[]", ""},
    {"rootNumber", "5", ""},
    {"rootText", "\"game\"", ""},
    {"rootBoolean", "true", ""},
    {"textForInteger", R"({"gameData":{"mapNumber":"11"}})", ""},
    {"textForFloating", R"({"activePlayer":{"currentGold":"5"}})", ""},
    {"numberForText", R"({"activePlayer":{"riotId":5}})", ""},
    {"booleanForText", R"({"activePlayer":{"summonerName":true}})", ""},
    {"objectForText", R"({"allPlayers":[{"team":{}}]})", ""},
    {"arrayForText", R"({"events":{"Events":[{"EventName":[]}]}})", ""},
    {"booleanForInteger", R"({"allPlayers":[{"items":[{"slot":false}]}]})", ""},
    {"arrayForRecord", R"({"gameData":[]})", ""},
    {"textForActive", R"({"activePlayer":"me"})", ""},
    {"objectForList", R"({"allPlayers":{}})", ""},
    {"numberForList", R"({"events":{"Events":1}})", ""},
    {"numberAsListElement", R"({"allPlayers":[1]})", ""},
    {"listOpenedWithBrace", R"({"allPlayers":{]})", ""},
    {"textAsListElement", R"({"allPlayers":[{"items":["x"]}]})", ""},
    {"wrongKindAfterGoodValue", R"({"gameData":{"mapNumber":11,"mapNumber":"11"}})", ""},

    // Integer members take only plain integers within 64 bits.
    {"integerWithFraction", R"({"gameData":{"mapNumber":11.0}})", ""},
    {"integerWithExponent", R"({"gameData":{"mapNumber":1e2}})", ""},
    {"integerWithCapitalExponent", R"({"allPlayers":[{"items":[{"count":1E0}]}]})", ""},
    {"integerNegativeZeroFraction", R"({"allPlayers":[{"items":[{"slot":-0.0}]}]})", ""},
    {"integerAboveRange", R"({"allPlayers":[{"items":[{"itemID":9223372036854775808}]}]})", ""},
    {"integerFarAboveRange", R"({"allPlayers":[{"items":[{"itemID":18446744073709551616}]}]})", ""},
    {"integerBelowRange", R"({"gameData":{"mapNumber":-9223372036854775809}})", ""},

    // Floating members take any number a double can hold.
    {"floatingOverflow", R"({"gameData":{"gameTime":1e400}})", ""},
    {"floatingNegativeOverflow", R"({"activePlayer":{"currentGold":-1e400}})", ""},
    {"floatingJustPastLargest", R"({"gameData":{"gameTime":1.7976931348623159e308}})", ""},
    {"floatingExponentPast32Bits", R"({"gameData":{"gameTime":1e99999999999}})", ""},
    {"floatingExponentPast64Bits", R"({"gameData":{"gameTime":1e10000000000000000000}})", ""},
};

INSTANTIATE_TEST_SUITE_P(game, decodeRejects, ::testing::ValuesIn(rejected),
                         [](const auto& info) { return std::string(info.param.name); });

// The result is valid JSON for a depth of one or more: nested(3) is [[[]]]. The document around it
// adds its own levels to the count.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Up to 10,000 containers may be open at once, the document's own included; past
// that the document fails, however deep, without the reader's memory growing.
TEST(decodeGame, skipsNestingUpToTenThousandLevels) {
    game g;
    // The outer object is one level, so 9999 arrays inside it make exactly 10,000.
    EXPECT_FALSE(decodeGame(R"({"x":)" + nested(9999) + "}", g));
    // Five levels are open before the arrays: the document, the allPlayers list, a player, its
    // items list and an item. 5 + 9995 is again 10,000, so levels that are read and levels that
    // are skipped share one count.
    EXPECT_FALSE(decodeGame(R"({"allPlayers":[{"items":[{"x":)" + nested(9995) + "}]}]}", g));
    EXPECT_EQ(decodeGame(R"({"x":)" + nested(10000) + "}", g), errGameDataUnavailable);
    EXPECT_EQ(decodeGame(R"({"allPlayers":[{"items":[{"x":)" + nested(9996) + "}]}]}", g), errGameDataUnavailable);
    // A hundred times the limit, and never closed. It would be refused as unfinished too; what
    // counts is that the reader comes back with the error at such a depth.
    EXPECT_EQ(decodeGame(std::string(1000000, '['), g), errGameDataUnavailable);
}

// Numbers a double cannot hold, written out at length: too large or too small is
// decided by where the first significant digit lands once the exponent is applied.
TEST(decodeGame, placesLongNumbersByTheirFirstDigit) {
    const std::string zeros(500, '0');
    // In "0.", the zeros and a 1, the first significant digit is in decimal place 501, so the
    // number is 1e-501 and e+100 lifts it to 1e-401, still too small for a double. A 1 followed by
    // the zeros is 1e500, and e-100 leaves 1e400, too large. Neither the digits nor the exponent
    // alone decides: with e+900 the first number overflows instead.
    struct {
        std::string number;
        std::string_view expected;  // dump(), or empty where the decode fails
    } const cases[] = {
        {"0." + zeros + "1e+100", emptyGame},                    // 1e-401
        {"-0." + zeros + "1e100", "A- P[] D(0,-0) E[]"},         // -1e-401
        {"1" + zeros + "e-900", emptyGame},                      // 1e-400
        {"0." + zeros + "1e+900", ""},                           // 1e399
        {"1" + zeros + "e-100", ""},                             // 1e400
        {"0.00" + zeros + "e+900", emptyGame},                   // no significant digit
    };
    for (const auto& c : cases) {
        game g;
        const std::error_code failure = decodeGame(R"({"gameData":{"gameTime":)" + c.number + "}}", g);
        // An empty text can mark failure because dump never returns one: its line starts with A.
        if (c.expected.empty()) {
            EXPECT_EQ(failure, errGameDataUnavailable) << c.number;
        } else {
            EXPECT_FALSE(failure) << c.number;
            EXPECT_EQ(dump(g), c.expected) << c.number;
        }
    }
}

// Text is searched sixteen bytes at a time while sixteen bytes of the document are left,
// then byte by byte. Each text here ends the document: its first sixteen bytes are one
// block, its last four the bytes after it. A raw byte below 0x20 fails the document
// wherever it lies, in text that is read, text that is skipped and a member name; DEL and
// the bytes from 0x80 up are text, invalid UTF-8 read as U+FFFD.
TEST(decodeGame, findsControlBytesAtEveryPlaceOfTheSearch) {
    constexpr std::size_t length = 20;
    const struct {
        std::string_view name, before, after;
        bool read;  // the text becomes riotId; else it is skipped
    } places[] = {
        {"read text", R"({"gameData":{"mapNumber":11},"activePlayer":{"riotId":")", R"("}})", true},
        {"skipped text", R"({"gameData":{"mapNumber":11},"x":")", R"("})", false},
        {"member name", R"({"gameData":{"mapNumber":11},")", R"(":1})", false},
    };
    const struct {
        std::string_view piece, read;  // as written, and as read
    } passing[] = {{"\x7F", "\x7F"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}};
    const auto document = [](const auto& place, std::size_t at, std::string_view piece) {
        const std::string text = std::string(at, 'a') + std::string(piece) + std::string(length - 1 - at, 'a');
        return std::string(place.before) + text + std::string(place.after);
    };
    for (const auto& place : places) {
        for (std::size_t at = 0; at < length; ++at) {
            for (char control = 0; control < 0x20; ++control) {
                game g;
                EXPECT_EQ(decodeGame(document(place, at, std::string_view(&control, 1)), g), errGameDataUnavailable)
                    << place.name << ", byte " << int(control) << " at " << at;
            }
            for (const auto& p : passing) {
                game g;
                const std::string doc = document(place, at, p.piece);
                ASSERT_FALSE(decodeGame(doc, g)) << place.name << ": " << doc;
                const std::string riotId = std::string(at, 'a') + std::string(p.read) + std::string(length - 1 - at, 'a');
                EXPECT_EQ(dump(g), place.read ? "A(" + riotId + ",,0) P[] D(11,0) E[]" : "A- P[] D(11,0) E[]") << doc;
            }
        }
    }
}

// A document is read to its end and no further. Each one here is cut short and lies in
// a heap block of its own size, so that the sanitizer build sees a byte read past it.
TEST(decodeGame, readsNothingPastItsEnd) {
    // The cuts fall inside an escape, after a backslash, in open text, in a number or in a
    // literal. The three text cuts come twice, for a member that is read and for one that is
    // skipped. The 1 with 400 zeros has digits up to the last byte, where looking for an exponent
    // would step outside the block.
    const std::string cuts[] = {
        R"({"activePlayer":{"riotId":"\u004)",
        R"({"activePlayer":{"riotId":"ab\)",
        R"({"activePlayer":{"riotId":"ab)",
        R"({"x":"\u004)",
        R"({"x":"ab\)",
        R"({"x":"ab)",
        R"({"gameData":{"gameTime":1.5e)",
        R"({"gameData":{"gameTime":1)" + std::string(400, '0'),  // too large, and no exponent
        R"({"x":[tru)",
    };
    for (const std::string& cut : cuts) {
        // A std::string keeps a null character after its text, which would hide a read one byte
        // too far. This block holds the text alone, and the view passes its size.
        const auto block = std::make_unique<char[]>(cut.size());
        std::copy(cut.begin(), cut.end(), block.get());
        game g;
        EXPECT_EQ(decodeGame(std::string_view(block.get(), cut.size()), g), errGameDataUnavailable) << cut;
    }
}

// Memory that runs out at any point of a decode fails it: never a game read in part.
TEST(decodeGame, runningOutOfMemoryIsAFailure) {
    // The row must stay in the table under this name, as the result is dereferenced directly. Its
    // document fills every member that dump prints, so the passes below reach text, lists and the
    // optional player.
    const decodeCase& full = *std::find_if(std::begin(accepted), std::end(accepted),
                                           [](const decodeCase& c) { return c.name == "fullRecord"; });
    // Each pass lets one more allocation succeed before the planted failure, so each allocation of
    // the decode gets its turn to fail. If a decode made five, passes 0 to 4 would fail and pass 5
    // would run through and end the loop.
    for (long succeed = 0;; ++succeed) {
        game g;
        testkit::failAllocationAfter(succeed);
        const std::error_code ec = decodeGame(full.document, g);
        // The outcome is taken before the plant is removed, and the plant is removed before the
        // checks, because dump and gtest's messages allocate memory themselves and must not be
        // hit.
        const bool failed = testkit::allocationFailed();
        testkit::failAllocationAfter(-1);
        if (!failed) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(dump(g), full.expected);
            EXPECT_GT(succeed, 0) << "no planted failure ever came: the test program's operator new is not in use";
            break;
        }
        ASSERT_EQ(ec, errGameDataUnavailable) << "failed at allocation " << succeed;
    }
}

TEST(decodeGame, startsFromAnEmptyGame) {
    game g;
    // The document below names neither the player nor the list, so both would survive if
    // decodeGame merged into what it is given. Merging happens between repeated members of one
    // document, not between two calls on one record.
    g.Active.emplace().RiotID = "old";
    g.Players.resize(3);
    ASSERT_FALSE(decodeGame(R"({"gameData":{"mapNumber":12}})", g));
    EXPECT_EQ(dump(g), "A- P[] D(12,0) E[]");
}

TEST(foldEquals, matchesUnderSimpleCaseFolding) {
    struct {
        std::string_view key, name;
        bool equal;
    } const cases[] = {
        {"riotId", "riotId", true},
        {"RIOTID", "riotId", true},
        {"riotid", "riotId", true},
        {"riotI", "riotId", false},
        {"riotIdx", "riotId", false},
        {"riot_Id", "riotId", false},
        {"\xE2\x84\xAAills", "kills", true},   // Kelvin sign
        {"\xE2\x84\xAAills", "Kills", true},
        {"\xE2\x84\xAAills", "sills", false},
        {"\xC5\xBFlot", "slot", true},           // long s
        {"\xC5\xBFlot", "Slot", true},
        {"r\xC4\xB0otId", "riotId", false},      // capital I with dot above
        {"r\xC4\xB1otId", "riotId", false},      // dotless i
        {"\xC5", "slot", false},                 // a cut-off sequence
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(foldEquals(c.key, c.name), c.equal) << c.key << " vs " << c.name;
}

}  // namespace
}  // namespace velmorra::game
