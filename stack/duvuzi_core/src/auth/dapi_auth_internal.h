// What the HTTPS client's sources share: the handle, the secret-holding
// buffer, the certificate side (TLS verification callback, key fingerprint)
// and the readers of the JSON answers.
#pragma once

#include "dapi_auth.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/select.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace dapi_auth_detail {

// Memory that may hold a secret (the response of a login holds the token,
// the form the password): wiped before it is given back, also when it grows.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;
  ~SecretBuffer() { clear(); }

  // False when memory runs out; the buffer then keeps what it had.
  bool append(const char *data, size_t n) {
    if (size_ + n + 1 > capacity_) {
      size_t capacity = capacity_ ? capacity_ : 256;
      while (capacity < size_ + n + 1) {
        capacity *= 2;
      }
      char *grown = static_cast<char *>(std::malloc(capacity));
      if (grown == nullptr) {
        return false;
      }
      if (data_ != nullptr) {
        std::memcpy(grown, data_, size_);
        OPENSSL_cleanse(data_, capacity_);
        std::free(data_);
      }
      data_ = grown;
      capacity_ = capacity;
    }
    if (n != 0) {
      std::memcpy(data_ + size_, data, n);
    }
    size_ += n;
    data_[size_] = '\0';
    return true;
  }

  void clear() {
    if (data_ != nullptr) {
      OPENSSL_cleanse(data_, capacity_);
      std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  void swap(SecretBuffer &other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  const char *c_str() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace dapi_auth_detail

using dapi_auth_detail::SecretBuffer;

struct dapi_auth {
  aud_env *env = nullptr;
  void *context = nullptr;
  int state = DAPI_AUTH_STATE_IDLE;
  CURL *easy = nullptr;
  CURLM *multi = nullptr;
  int highestSocket = -1;
  fd_set readSet, writeSet, exceptSet;
  aud_timer_event *timer = nullptr;
  SecretBuffer response;
  SecretBuffer form;  // the login body, holding the password
  std::string baseUrl;
  int verifySource = DAPI_AUTH_VERIFY_NONE;
  char *hostIdentity = nullptr;
  uint32_t hostIdentityLength = 0;
  std::string host;
  bool haveHost = false;
  uint16_t port = 0;
  std::string graphQlUrl;
  SecretBuffer token;
  uint16_t servicePort = 0;
  uint16_t serviceProtocolVersion = 0;
  uint16_t devicePort = 0;
  uint16_t apiVersion = 0;
  dapi_auth_callback_fn callback = nullptr;
  long connectTimeoutMs = DAPI_AUTH_CONNECT_TIMEOUT_MS;
  long transferTimeoutMs = DAPI_AUTH_TRANSFER_TIMEOUT_MS;
  char errorText[CURL_ERROR_SIZE];
};

// Logs at Error, the level of every line of this client.
void dapi_auth_log(dapi_auth *auth, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// libcurl's SSL-context hook: hands the handle to the verification callback.
CURLcode dapi_auth_sslctx_function(CURL *easy, void *sslCtx, void *user);
// The key fingerprint of the server's first certificate with a PEM entry in
// libcurl's certificate information: 1 with the text (see
// get_x509_fingerprint), 0 without.
int dapi_auth_get_fingerprint(CURL *easy, char **text, uint32_t *length);

// The identify answer: the API version, or the result that says why none.
unsigned int dapi_auth_read_identify(dapi_auth *auth, const char *who, const SecretBuffer &body,
                                     bool pinMatched, uint16_t *version);
// The login answer: on success the token, ports, protocol version and GraphQL
// URL are stored in the handle.
unsigned int dapi_auth_read_login(dapi_auth *auth, const char *who, const SecretBuffer &body, long status);
