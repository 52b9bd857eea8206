// Certificate checks: platform trust, anchors, host names and key pins.
#include "TlsVerify.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

namespace {

const std::regex sIpv4Regex(
    "^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$",
    std::regex::ECMAScript);
// Groups have one to four hexadecimal digits, as in "fe80::1". A literal in square brackets does
// not match, so hosts must be passed without them.
const std::regex sIpv6Regex(
    "^([0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}$|^([0-9a-fA-F]{1,4}:){0,6}:([0-9a-fA-F]{1,4}:){0,6}[0-9a-fA-F]{"
    "1,4}$|^(["
    "0-9a-fA-F]{1,4}:){0,7}:$|^:([0-9a-fA-F]{1,4}:){0,7}$",
    std::regex::ECMAScript);

struct StoreFree {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};
// Releases the stack and one reference to each certificate in it. Use it for stacks that own their
// certificates, not for borrowed ones.
struct ChainFree {
  void operator()(STACK_OF(X509) * c) const { sk_X509_pop_free(c, X509_free); }
};
// Frees the whole BIO chain, so a BIO pushed below the held one goes with it.
struct BioFree {
  void operator()(BIO *b) const { BIO_free_all(b); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

// The test seam's replacement for the default verify paths. Read on the TLS
// I/O threads, written by tests, hence the lock; the certificates are shared
// so that a reader keeps its copy alive while a test swaps them.
std::mutex sNativeAnchorsLock;
// Null means the default verify paths apply. A list is complete before it is stored here and is
// not changed afterwards, so readers can walk it without the lock.
std::shared_ptr<std::vector<std::shared_ptr<X509>>> sNativeAnchors;

// The lock covers copying the pointer, not using the list; the returned copy keeps the
// certificates alive.
std::shared_ptr<std::vector<std::shared_ptr<X509>>> nativeAnchors() {
  std::lock_guard<std::mutex> lock(sNativeAnchorsLock);
  return sNativeAnchors;
}

// The platform's roots: the default verify paths, loaded once (the default
// file holds the whole system bundle) and shared, or the test's roots in
// their place. OpenSSL locks a store internally, so verifications on several
// threads may share it.
std::shared_ptr<X509_STORE> makeNativeStore() {
  if (auto anchors = nativeAnchors()) {
    // A new store is built on each call, so a change of test roots takes effect at the next
    // verification, and the cached default store stays free of them.
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store) {
      return nullptr;
    }
    for (const auto &cert : *anchors) {
      // The store takes its own reference to the certificate, so it does not depend on the list
      // afterwards.
      if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
        return nullptr;
      }
    }
    return store;
  }
  static std::mutex lock;
  static std::shared_ptr<X509_STORE> defaults;
  std::lock_guard<std::mutex> guard(lock);
  if (!defaults) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
      return nullptr;
    }
    // Cached only after the paths have loaded; after a failure the next call tries again.
    defaults = store;
  }
  return defaults;
}

// Shared by both chain checks. A purpose of 0 leaves the context's purpose unset, and the who text
// only labels the log lines.
int verifyInStore(X509_STORE *store, STACK_OF(X509) * chain, int purpose, const char *who) {
  X509 *leaf = sk_X509_value(chain, 0);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx) {
    std::printf("%s: Failed to create X509 store context\n", who);
    return X509_V_ERR_UNSPECIFIED;
  }
  if (leaf == nullptr) {
    std::printf("%s: No peer certificate found\n", who);
    return X509_V_ERR_UNSPECIFIED;
  }
  // The chain, leaf included, is passed as untrusted material for path building. Trust comes from
  // the store alone, so a root sent by the peer gains nothing by being in the chain.
  if (X509_STORE_CTX_init(ctx.get(), store, leaf, chain) != 1) {
    std::printf("%s: Failed to initialize verification context\n", who);
    return X509_V_ERR_UNSPECIFIED;
  }
  if (purpose != 0 && X509_STORE_CTX_set_purpose(ctx.get(), purpose) != 1) {
    std::printf("%s: Failed to initialize verification context\n", who);
    return X509_V_ERR_UNSPECIFIED;
  }
  if (X509_verify_cert(ctx.get()) == 1) {
    return X509_V_OK;
  }
  int err = X509_STORE_CTX_get_error(ctx.get());
  // Keeps a failed verification from being reported as X509_V_OK when the context holds no error
  // code.
  if (err == X509_V_OK) {
    err = X509_V_ERR_UNSPECIFIED;
  }
  return err;
}

bool checkIp(X509 *cert, int family, const std::string &host) {
  unsigned char addr[16];
  if (inet_pton(family, host.c_str(), addr) != 1) {
    return false;
  }
  // The buffer fits either family, so the length must say how much of it counts: 4 bytes for IPv4,
  // 16 for IPv6. OpenSSL returns a negative value on an internal error, which counts as no match.
  return X509_check_ip(cert, addr, family == AF_INET ? 4 : 16, 0) > 0;
}

bool checkDnsName(X509 *cert, const std::string &name) {
  return X509_check_host(cert, name.data(), name.size(), 0, nullptr) > 0;
}

}  // namespace

