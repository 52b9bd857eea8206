/*
 * Checks certificate fingerprints, host name matching, chain verification and pinned keys against
 * certificates taken from one shared TestPki. Chains are built as OpenSSL stacks that only borrow
 * those certificates, then passed to the verify functions, whose result is compared with an exact
 * X509_V code where one is fixed. The native trust anchors are state that outlasts a call, so
 * tests that set them must reset them with a null pointer. Pinned keys are checked through a
 * hand-filled store context, where both the returned bool and the error left in the context count.
 */
#include "TlsVerify.h"

#include "test_pki.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using daved_test::LeafOptions;
using daved_test::TestCert;
using daved_test::TestPki;

// Frees the stack but not its certificates, which still belong to their TestCert. sk_X509_pop_free
// would release references the stack does not own.
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using Chain = std::unique_ptr<STACK_OF(X509), ChainFree>;

// Pushing takes no reference, so each TestCert must outlive the chain. Certificates go in leaf
// first, and an empty list gives an empty stack, not a null one.
Chain chainOf(std::initializer_list<const TestCert *> certs) {
  Chain chain(sk_X509_new_null());
  for (const TestCert *c : certs) {
    sk_X509_push(chain.get(), c->cert.get());
  }
  return chain;
}

// Makes the test platform root the native anchor for one test at a time. If SetUp fails its
// assertion the body is skipped, but TearDown still restores the default.
class NativeTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, tls_verify_set_native_trust_anchors(TestPki::get().platformRoot.certPem().c_str()));
  }
  void TearDown() override { tls_verify_set_native_trust_anchors(nullptr); }
};

TEST(TlsVerifyFingerprint, HasTheFormOfAPinnedKey) {
  const TestPki &pki = TestPki::get();
  // The function takes over the buffer it is given, so this has to come from malloc. The 99 in
  // length is there to be overwritten.
  char *text = static_cast<char *>(std::malloc(8));  // replaced, not leaked
  uint32_t length = 99;
  ASSERT_EQ(0, get_x509_fingerprint(pki.builtinLeaf.cert.get(), &text, &length));
  ASSERT_NE(nullptr, text);
  // The prefix "sha256//" has 8 characters and the base64 form of a 32-byte digest has 44.
  EXPECT_EQ(52u, std::string(text).size());
  EXPECT_EQ(0, std::string(text).rfind("sha256//", 0));
  EXPECT_EQ(pki.builtinLeaf.fingerprint(), text);
  // This output is not the length of the string, which is 52.
  EXPECT_EQ(45u, length);
  // The earlier result goes back in and is replaced by the new text, so one free at the end is
  // enough.
  EXPECT_EQ(0, get_x509_fingerprint(pki.builtinLeafOtherKey.cert.get(), &text, &length));
  EXPECT_EQ(pki.builtinLeafOtherKey.fingerprint(), text);
  std::free(text);
  text = nullptr;
  // A null certificate also resets the outputs: length still held 45 from the calls above and must
  // become 0.
  EXPECT_EQ(-1, get_x509_fingerprint(nullptr, &text, &length));
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(0u, length);
}

TEST(TlsVerifyHostname, AddressesAndNames) {
  LeafOptions options;
  options.altNames = "DNS:dm.example.com,DNS:256.1.1.1,IP:192.168.1.10,IP:fe80::1,IP:2001:db8::1";
  const TestCert cert = daved_test::makeLeaf(&TestPki::get().builtinRoot, options);
  // The two spellings of 2001:db8::1 both match, so addresses are compared by value and not as
  // text. Names ignore case and one trailing dot, while the parent domain example.com does not
  // match dm.example.com.
  struct Case {
    const char *host;
    bool match;
  } cases[] = {
      {"192.168.1.10", true},
      {"192.168.1.11", false},
      {"256.1.1.1", true},  // not an address: compared as a DNS name
      {"fe80::1", true},
      {"2001:db8::1", true},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", true},
      {"2001:db8::2", false},
      {":", false},  // matches the IPv6 pattern but is no address
      {"dm.example.com", true},
      {"dm.example.com.", true},
      {"DM.Example.COM", true},
      {"example.com", false},
      {"", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.match, Daved::TlsVerify::verifyHostname(cert.cert.get(), c.host)) << c.host;
  }
  EXPECT_FALSE(Daved::TlsVerify::verifyHostname(nullptr, "dm.example.com"));
}

