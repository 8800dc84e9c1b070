/*
 * Parses PEM text into a certificate store, and gives such a store to a TLS client context
 * together with its version floor and address check.
 */
#include "game/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>

namespace velmorra::game {

namespace ssl = boost::asio::ssl;

trustPool makeTrustPool(std::string_view pem) {
    // Stale entries in this thread's error queue must go first, since ERR_get_error below returns
    // the oldest one.
    ERR_clear_error();
    trustPool pool(X509_STORE_new(), X509_STORE_free);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int count = 0;
    bool added = pool && bio;
    while (added) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) break;
        added = X509_STORE_add_cert(pool.get(), cert) == 1;
        X509_free(cert);
        ++count;
    }
    // Reading stops at the end of the text, or at a certificate it cannot read: only
    // the first is a clean end.
    const unsigned long stop = ERR_get_error();
    ERR_clear_error();
    BIO_free(bio);
    // At the end of the text the PEM reader reports that it found no start line; any other error,
    // or a count of zero, gives no pool.
    if (added && count > 0 && ERR_GET_LIB(stop) == ERR_LIB_PEM && ERR_GET_REASON(stop) == PEM_R_NO_START_LINE)
        return pool;
    return trustPool(nullptr, X509_STORE_free);
}

std::error_code makeTlsContext(X509_STORE* pool, const std::string& host, std::optional<ssl::context>& out) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return std::make_error_code(std::errc::not_enough_memory);
    // The context takes ownership of ctx, so out.reset() below frees it too.
    ssl::context& tls = out.emplace(ctx);
    // Takes a further reference, so the caller still owns its own on `pool`.
    SSL_CTX_set1_cert_store(ctx, pool);
    boost::system::error_code ec;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), host.c_str()) != 1)
        ec = boost::asio::error::invalid_argument;
    if (!ec) tls.set_verify_mode(ssl::verify_peer, ec);
    if (ec) out.reset();
    return ec;
}

}  // namespace velmorra::game