extern "C" int get_x509_fingerprint(X509 *cert, char **text, uint32_t *length) {
  if (text == nullptr || length == nullptr) {
    return -1;
  }
  // The old text is freed before anything else can fail, so *text must be null or come from malloc
  // on entry; an uninitialised pointer would be freed too.
  std::free(*text);
  *text = nullptr;
  *length = 0;
  if (cert == nullptr) {
    return -1;
  }
  X509_PUBKEY *spki = X509_get_X509_PUBKEY(cert);
  // The first call only measures the encoding; the second writes it.
  const int derLength = i2d_X509_PUBKEY(spki, nullptr);
  if (derLength <= 0) {
    return -1;
  }
  std::vector<unsigned char> der(static_cast<size_t>(derLength));
  // i2d_X509_PUBKEY moves the pointer it is given past the data written, so it gets a copy and the
  // vector's start is kept for hashing.
  unsigned char *out = der.data();
  if (i2d_X509_PUBKEY(spki, &out) != derLength) {
    return -1;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(der.data(), der.size(), digest) == nullptr) {
    return -1;
  }
  std::unique_ptr<BIO, BioFree> b64(BIO_new(BIO_f_base64()));
  BIO *mem = BIO_new(BIO_s_mem());
  if (!b64 || mem == nullptr) {
    // Until the push below, the memory BIO belongs to no owner and must be freed by hand;
    // afterwards b64 frees both.
    BIO_free(mem);
    return -1;
  }
  BIO_push(b64.get(), mem);
  // The flush is required: 32 bytes are ten groups of three and two bytes over, and the encoder
  // holds these back until it is told that the data ends. The result is 11 * 4 = 44 characters.
  if (BIO_write(b64.get(), digest, sizeof digest) != static_cast<int>(sizeof digest) ||
      BIO_flush(b64.get()) != 1) {
    return -1;
  }
  char *encoded = nullptr;
  // This points into the memory BIO's own buffer, without a terminator, so the text must be copied
  // before b64 is destroyed.
  const long encodedLength = BIO_get_mem_data(mem, &encoded);
  // 44 base64 characters and the encoder's line end.
  if (encodedLength != 45 || encoded == nullptr || encoded[44] != '\n') {
    return -1;
  }
  static const char prefix[] = "sha256//";
  // The size of prefix includes its terminator, hence the minus one: 8 + 44 + 1 = 53 bytes.
  char *result = static_cast<char *>(std::malloc(sizeof prefix - 1 + 44 + 1));
  if (result == nullptr) {
    return -1;
  }
  std::memcpy(result, prefix, sizeof prefix - 1);
  std::memcpy(result + sizeof prefix - 1, encoded, 44);
  result[sizeof prefix - 1 + 44] = '\0';
  *text = result;
  *length = static_cast<uint32_t>(encodedLength);
  return 0;
}

extern "C" int tls_verify_set_native_trust_anchors(const char *pem) {
  if (pem == nullptr) {
    std::lock_guard<std::mutex> lock(sNativeAnchorsLock);
    sNativeAnchors.reset();
    return 0;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, -1));
  if (!bio) {
    return -1;
  }
  auto anchors = std::make_shared<std::vector<std::shared_ptr<X509>>>();
  while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    anchors->emplace_back(cert, X509_free);
  }
  // Reading past the last certificate leaves an error in this thread's OpenSSL queue, which a
  // later call could mistake for its own.
  ERR_clear_error();
  if (anchors->empty()) {
    return -1;
  }
  // Parsing is finished by now, so the lock is held just for the swap.
  std::lock_guard<std::mutex> lock(sNativeAnchorsLock);
  sNativeAnchors = anchors;
  return 0;
}

