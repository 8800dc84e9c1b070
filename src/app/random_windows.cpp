/*
 * Fills the buffer with one call to the system's preferred generator; a nonzero status becomes
 * false.
 */
#include <windows.h>
#include <bcrypt.h>

#include "app/platform.hpp"

namespace velmorra::app {

bool fillSecureRandom(std::span<unsigned char> bytes) {
    return BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace velmorra::app
