// A certificate authority made at test time with the OpenSSL API, so that no
// private key is ever committed. TestPki::get() builds one set of keys and
// certificates per test program (EC P-256, quick to make) for every trust
// path of the Domain Manager client:
//
//   platformRoot -> platformIntermediate -> platformLeaf, wrongHostLeaf,
//                                           expiredLeaf
//   builtinRoot  -> builtinLeaf, builtinLeafOtherKey, v1PinLeaf
//   selfSigned   (its own issuer)
//
// The leaves name "localhost", 127.0.0.1 and ::1 (wrongHostLeaf names only
// "other.invalid"). Tests hand platformRoot to the platform trust store seam
// and builtinRoot to the built-in CA seam; v1PinLeaf's fingerprint serves as
// the version-1 key pin. makeLeaf() issues further certificates for a test.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace daved_test {

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string certPem() const;
  std::string keyPem() const;
  // "sha256//" and the base64 SHA-256 of the public key, computed here
  // independently of the stack's own fingerprint code.
  std::string fingerprint() const;
};

// Subject alternative names in OpenSSL's configuration form, e.g.
// "DNS:localhost,IP:127.0.0.1".
struct LeafOptions {
  std::string commonName = "localhost";
  std::string altNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
  long notBeforeOffsetSeconds = -3600;
  long notAfterOffsetSeconds = 30L * 24 * 3600;
  bool selfSigned = false;
  std::shared_ptr<EVP_PKEY> key;  // a new key when empty
};

TestCert makeLeaf(const TestCert *issuer, const LeafOptions &options);
TestCert makeCa(const TestCert *issuer, const std::string &commonName);

struct TestPki {
  TestCert platformRoot, platformIntermediate, builtinRoot;
  TestCert platformLeaf, wrongHostLeaf, expiredLeaf;
  TestCert builtinLeaf, builtinLeafOtherKey, v1PinLeaf;
  TestCert selfSigned;

  static const TestPki &get();
};

// PEM texts of several certificates, in the order given (a server's chain).
std::string chainPem(const std::vector<const TestCert *> &certs);

}  // namespace daved_test
