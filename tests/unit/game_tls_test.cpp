// The TLS rules of the road to the game, read back from the context the client uses, and
// held against a peer that speaks only TLS 1.1 with the library's own guard lowered.
#include <memory>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "game/client.hpp"
#include "game/tls.hpp"

namespace velmorra::game {
namespace {

namespace ssl = boost::asio::ssl;

TEST(makeTlsContext, trustsOnlyThePoolAndAsksTls12ForTheAddress) {
    // Declared before the context, so it is destroyed after it.
    trustPool pool = makeTrustPool(defaultGameClientSettings().caPem);
    ASSERT_TRUE(pool);
    std::optional<ssl::context> tls;
    ASSERT_FALSE(makeTlsContext(pool.get(), "127.0.0.1", tls));
    SSL_CTX* ctx = tls->native_handle();

    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    // The context's store is the pool itself, so the count on the next line is the count of what
    // the context trusts.
    EXPECT_EQ(SSL_CTX_get_cert_store(ctx), pool.get());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(pool.get())), 1) << "the game maker's root alone";
    // The call returns a string that the caller must free, or null when no address was set.
    // OPENSSL_free is a macro, hence the lambda as deleter.
    std::unique_ptr<char, void (*)(void*)> ip(X509_VERIFY_PARAM_get1_ip_asc(SSL_CTX_get0_param(ctx)),
                                              [](void* p) { OPENSSL_free(p); });
    ASSERT_TRUE(ip);
    EXPECT_STREQ(ip.get(), "127.0.0.1");
}

#ifndef OPENSSL_NO_TLS1_1
// A server that speaks TLS 1.0 and 1.1 only, with a certificate for 127.0.0.1 that the
// client is given to trust.
struct oldServer {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};

    oldServer() {
        // The field counts from zero: 2 means X.509 version 3, which extensions need.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Valid from an hour ago to an hour ahead, so the certificate made for each run can't
        // expire with age.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("old game"), -1, -1, 0);
        // Issuer and subject are the same, so the certificate is self-signed and can itself be the
        // root in the client's pool.
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
        // The client checks the address against this extension, not against the common name.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert.get(), san, -1);
        // X509_add_ext stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(san);
        // Comes last because the signature covers all the fields set above.
        X509_sign(cert.get(), key.get(), EVP_sha256());

        // Stricter levels in OpenSSL 3 rule out TLS 1.0 and 1.1 whatever the version range says.
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION);
        SSL_CTX_use_certificate(ctx.get(), cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    }
};

// Runs a handshake in memory; true when both sides finished it.
bool handshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientCtx), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverCtx), SSL_free);
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    // What one end writes the other reads; size 0 picks the default buffer.
    BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
    // Each SSL takes over its end of the pair and frees it, so the raw pointers need no cleanup.
    SSL_set_bio(client.get(), clientEnd, clientEnd);
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    // Wanting to read or write only means waiting for the other side; any other error is final.
    const auto stuck = [](SSL* s, int rc) {
        const int e = SSL_get_error(s, rc);
        return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
    };
    // The client goes first as it sends the first message. The bound ends the loop even if both
    // sides keep waiting.
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client.get());
        const int s = SSL_do_handshake(server.get());
        // A side that has finished returns 1 again on later calls, so the two needn't finish in
        // the same round.
        if (c == 1 && s == 1) return true;
        if ((c != 1 && stuck(client.get(), c)) || (s != 1 && stuck(server.get(), s))) break;
    }
    // SSL_get_error also looks at the thread's error queue, so entries left by a failed handshake
    // could spoil the next one.
    ERR_clear_error();
    return false;
}
#endif

// At security level 0 the library would let TLS 1.1 through on its own; only our minimum
// refuses it. The same context with the minimum lowered shows that the peer is reachable.
TEST(makeTlsContext, refusesTls11EvenWhereTheLibraryWouldAllowIt) {
#ifdef OPENSSL_NO_TLS1_1
    GTEST_SKIP() << "this OpenSSL is built without TLS 1.1: no peer can get it";
#else
    oldServer server;
    ASSERT_TRUE(server.key && server.cert && server.ctx);
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(pem.get(), server.cert.get());
    char* text = nullptr;
    // The text belongs to the BIO, which must live until the pool has been made from it.
    const long size = BIO_get_mem_data(pem.get(), &text);
    trustPool pool = makeTrustPool(std::string_view(text, static_cast<std::size_t>(size)));
    ASSERT_TRUE(pool);

    std::optional<ssl::context> tls;
    ASSERT_FALSE(makeTlsContext(pool.get(), "127.0.0.1", tls));
    // Otherwise the library's own level could refuse the peer, and the next check would pass even
    // without our minimum.
    SSL_CTX_set_security_level(tls->native_handle(), 0);
    EXPECT_FALSE(handshake(tls->native_handle(), server.ctx.get()));

    // handshake makes new SSL objects from the context on each call, so the second run takes up
    // the lowered minimum.
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_VERSION);
    EXPECT_TRUE(handshake(tls->native_handle(), server.ctx.get())) << "the test's own server is unreachable";
#endif
}

}  // namespace
}  // namespace velmorra::game