// A missing intermediate and an unknown root give the same code, since in both cases the search
// for an issuer ends without a local certificate.
TEST(TlsVerifyOssl, ChainsAgainstAnchors) {
  const TestPki &pki = TestPki::get();
  Chain builtinAnchors = chainOf({&pki.builtinRoot});
  Chain platformAnchors = chainOf({&pki.platformRoot});
  struct Case {
    const char *name;
    Chain chain;
    // Borrowed from the two stacks above, which must outlive the table. Null stands for no anchors
    // at all and gives its own code.
    STACK_OF(X509) * anchors;
    int expected;
  } cases[] = {
      {"built-in leaf", chainOf({&pki.builtinLeaf}), builtinAnchors.get(), X509_V_OK},
      {"leaf and intermediate", chainOf({&pki.platformLeaf, &pki.platformIntermediate}),
       platformAnchors.get(), X509_V_OK},
      {"missing intermediate", chainOf({&pki.platformLeaf}), platformAnchors.get(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"unknown issuer", chainOf({&pki.platformLeaf, &pki.platformIntermediate}), builtinAnchors.get(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired", chainOf({&pki.expiredLeaf, &pki.platformIntermediate}), platformAnchors.get(),
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"self-signed", chainOf({&pki.selfSigned}), builtinAnchors.get(),
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"no anchors", chainOf({&pki.builtinLeaf}), nullptr, X509_V_ERR_CERT_UNTRUSTED},
      {"empty chain", chainOf({}), builtinAnchors.get(), X509_V_ERR_UNSPECIFIED},
  };
  for (Case &c : cases) {
    EXPECT_EQ(c.expected, Daved::TlsVerify::verifyOssl(c.chain.get(), c.anchors)) << c.name;
  }
  // A null chain is reported like an empty one.
  EXPECT_EQ(X509_V_ERR_UNSPECIFIED, Daved::TlsVerify::verifyOssl(nullptr, builtinAnchors.get()));
}

// The code alone carries the result here; standard output has to stay empty.
TEST(TlsVerifyOssl, NullAnchorsGiveUntrustedWithoutAMessage) {
  Chain chain = chainOf({&TestPki::get().builtinLeaf});
  testing::internal::CaptureStdout();
  EXPECT_EQ(X509_V_ERR_CERT_UNTRUSTED, Daved::TlsVerify::verifyOssl(chain.get(), nullptr));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// With null as second argument the anchors set by the fixture apply. The chain check takes no host
// name, so a certificate for another host passes and verifyHostname has to be called separately.
TEST_F(NativeTrust, PlatformStoreDecides) {
  const TestPki &pki = TestPki::get();
  struct Case {
    const char *name;
    Chain chain;
    int expected;
  } cases[] = {
      {"trusted chain", chainOf({&pki.platformLeaf, &pki.platformIntermediate}), X509_V_OK},
      {"wrong host is not checked here", chainOf({&pki.wrongHostLeaf, &pki.platformIntermediate}), X509_V_OK},
      {"expired", chainOf({&pki.expiredLeaf, &pki.platformIntermediate}), X509_V_ERR_CERT_HAS_EXPIRED},
      {"unknown issuer", chainOf({&pki.builtinLeaf}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"self-signed", chainOf({&pki.selfSigned}), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (Case &c : cases) {
    EXPECT_EQ(c.expected, Daved::TlsVerify::verifyNative(c.chain.get(), nullptr)) << c.name;
  }
  // Anchors passed in replace the platform's instead of adding to them. The built-in leaf now
  // passes although it failed above, and the platform chain now fails although it passed.
  Chain builtinAnchors = chainOf({&pki.builtinRoot});
  Chain builtin = chainOf({&pki.builtinLeaf});
  EXPECT_EQ(X509_V_OK, Daved::TlsVerify::verifyNative(builtin.get(), builtinAnchors.get()));
  Chain platform = chainOf({&pki.platformLeaf, &pki.platformIntermediate});
  EXPECT_NE(X509_V_OK, Daved::TlsVerify::verifyNative(platform.get(), builtinAnchors.get()));
}

TEST(TlsVerifyNativeSeam, RefusesTextWithoutCertificates) {
  // Text that holds no certificate is an error, whereas null is a valid request to go back to the
  // default.
  EXPECT_EQ(-1, tls_verify_set_native_trust_anchors("not a certificate"));
  EXPECT_EQ(0, tls_verify_set_native_trust_anchors(nullptr));
}

// The pinned-key check as a handshake would call it: once per certificate,
// the leaf at depth 0.
class PinnedKey : public ::testing::Test {
 protected:
  bool check(const std::string &expected, const TestCert &leaf, int depth, int *error) {
    // The store is declared before the context that refers to it, so the context is destroyed
    // first.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.cert.get(), nullptr);
    // No chain verification runs here, so the current certificate and depth that it would have
    // supplied are set by hand.
    X509_STORE_CTX_set_current_cert(ctx.get(), leaf.cert.get());
    X509_STORE_CTX_set_error_depth(ctx.get(), depth);
    // Starting from an error makes it visible that a match itself sets X509_V_OK.
    X509_STORE_CTX_set_error(ctx.get(), X509_V_ERR_UNSPECIFIED);
    const bool accepted = Daved::TlsVerify::verifyPinnedKey(expected, ctx.get());
    *error = X509_STORE_CTX_get_error(ctx.get());
    return accepted;
  }
};

TEST_F(PinnedKey, MatchingSelfSignedAcceptedDifferentCaSignedRefused) {
  const TestPki &pki = TestPki::get();
  int error = -1;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check(pki.selfSigned.fingerprint(), pki.selfSigned, 0, &error));
  EXPECT_EQ(X509_V_OK, error);
  // The leaf is signed by a CA, but its key is not the pinned one, so the signature does not help
  // it.
  EXPECT_FALSE(check(pki.selfSigned.fingerprint(), pki.builtinLeaf, 0, &error));
  EXPECT_EQ(X509_V_ERR_CERT_UNTRUSTED, error);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Fingerprint matched (" + pki.selfSigned.fingerprint() + ")."));
  EXPECT_NE(std::string::npos, log.find("Fingerprint mismatch (expected=" + pki.selfSigned.fingerprint() +
                                        ", actual=" + pki.builtinLeaf.fingerprint() + ")"));
}

TEST_F(PinnedKey, ComparesTheWholeText) {
  const TestPki &pki = TestPki::get();
  const std::string pin = pki.selfSigned.fingerprint();
  int error = -1;
  testing::internal::CaptureStderr();
  // The pin has 52 characters. A 45-character prefix, the pin with one more character and an empty
  // pin are all refused, so no partial match counts.
  EXPECT_FALSE(check(pin.substr(0, 45), pki.selfSigned, 0, &error));
  EXPECT_FALSE(check(pin + "x", pki.selfSigned, 0, &error));
  EXPECT_FALSE(check("", pki.selfSigned, 0, &error));
  // Issuers pass unchecked; the leaf decides.
  EXPECT_TRUE(check(pin, pki.builtinRoot, 1, &error));
  testing::internal::GetCapturedStderr();
  // Without a store context there is nothing to check, and both callbacks refuse.
  EXPECT_FALSE(Daved::TlsVerify::verifyPinnedKey(pin, nullptr));
  EXPECT_FALSE(Daved::TlsVerify::verifyNativeTrust(nullptr));
}

}  // namespace
