#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

// Paired pages: a token each, kept in memory only, forgotten after four idle hours.
namespace velmorra::bridge {

using sessionClock = std::chrono::steady_clock;

struct session {
    sessionClock::time_point seen;  // created, or last presented its token
    std::string status;             // the last game status seen through this session
};

// Token (64 lowercase hex characters) to session; every access holds the mutex.
using sessionTable = std::unordered_map<std::string, session>;

inline constexpr std::size_t sessionLimit = 20;
inline constexpr auto sessionLifetime = std::chrono::hours(4);

// Drops every session unused for more than the lifetime.
void sweep(sessionTable& table, std::mutex& sessionMutex, sessionClock::time_point now);

}  // namespace velmorra::bridge
