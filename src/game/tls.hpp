#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>

// The rules of the TLS road to the game: the one trusted root, the lowest version and
// the name checked. Apart from the connection code, so that a test can read them back.
namespace velmorra::game {

using trustPool = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The certificates of PEM text: at least one, and nothing after the last but text;
// otherwise no pool.
trustPool makeTrustPool(std::string_view pem);

// A client context that trusts only `pool` (the system's store is never loaded), speaks
// TLS 1.2 or later and verifies the peer's certificate for the address `host`.
std::error_code makeTlsContext(X509_STORE* pool, const std::string& host, std::optional<boost::asio::ssl::context>& out);

}  // namespace velmorra::game
