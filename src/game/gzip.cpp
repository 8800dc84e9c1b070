#include "game/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace velmorra::game {

namespace {
// windowBits 15 plus 16: the gzip wrapper only, never raw or zlib-wrapped deflate.
constexpr int gzipOnly = 15 + 16;
}  // namespace

gzipReader::gzipReader() : z_(std::make_unique<z_stream_s>()) { ready_ = inflateInit2(z_.get(), gzipOnly) == Z_OK; }

gzipReader::~gzipReader() {
    if (ready_) inflateEnd(z_.get());
}

std::error_code gzipReader::write(std::string_view in, std::string& out, std::size_t limit) {
    if (!ready_) return std::make_error_code(std::errc::not_enough_memory);
    z_stream_s& z = *z_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> piece;
    for (;;) {
        if (ended_) {
            if (z.avail_in == 0) return {};
            // A gzip file may hold several members one after another.
            inflateReset(&z);
            ended_ = false;
        }
        if (out.size() > limit) return std::make_error_code(std::errc::message_size);
        // Room for one byte past the limit at most: enough to see it passed.
        const std::size_t room = std::min(piece.size(), limit + 1 - out.size());
        z.next_out = reinterpret_cast<Bytef*>(piece.data());
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.append(piece.data(), room - z.avail_out);
        if (out.size() > limit) return std::make_error_code(std::errc::message_size);
        if (rc == Z_STREAM_END) {
            ended_ = true;
            continue;
        }
        if (rc == Z_BUF_ERROR) return {};  // nothing more to do until more input arrives
        if (rc != Z_OK) return std::make_error_code(std::errc::illegal_byte_sequence);
        if (z.avail_in == 0 && z.avail_out != 0) return {};
    }
}

}  // namespace velmorra::game
