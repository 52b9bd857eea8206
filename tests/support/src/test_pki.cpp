/*
 * Makes throwaway certificate chains for TLS tests with OpenSSL, wholly in memory. The function
 * issue does the work for roots, intermediates and leaves alike; makeCa and makeLeaf choose its
 * arguments, and a null issuer gives a self-signed certificate. TestPki::get builds one fixed set
 * from the top down, since an issuer's certificate and key must exist before it can sign. TestCert
 * turns the results into PEM text and a public key pin, and a failed check throws.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace daved_test {

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Takes ownership of the BIO. The text is copied by length before the free, since the memory
// belongs to the BIO and has no terminating zero.
std::string bioText(BIO *bio) {
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are computed from the certificates in this context,
  // so the subject's public key must be set before its key identifier is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

TestCert issue(const TestCert *issuer, const std::string &commonName, bool ca, const LeafOptions &options) {
  TestCert out;
  out.key = options.key ? options.key : newKey();
  X509 *cert = X509_new();
  check(cert != nullptr, "X509_new");
  out.cert.reset(cert, X509_free);
  // Versions count from zero: 2 means X.509 v3, the first to allow extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the number within 16 bytes in DER, where a set one needs a leading
  // zero byte: 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), options.notBeforeOffsetSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfterOffsetSeconds);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("Daved test PKI"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
  X509_set_pubkey(cert, out.key.get());
  X509 *issuerCert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY *issuerKey = issuer ? issuer->key.get() : out.key.get();
  // A self-signed certificate copies its own subject here, so that name must already be complete.
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  }
  if (ca) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    if (!options.altNames.empty()) {
      addExtension(cert, issuerCert, NID_subject_alt_name, options.altNames);
    }
  }
  // Signing comes last because the signature covers the fields set above; X509_sign returns the
  // signature's size, hence the test for more than zero.
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");
  return out;
}

}  // namespace

std::string TestCert::certPem() const {
  BIO *bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert.get()) == 1, "write certificate");
  return bioText(bio);
}

std::string TestCert::keyPem() const {
  BIO *bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return bioText(bio);
}

// Hashes the encoded public key, not the certificate, so a certificate reissued with the same key
// keeps its fingerprint. The 32 digest bytes become 44 Base64 characters, which fit the 64-byte
// buffer with their terminating zero.
std::string TestCert::fingerprint() const {
  unsigned char *der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  check(n > 0, "encode public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "sha256//" + std::string(reinterpret_cast<char *>(b64), static_cast<size_t>(len));
}

TestCert makeLeaf(const TestCert *issuer, const LeafOptions &options) {
  return issue(options.selfSigned ? nullptr : issuer, options.commonName, false, options);
}

TestCert makeCa(const TestCert *issuer, const std::string &commonName) {
  LeafOptions options;
  options.notAfterOffsetSeconds = 365L * 24 * 3600;
  return issue(issuer, commonName, true, options);
}

const TestPki &TestPki::get() {
  // Built on first use and then shared, so certificates and keys stay the same for the whole
  // process.
  static const TestPki pki = [] {
    TestPki p;
    p.platformRoot = makeCa(nullptr, "Daved test platform root");
    p.platformIntermediate = makeCa(&p.platformRoot, "Daved test platform intermediate");
    p.builtinRoot = makeCa(nullptr, "Daved test built-in root");
    LeafOptions leaf;
    p.platformLeaf = makeLeaf(&p.platformIntermediate, leaf);
    p.builtinLeaf = makeLeaf(&p.builtinRoot, leaf);
    p.builtinLeafOtherKey = makeLeaf(&p.builtinRoot, leaf);
    p.v1PinLeaf = makeLeaf(&p.builtinRoot, leaf);
    LeafOptions wrongHost;
    wrongHost.commonName = "other.invalid";
    wrongHost.altNames = "DNS:other.invalid";
    p.wrongHostLeaf = makeLeaf(&p.platformIntermediate, wrongHost);
    LeafOptions expired;
    // Valid from ten days ago until one day ago (-864000 to -86400 s), under the same intermediate
    // as platformLeaf.
    expired.notBeforeOffsetSeconds = -10L * 24 * 3600;
    expired.notAfterOffsetSeconds = -24L * 3600;
    p.expiredLeaf = makeLeaf(&p.platformIntermediate, expired);
    LeafOptions self;
    self.selfSigned = true;
    p.selfSigned = makeLeaf(nullptr, self);
    return p;
  }();
  return pki;
}

std::string chainPem(const std::vector<const TestCert *> &certs) {
  std::string out;
  for (const TestCert *c : certs) {
    out += c->certPem();
  }
  return out;
}

}  // namespace daved_test
