// The certificate side of the HTTPS client: the TLS peer check of both
// requests and the server's key fingerprint.
#include "dapi_auth_internal.h"

#include "TlsVerify.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <memory>

namespace {

// Decides whether a TLS peer is accepted and, apart from that, takes a key fingerprint from the
// certificates libcurl collected. The SSL-context hook stores the handle in the SSL_CTX under this
// index and installs the verify callback, which finds the handle again through the SSL object. The
// callback asks verifyNative first and then tries the anchor from dapi_auth__get_ca_cert. The
// source that accepts first is kept in the handle's verifySource.
int handleIndex() {
  // Allocated once per process: the hook and the callback must use the same index, or the callback
  // finds no handle and refuses the peer.
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Drops the reference to each certificate as well as the stack, which matches
// X509_STORE_CTX_get1_chain.
struct ChainFree {
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

}  // namespace

// OpenSSL may call this several times in one handshake. Each call judges the whole chain anew and
// ignores the first argument, OpenSSL's own verdict.
static int ssl_verify_callback(int, X509_STORE_CTX *ctx) {
  SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX *sslCtx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  auto *auth = sslCtx ? static_cast<dapi_auth *>(SSL_CTX_get_ex_data(sslCtx, handleIndex())) : nullptr;
  if (auth == nullptr) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  ChainPtr chain(X509_STORE_CTX_get1_chain(ctx));
  const int native = Daved::TlsVerify::verifyNative(chain.get(), nullptr);
  if (native == X509_V_OK) {
    // A name mismatch ends the check at once; the built-in anchor is not tried after it.
    X509 *leaf = chain ? sk_X509_value(chain.get(), 0) : nullptr;
    if (leaf != nullptr && !Daved::TlsVerify::verifyHostname(leaf, auth->host)) {
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
    if (auth->verifySource == DAPI_AUTH_VERIFY_NONE) {
      auth->verifySource = DAPI_AUTH_VERIFY_PLATFORM;
    }
    // Overwrites an error OpenSSL may have recorded, which would otherwise remain as the
    // connection's verify result.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  ChainPtr anchors(sk_X509_new_null());
  const char *ca = dapi_auth__get_ca_cert();
  BIO *bio = BIO_new_mem_buf(ca, -1);
  X509 *caCert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // A successful push hands caCert to anchors, so it is freed by hand on the failure path alone.
  if (!anchors || caCert == nullptr || sk_X509_push(anchors.get(), caCert) == 0) {
    X509_free(caCert);
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  const int result = Daved::TlsVerify::verifyOssl(chain.get(), anchors.get());
  if (result == X509_V_OK) {
    if (auth->verifySource == DAPI_AUTH_VERIFY_NONE) {
      auth->verifySource = DAPI_AUTH_VERIFY_BUILTIN_CA;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  // These codes say that the built-in anchor does not cover the chain, so the native error tells
  // more. Others, such as an expired certificate, are reported as they are.
  if (result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
      result == X509_V_ERR_CERT_UNTRUSTED) {
    X509_STORE_CTX_set_error(ctx, native);
  } else {
    X509_STORE_CTX_set_error(ctx, result);
  }
  return 0;
}

CURLcode dapi_auth_sslctx_function(CURL *, void *sslCtx, void *user) {
  auto *ctx = static_cast<SSL_CTX *>(sslCtx);
  // The context stores the bare pointer, so user must be a dapi_auth that outlives the handshakes.
  SSL_CTX_set_ex_data(ctx, handleIndex(), user);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ssl_verify_callback);
  return CURLE_OK;
}

// The fingerprint of the server's first certificate with a PEM entry.
int dapi_auth_get_fingerprint(CURL *easy, char **text, uint32_t *length) {
  // The list belongs to libcurl and is empty unless CURLOPT_CERTINFO was switched on before the
  // transfer.
  curl_certinfo *info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) {
    return 0;
  }
  for (int i = 0; i < info->num_of_certs; ++i) {
    for (curl_slist *entry = info->certinfo[i]; entry != nullptr; entry = entry->next) {
      if (std::strncmp(entry->data, "Cert:", 5) != 0) {
        continue;
      }
      // Entries have the form "Name:content"; skipping the five characters of "Cert:" leaves the
      // PEM text.
      BIO *bio = BIO_new_mem_buf(entry->data + 5, -1);
      X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      if (cert == nullptr) {
        std::puts("PEM_read_bio_X509 failed...");
        return 0;
      }
      const int ok = get_x509_fingerprint(cert, text, length);
      X509_free(cert);
      // get_x509_fingerprint returns 0 for success, the reverse of this function.
      if (ok != 0) {
        std::puts("get_x509_fingerprint failed...");
        return 0;
      }
      return 1;
    }
  }
  return 0;
}
