/*
 * Removes idle sessions under the mutex, which the caller must therefore not already hold.
 */
#include "bridge/sessions.hpp"

namespace velmorra::bridge {

void sweep(sessionTable& table, std::mutex& sessionMutex, sessionClock::time_point now) {
    std::lock_guard lock(sessionMutex);
    std::erase_if(table, [&](const auto& entry) { return now - entry.second.seen > sessionLifetime; });
}

}  // namespace velmorra::bridge
