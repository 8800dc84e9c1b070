#include "app/diagnostic.hpp"

#include <string>

#include <boost/version.hpp>
#include <openssl/crypto.h>
#include <zlib.h>

#include "build_config.hpp"

namespace velmorra::app {
namespace {

// Named for the target the binary was built for, so a report never misleads support.
constexpr std::string_view targetPlatform() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

constexpr std::string_view targetArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    return "386";
#else
    return "unknown";
#endif
}

// The compiler, and the libraries as actually linked (OpenSSL and zlib report
// their own versions at run time).
std::string runtimeVersion() {
    std::string text;
#if defined(__clang__)
    text = "clang " __clang_version__;
#elif defined(__GNUC__)
    text = "gcc " __VERSION__;
#endif
#if defined(__MINGW64_VERSION_STR)
    text += " mingw-w64 " __MINGW64_VERSION_STR;
#endif
    text += ", boost " + std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) +
            "." + std::to_string(BOOST_VERSION % 100);
    text += ", openssl ";
    text += OpenSSL_version(OPENSSL_VERSION_STRING);
    text += ", zlib ";
    text += zlibVersion();
    return text;
}

}  // namespace

json::map diagnostic(std::string_view gameStatus) {
    return {
        {"helperVersion", std::string(VELMORRA_VERSION)},
        {"platform", std::string(targetPlatform())},
        {"architecture", std::string(targetArchitecture())},
        {"standalone", true},
        {"runtimeVersion", runtimeVersion()},
        {"gameStatus", std::string(gameStatus)},
        {"pollTargetMs", std::int64_t{1000}},
    };
}

}  // namespace velmorra::app
