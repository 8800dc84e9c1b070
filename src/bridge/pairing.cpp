#include "bridge/pairing.hpp"

#include <array>

#include "assets.hpp"
#include "bridge/origins.hpp"
#include "bridge/replies.hpp"
#include "bridge/target.hpp"
#include "game/status.hpp"
#include "json/writer.hpp"

namespace velmorra::bridge {
namespace {

// Any page can make the browser request /connect as an image, script or no-cors
// fetch; those carry no Origin, so without this check a foreign page could fill the
// session table and lock the real website out for hours. The pairing pop-up is a
// top-level navigation; requests from browsers that send no fetch metadata still pair.
bool isTopLevelNavigation(const request& req) {
    const auto dest = req.find("Sec-Fetch-Dest");
    if (dest != req.end() && dest->value() != "document") return false;
    const auto mode = req.find("Sec-Fetch-Mode");
    if (mode != req.end() && mode->value() != "navigate") return false;
    return true;
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace

void connect(const bridgeContext& ctx, const request& req, std::string_view query, response& res) {
    const std::string origin = firstQueryValue(query, "origin");
    const std::string nonce = firstQueryValue(query, "nonce");
    const bool allowed = isAllowedOrigin(origin) ||
                         (!ctx.options.developmentOrigin.empty() && origin == ctx.options.developmentOrigin);
    if (!allowed || !matchesNoncePattern(nonce) || !isTopLevelNavigation(req)) {
        setError(res, http::status::forbidden, "Invalid pairing request");
        return;
    }
    std::array<unsigned char, 32> bytes{};
    if (!ctx.options.random || !ctx.options.random(bytes)) {
        setError(res, http::status::internal_server_error, "Pairing unavailable");
        return;
    }
    std::string token = hex(bytes);
    {
        std::lock_guard lock(ctx.sessionMutex);
        if (ctx.table.size() >= sessionLimit) {
            setError(res, http::status::too_many_requests, "Too many connections");
            return;
        }
        ctx.table[token] = session{ctx.options.now(), std::string(game::status::notChecked)};
    }
    const std::string config = json::compact({{"nonce", nonce}, {"origin", origin}, {"token", std::move(token)}});
    std::string page(assets::connectPage);
    if (const auto at = page.find("__CONFIG__"); at != std::string::npos) page.replace(at, 10, config);
    setPage(res, std::move(page));
}

}  // namespace velmorra::bridge
