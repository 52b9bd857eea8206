// The built-in trust anchors of the Domain Manager client. The CA
// certificate's private key was discarded when it was made; both values are
// public and only ever compared or trusted.
#include "dapi_auth.h"

#include <mutex>
#include <string>

namespace {

// Supplies the CA certificate and the v1 fingerprint that the client uses as trust anchors, either
// built in or overridden by a test. The getters and the setter share one mutex, and a flag for
// each value selects between override and constant.
const char kCaCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDczCCAlugAwIBAgIUfHbf/uY+2yiC2FSB9h6kIPvVORwwDQYJKoZIhvcNAQEL\n"
    "BQAwQDELMAkGA1UEBhMCREUxFTATBgNVBAoMDEtlc3RvdiBBdWRpbzEaMBgGA1UE\n"
    "AwwRRGF2ZWQgRERNIFJvb3QgQ0EwIBcNMjYxMjE4MTkxNTU3WhgPMjA1MTEyMTIx\n"
    "OTE1NTdaMEAxCzAJBgNVBAYTAkRFMRUwEwYDVQQKDAxLZXN0b3YgQXVkaW8xGjAY\n"
    "BgNVBAMMEURhdmVkIERETSBSb290IENBMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A\n"
    "MIIBCgKCAQEAy2nLwMsMJ9gf2lkakk1omW4x0xYT5jM+iw6HzSjG3NUo0mseOJwN\n"
    "nN7vknM70T6n2SPKnSIMYK9RjDhy/76IHURqGI2BjfuvyYIF+BdzblgCrlIvlDLW\n"
    "C+kQpwTV+pP4Gs4c1tbfHkWpkQOzFTLpdUHVnEJz6bTTPP8BYT07Bkrmq4hkRTdh\n"
    "c9X3LiLV4nSiM+2XB0W8WfES3dqE0Pcd7/wPvbvBapdvTaX0MwTKxCZS/7H+rNPo\n"
    "RovFWfNBqfTzmeuf4giRdawzjzu9rdaZdf8/bOm5Y/EUA8o71rjy10j1R8mx65vF\n"
    "uzWcvzpsh/AUkd7E7nl3llvDiJEC0RP4oQIDAQABo2MwYTAdBgNVHQ4EFgQUFbxL\n"
    "K16jWsu6fF1Zk3TFXiiq8bwwHwYDVR0jBBgwFoAUFbxLK16jWsu6fF1Zk3TFXiiq\n"
    "8bwwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwDQYJKoZIhvcNAQEL\n"
    "BQADggEBACroEd69pwU4Lwh9KjNvIgjfYbP81xvgxuJcqHTplcjOpqyVK2/qiSuc\n"
    "fi7TjSNvwGehZrBFPZD1y0M+PuAg/9/EW6643dIXB3lz6Ghnl0Eui8MqN9rir7wv\n"
    "TcC9Qz8sEhbMFJ/QebIgpvEeS3Y4T9gMY+Tf1i3A1VJjrNjN633IehS52bHHAZ89\n"
    "ABLFbF9CYkKaDB6ce+d6zQYPESN7wpKyvfQ0hc5DVFrSWz8/2KiZ1biHIFJ6GUB5\n"
    "iJLcPtafSKay6Zag1reEsrR+fyRUUcRRO/aaOj8QIZ6Z7oA3/5S/M4JxZLNCt1sG\n"
    "DSDH85BNEmJXOGQupZJMIyodW+RD/ww=\n"
    "-----END CERTIFICATE-----\n";

// Compared as a whole string with the fingerprint read from the server, so it must keep the same
// "sha256//" plus Base64 form, which is also the form libcurl takes for a pinned key.
const char kDdmV1Fingerprint[] = "sha256//s8/G/T1PC9hKbY3ppNEaZ0JnfhzG+O5pYgBDRXDJRjI=";

// Set by tests before any client runs; read on the event loop's thread.
std::mutex sLock;
std::string sCaOverride, sFingerprintOverride;
// Separate flags let an empty override differ from having none.
bool sHaveCa = false, sHaveFingerprint = false;

}  // namespace

// The lock covers only the choice. An override's pointer is used after it is released and becomes
// invalid when the setter runs again.
extern "C" const char *dapi_auth__get_ca_cert(void) {
  std::lock_guard<std::mutex> lock(sLock);
  return sHaveCa ? sCaOverride.c_str() : kCaCert;
}

extern "C" const char *dapi_auth__get_ddm_v1_fingerprint(void) {
  std::lock_guard<std::mutex> lock(sLock);
  return sHaveFingerprint ? sFingerprintOverride.c_str() : kDdmV1Fingerprint;
}

// Both values are replaced in each call, and null restores the built-in one. Passing only a
// certificate therefore also removes an earlier fingerprint override.
extern "C" void dapi_auth__set_builtin_trust_for_testing(const char *ca_pem, const char *v1_fingerprint) {
  std::lock_guard<std::mutex> lock(sLock);
  sHaveCa = ca_pem != nullptr;
  sCaOverride = ca_pem ? ca_pem : "";
  sHaveFingerprint = v1_fingerprint != nullptr;
  sFingerprintOverride = v1_fingerprint ? v1_fingerprint : "";
}
