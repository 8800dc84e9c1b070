#pragma once
#include <string_view>

#include "bridge/context.hpp"
#include "bridge/http.hpp"

namespace velmorra::bridge {

// /connect: checks the website's origin and nonce, opens a session under a fresh
// token and answers with the pairing page carrying origin, nonce and token.
void connect(const bridgeContext& ctx, const request& req, std::string_view query, response& res);

}  // namespace velmorra::bridge
