#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

struct z_stream_s;

namespace velmorra::game {

// Inflates a gzip-coded body piece by piece as it arrives, so that a small body
// meant to expand without bound is stopped one byte past the caller's limit.
class gzipReader {
public:
    gzipReader();
    ~gzipReader();
    gzipReader(const gzipReader&) = delete;
    gzipReader& operator=(const gzipReader&) = delete;

    // Appends what `in` inflates to onto `out`. Fails with std::errc::message_size
    // once `out` would hold more than `limit` bytes, and with
    // std::errc::illegal_byte_sequence on input that is not gzip.
    std::error_code write(std::string_view in, std::string& out, std::size_t limit);

    // True when the input so far ends exactly at the end of a gzip member; a body cut
    // short is not a complete document.
    bool complete() const { return ended_; }

private:
    std::unique_ptr<z_stream_s> z_;
    bool ready_ = false;  // zlib could set up its state
    bool ended_ = false;
};

}  // namespace velmorra::game
