#include <gtest/gtest.h>

#include "bridge/origins.hpp"

namespace velmorra::bridge {
namespace {

TEST(ExactOrigin, AcceptsOnlyWhatABrowserWritesAsAnOrigin) {
    for (const char* origin : {"http://localhost:5173", "http://localhost", "https://dev.velmorra.gg",
                               "http://127.0.0.1:8080", "https://xn--bcher-kva.example:8443", "http://a-b.c1:1",
                               "http://localhost:65535", "http://localhost:443", "https://localhost:80"}) {
        EXPECT_TRUE(isExactOrigin(origin)) << origin;
    }
    for (const char* text : {
             "",
             "localhost:5173",                 // no scheme
             "ftp://localhost",                // another scheme
             "HTTP://localhost:5173",          // browsers write the scheme in lower case
             "http://Localhost:5173",          // and the host
             "http://localhost:5173/",         // a trailing slash
             "http://localhost:5173/app",      // a path
             "http://localhost:5173?x=1",      // a query
             "http://localhost:5173#top",      // a fragment
             "http://*",                       // a wildcard
             "http://*.velmorra.gg",
             "*",
             "http://user@localhost:5173",     // a user
             "http://localhost:05173",         // a leading zero
             "http://localhost:0",
             "http://localhost:65536",
             "http://localhost:4294967296",    // past 32 bits
             "http://localhost:",              // an empty port
             "http://localhost:80",            // the default port, which browsers leave out
             "https://localhost:443",
             "http://localhost:+80",
             "http://",
             "http://.localhost",              // empty labels
             "http://localhost.",
             "http://a..b",
             "http://-a.b",                    // a label that starts or ends with a hyphen
             "http://a-.b",
             "http://under_score.example",
             "http://[::1]:5173",              // IPv6 literals are left out
             "http://127.1:5173",              // browsers rewrite it as 127.0.0.1
             "http://127.0.0.01",
             "http://127.0.0.256",
             "http://1.2.3.4.5",
             "http://0x7f000001",
             " http://localhost",              // white space
             "http://localhost:5173 ",
             "http://localhost\t",
         }) {
        EXPECT_FALSE(isExactOrigin(text)) << '"' << text << '"';
    }
}

TEST(ExactOrigin, TheBuiltInOriginsAreExact) {
    for (std::string_view origin : allowedOrigins) EXPECT_TRUE(isExactOrigin(origin)) << origin;
}

}  // namespace
}  // namespace velmorra::bridge
