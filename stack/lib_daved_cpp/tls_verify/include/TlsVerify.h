/*
 * Certificate checks of the Domain Manager client.
 *
 * A Domain Manager's certificate is accepted in one of three ways: the
 * platform trust store vouches for its chain and it names the host we asked
 * for; OpenSSL verifies its chain against a fixed list of anchors (the
 * built-in CA certificate); or its public key equals a pinned key. The checks
 * keep no state and may run on any thread; the verification functions run on
 * the thread that performs the TLS handshake.
 *
 * All results are OpenSSL certificate-verification codes (X509_V_OK and the
 * X509_V_ERR_* values), because callers store them in the OpenSSL store
 * context with X509_STORE_CTX_set_error.
 *
 * On Linux the platform trust store is OpenSSL's default verify paths,
 * evaluated for server authentication. Tests replace it with roots of their
 * own through tls_verify_set_native_trust_anchors().
 *
 * Key fingerprints have the form libcurl accepts as a pinned public key:
 * "sha256//" and the base64 of the SHA-256 digest of the DER-encoded
 * SubjectPublicKeyInfo, 52 characters in all. Compare fingerprints over their
 * whole text, never over a prefix.
 */
#ifndef DAVED_TLS_VERIFY_H
#define DAVED_TLS_VERIFY_H

#include <stdint.h>

#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length of a key fingerprint text without its terminator. */
#define TLS_VERIFY_FINGERPRINT_TEXT_LENGTH 52

/*
 * Computes the key fingerprint of a certificate. Any text already in *text is
 * freed (with free()) and *length set to 0 first. On success *text is a new
 * NUL-terminated text (release it with free()) and *length is the base64
 * length plus one (45), not the length of the whole text. 0 on success, -1 on
 * failure, with no text.
 */
int get_x509_fingerprint(X509 *cert, char **text, uint32_t *length);

/*
 * Replaces the platform trust store with the certificates of a PEM text, for
 * tests; null restores OpenSSL's default verify paths. 0 on success, -1 when
 * the text holds no certificate or cannot be read (the store is then left as
 * it was).
 */
int tls_verify_set_native_trust_anchors(const char *pem);

#ifdef __cplusplus
}

#include <string>

namespace Daved {
namespace TlsVerify {

// 0 when the platform trust store trusts the chain (leaf first) for server
// authentication, else an X509_V_ERR code. With an anchor list only those
// anchors are trusted. No host name is compared.
int verifyNative(STACK_OF(X509) * chain, STACK_OF(X509) * anchors);

// 0 when OpenSSL verifies the chain (leaf first, the rest as untrusted
// intermediates) to one of the anchors, else an X509_V_ERR code. A null
// anchor list gives X509_V_ERR_CERT_UNTRUSTED. No host name is compared.
int verifyOssl(STACK_OF(X509) * chain, STACK_OF(X509) * anchors);

// True when the certificate names the host: an IPv4 or IPv6 literal is
// compared with its IP addresses, anything else as a DNS name (with and
// without a final dot).
bool verifyHostname(X509 *cert, const std::string &host);

// The verification functions a TLS client installs for a handshake. Each is
// called once per certificate of the chain, ignores OpenSSL's own
// pre-verification result, sets the store context's error and returns whether
// to accept.
//
// Pinned key: issuers are accepted as they come; the leaf is accepted exactly
// when its fingerprint equals the expected text.
bool verifyPinnedKey(const std::string &expectedFingerprint, X509_STORE_CTX *ctx);
// Platform trust: the chain must be trusted by the platform trust store and
// the leaf must name the connection's TLS server name (SNI).
bool verifyNativeTrust(X509_STORE_CTX *ctx);

}  // namespace TlsVerify
}  // namespace Daved

#endif

#endif /* DAVED_TLS_VERIFY_H */
