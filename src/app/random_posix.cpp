/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>

#include "app/platform.hpp"

namespace velmorra::app {

bool fillSecureRandom(std::span<unsigned char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            // Interrupted by a signal: done is unchanged, so the same request repeats.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velmorra::app
