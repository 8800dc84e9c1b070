#include "bridge/replies.hpp"

namespace velmorra::bridge {

response replyWithFixedHeaders() {
    response res{http::status::ok, 11};
    // Nothing the helper answers may be cached, sniffed into another type, leak the
    // page address onward, load anything foreign, or be framed by another site.
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    return res;
}

void setError(response& res, http::status status, std::string_view message) {
    res.result(status);
    res.erase(http::field::content_length);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body().assign(message);
    res.body().push_back('\n');
}

void setJson(response& res, std::string json) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(json);
    res.body().push_back('\n');
}

void setPage(response& res, std::string html) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(html);
}

}  // namespace velmorra::bridge