namespace Daved {
namespace TlsVerify {

int verifyNative(STACK_OF(X509) * chain, STACK_OF(X509) * anchors) {
  static const char who[] = "verifyNative";
  if (chain == nullptr || sk_X509_num(chain) == 0) {
    std::printf("%s: Failed to create certificate array\n", who);
    return X509_V_ERR_UNSPECIFIED;
  }
  std::shared_ptr<X509_STORE> store;
  // A list that is given but empty yields an empty store that trusts nothing; it does not fall
  // back to the platform's roots.
  if (anchors != nullptr) {
    store.reset(X509_STORE_new(), X509_STORE_free);
    // Testing the store in the loop condition lets a failed allocation fall through to the shared
    // null check below.
    for (int i = 0; store && i < sk_X509_num(anchors); ++i) {
      if (X509_STORE_add_cert(store.get(), sk_X509_value(anchors, i)) != 1) {
        std::printf("%s: Error: Could not add anchor certs to trust. %s\n", who,
                    "X509_STORE_add_cert failed");
        return X509_V_ERR_UNSPECIFIED;
      }
    }
  } else {
    store = makeNativeStore();
  }
  if (!store) {
    std::printf("%s: Error: Could not create trust. %s\n", who, "no certificate store");
    return X509_V_ERR_UNSPECIFIED;
  }
  const int result = verifyInStore(store.get(), chain, X509_PURPOSE_SSL_SERVER, who);
  if (result != X509_V_OK) {
    std::printf("%s: Error: Could not verify peer certificate. %s : %ld\n", who,
                X509_verify_cert_error_string(result), static_cast<long>(result));
  }
  return result;
}

int verifyOssl(STACK_OF(X509) * chain, STACK_OF(X509) * anchors) {
  static const char who[] = "verifyOpenSsl";
  if (chain == nullptr || sk_X509_num(chain) == 0) {
    std::printf("%s: Invalid input parameters\n", who);
    return X509_V_ERR_UNSPECIFIED;
  }
  if (anchors == nullptr) {
    // Here a null list means that nothing is trusted, whereas verifyNative takes it as a request
    // for the platform's roots.
    return X509_V_ERR_CERT_UNTRUSTED;
  }
  StorePtr store(X509_STORE_new());
  if (!store) {
    std::printf("%s: Failed to create X509 store\n", who);
    return X509_V_ERR_UNSPECIFIED;
  }
  for (int i = 0; i < sk_X509_num(anchors); ++i) {
    if (X509_STORE_add_cert(store.get(), sk_X509_value(anchors, i)) != 1) {
      std::printf("%s: Failed to add anchor certificate to store\n", who);
      return X509_V_ERR_UNSPECIFIED;
    }
  }
  // No purpose is set, so unlike verifyNative this check does not require the chain to be fit for
  // server authentication.
  const int result = verifyInStore(store.get(), chain, 0, who);
  if (result != X509_V_OK) {
    std::printf("%s: Certificate verification failed: %s (%d)\n", who, X509_verify_cert_error_string(result),
                result);
  }
  return result;
}

bool verifyHostname(X509 *cert, const std::string &host) {
  if (cert == nullptr) {
    return false;
  }
  if (std::regex_match(host, sIpv4Regex)) {
    return checkIp(cert, AF_INET, host);
  }
  if (std::regex_match(host, sIpv6Regex)) {
    return checkIp(cert, AF_INET6, host);
  }
  // Must come before host.back(), which is undefined on an empty string.
  if (host.empty()) {
    return false;
  }
  const bool endsWithDot = host.back() == '.';
  // Holds the other spelling of the name: "dm.example." gives "dm.example" and the reverse. It is
  // tried first, then the host as given. A lone dot leaves it empty, and it is then skipped.
  const std::string first = endsWithDot ? host.substr(0, host.size() - 1) : host + ".";
  if (!first.empty() && checkDnsName(cert, first)) {
    return true;
  }
  return checkDnsName(cert, host);
}

bool verifyPinnedKey(const std::string &expectedFingerprint, X509_STORE_CTX *ctx) {
  if (ctx == nullptr) {
    return false;
  }
  // Depth 0 is the leaf. For issuers the function returns without touching the context's error, so
  // the decision rests on the leaf.
  if (X509_STORE_CTX_get_error_depth(ctx) != 0) {
    return true;
  }
  // Must start as null, because get_x509_fingerprint frees whatever it finds here.
  char *fingerprint = nullptr;
  uint32_t length = 0;
  if (get_x509_fingerprint(X509_STORE_CTX_get_current_cert(ctx), &fingerprint, &length) != 0) {
    std::puts("get_x509_fingerprint failed...");
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
    return false;
  }
  // Copied and freed at once, so neither outcome below has to release the text. The returned
  // length is not used, as it does not cover the whole text.
  const std::string actual(fingerprint);
  std::free(fingerprint);
  if (actual != expectedFingerprint) {
    std::cerr << "Fingerprint mismatch (expected=" << expectedFingerprint << ", actual=" << actual << ")"
              << std::endl;
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
    return false;
  }
  std::cerr << "Fingerprint matched (" << expectedFingerprint << ")." << std::endl;
  // Clears an error recorded earlier, such as an unknown issuer, so the handshake's verify result
  // agrees with the acceptance.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return true;
}

bool verifyNativeTrust(X509_STORE_CTX *ctx) {
  if (ctx == nullptr) {
    return false;
  }
  // OpenSSL attaches the connection to the store context during a handshake. Without it there is
  // no server name to compare, so the certificate is refused.
  SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return false;
  }
  // Returns a new stack with its own references, which ChainPtr releases. It may be null;
  // verifyNative then returns X509_V_ERR_UNSPECIFIED.
  ChainPtr chain(X509_STORE_CTX_get1_chain(ctx));
  int result = verifyNative(chain.get(), nullptr);
  X509 *leaf = chain ? sk_X509_value(chain.get(), 0) : nullptr;
  if (result == X509_V_OK && leaf != nullptr) {
    const char *serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A connection without a server name is refused as a mismatch, even when its chain is trusted.
    if (serverName == nullptr || !verifyHostname(leaf, serverName)) {
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
      return false;
    }
  }
  // Replaces whatever OpenSSL had recorded, on success as well, so the stored code and the
  // returned answer agree.
  X509_STORE_CTX_set_error(ctx, result);
  return result == X509_V_OK;
}

}  // namespace TlsVerify
}  // namespace Daved
