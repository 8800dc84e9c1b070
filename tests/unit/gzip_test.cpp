#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "game/gzip.hpp"

namespace velmorra::game {
namespace {

// windowBits as deflateInit2 takes them: 15 + 16 the gzip wrapper, 15 zlib's, -15 none.
std::string deflated(const std::string& text, int windowBits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzipOf(const std::string& text) { return deflated(text, 15 + 16); }

struct inflated {
    std::error_code failure;
    std::string text;
    bool complete = false;
};

// Feeds `coded` in pieces of `step` bytes, as a body arrives from the network.
inflated inflate(const std::string& coded, std::size_t limit, std::size_t step = 16384) {
    gzipReader reader;
    inflated out;
    for (std::size_t at = 0; at < coded.size() && !out.failure; at += step) {
        out.failure = reader.write(std::string_view(coded).substr(at, step), out.text, limit);
    }
    out.complete = reader.complete();
    return out;
}

TEST(gzipReader, limitCountsInflatedBytes) {
    const std::string atLimit(1'000'000, ' ');
    const inflated ok = inflate(gzipOf(atLimit), 1'000'000);
    EXPECT_FALSE(ok.failure);
    EXPECT_TRUE(ok.complete);
    EXPECT_EQ(ok.text, atLimit);

    // A few kilobytes that would inflate to twenty megabytes stop one byte past the limit.
    const inflated over = inflate(gzipOf(std::string(20'000'000, ' ')), 1'000'000);
    EXPECT_EQ(over.failure, std::errc::message_size);
    EXPECT_EQ(over.text.size(), 1'000'001u);

    // Also where the body ends with that byte.
    EXPECT_EQ(inflate(gzipOf(atLimit + ' '), 1'000'000).failure, std::errc::message_size);

    // A text of exactly the limit whose last byte arrives after it, in whole 16 KiB
    // pieces of output, is no more than the limit.
    const std::string wholePieces(64 * 16384, ' ');
    const std::string coded = gzipOf(wholePieces);
    const inflated late = inflate(coded, wholePieces.size(), coded.size() - 1);
    EXPECT_FALSE(late.failure);
    EXPECT_TRUE(late.complete);
    EXPECT_EQ(late.text.size(), wholePieces.size());
}

TEST(gzipReader, piecesOfAnySizeGiveTheSameText) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "{\"gameTime\":" + std::to_string(i * 7919 % 10007) + "},";
    const std::string coded = gzipOf(text);
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, coded.size()}) {
        const inflated got = inflate(coded, 1'000'000, step);
        EXPECT_FALSE(got.failure) << step;
        EXPECT_TRUE(got.complete) << step;
        EXPECT_EQ(got.text, text) << step;
    }
}

TEST(gzipReader, membersFollowOneAnother) {
    const inflated got = inflate(gzipOf("[1,") + gzipOf("2]"), 100);
    EXPECT_FALSE(got.failure);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.text, "[1,2]");
}

TEST(gzipReader, cutOrForeignInputIsNotADocument) {
    const std::string coded = gzipOf(std::string(1000, 'x'));
    const inflated cut = inflate(coded.substr(0, coded.size() - 4), 100'000);
    EXPECT_FALSE(cut.failure);
    EXPECT_FALSE(cut.complete);

    EXPECT_EQ(inflate("{\"plain\":true}", 100).failure, std::errc::illegal_byte_sequence);
    EXPECT_EQ(inflate(coded + "trailing", 100'000).failure, std::errc::illegal_byte_sequence);
    // Deflate in zlib's wrapper, or in none, is not gzip either.
    for (const int windowBits : {15, -15})
        EXPECT_EQ(inflate(deflated("{}", windowBits), 100).failure, std::errc::illegal_byte_sequence) << windowBits;
}

}  // namespace
}  // namespace velmorra::game
