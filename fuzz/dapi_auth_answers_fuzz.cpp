// The first byte picks the answer (identify or login), the API version, the
// HTTP status class and whether the version-1 pin matched; the rest is the
// body. A successful login must leave a token within its bounds.
#include "dapi_auth_internal.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t selector = data[0];
  SecretBuffer body;
  if (!body.append(reinterpret_cast<const char *>(data + 1), size - 1)) {
    return 0;
  }
  dapi_auth auth;  // no environment: nothing is logged
  auth.apiVersion = (selector & 2) ? 2 : 1;
  const long status = (selector & 4) ? 401 : 200;
  if (selector & 1) {
    const unsigned result = dapi_auth_read_login(&auth, "fuzz", body, status);
    if (result == DAPI_AUTH_RESULT_SUCCESS &&
        (auth.token.empty() || auth.token.size() > DAPI_AUTH_MAX_TOKEN_LENGTH ||
         (auth.serviceProtocolVersion != 1 && auth.serviceProtocolVersion != 2))) {
      std::abort();
    }
  } else {
    uint16_t version = 0;
    const unsigned result = dapi_auth_read_identify(&auth, "fuzz", body, (selector & 8) != 0, &version);
    if (result == DAPI_AUTH_RESULT_SUCCESS && version != 1 && version != 2) {
      std::abort();
    }
  }
  return 0;
}
