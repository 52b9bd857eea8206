// The readers of the Domain Manager's JSON answers to identify and login.
#include "dapi_auth_internal.h"

#include <jansson.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

namespace {

// 0 with the value when the whole text is a number in the signed 32-bit
// range; 1 above it, 2 below it, 3 for an empty text, a text starting with
// white space, or trailing characters.
int str2int(const char *text, int base, int *out) {
  // strtoll skips leading white space by itself, so " 401" has to be refused here. The cast
  // matters because isspace is undefined for a negative char.
  if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
    return 3;
  }
  char *end = nullptr;
  // strtoll reports overflow through errno and does not reset it on success, so an old ERANGE
  // would pass for a range error below.
  errno = 0;
  const long long value = std::strtoll(text, &end, base);
  // Tested before the range, so "99999999999x" gives 3 and not 1.
  if (*end != '\0') {
    return 3;
  }
  // "3000000000" fits a long long but exceeds INT_MAX and gives 1. A text too large even for a
  // long long is clamped by strtoll and is recognised by ERANGE with a positive value.
  if ((errno == ERANGE && value > 0) || value > INT_MAX) {
    return 1;
  }
  if ((errno == ERANGE && value < 0) || value < INT_MIN) {
    return 2;
  }
  *out = static_cast<int>(value);
  return 0;
}

}  // namespace

// The first "v1" or "v2" in the server's order wins: ["v3","v2","v1"] gives 2. The function reads
// *version without setting it first, so the caller must pass it in as 0.
unsigned int dapi_auth_read_identify(dapi_auth *auth, const char *who, const SecretBuffer &body,
                                     bool pinMatched, uint16_t *version) {
  unsigned int result = DAPI_AUTH_RESULT_SUCCESS;
  if (result == DAPI_AUTH_RESULT_SUCCESS) {
    bool sawString = false;
    json_error_t error;
    json_t *root = json_loadb(body.c_str(), body.size(), 0, &error);
    if (root == nullptr) {
      dapi_auth_log(auth, "%s: Error in server response: on line %d: %s\n", who, error.line, error.text);
    } else if (json_is_array(root)) {
      for (size_t i = 0; i < json_array_size(root); ++i) {
        const char *text = json_string_value(json_array_get(root, i));
        if (text == nullptr) {
          continue;
        }
        // Tells a list of unknown versions (no supported version) from an answer without a single
        // string in it (malformed).
        sawString = true;
        if (std::strcmp(text, "v1") == 0) {
          *version = 1;
          break;
        }
        if (std::strcmp(text, "v2") == 0) {
          *version = 2;
          break;
        }
      }
    }
    // json_decref accepts null, so the path of a failed parse may come through here too.
    json_decref(root);
    // With a matched pin the call succeeds whatever the body held, even when it did not parse;
    // version 1 is then assumed.
    if (pinMatched) {
      if (*version == 0) {
        *version = 1;
      }
    } else if (*version == 0) {
      result = sawString ? DAPI_AUTH_RESULT_NO_SUPPORTED_VERSION : DAPI_AUTH_RESULT_MALFORMED_RESPONSE;
    }
  }
  return result;
}

// Values are gathered in locals and reach the handle at the end, so an answer refused along the
// way leaves the handle's earlier token, ports and URL untouched.
unsigned int dapi_auth_read_login(dapi_auth *auth, const char *who, const SecretBuffer &body, long status) {
  json_error_t error;
  json_t *root = json_loadb(body.c_str(), body.size(), 0, &error);
  if (root == nullptr) {
    // jansson's text may quote the body, and with it the token.
    dapi_auth_log(auth, "%s: Error in server response: on line %d, column %d\n", who, error.line,
                  error.column);
    return DAPI_AUTH_RESULT_MALFORMED_RESPONSE;
  }
  // Frees the tree on every return below. The strings read from it point into the tree and must be
  // copied before then.
  std::unique_ptr<json_t, decltype(&json_decref)> owner(root, json_decref);
  if (!json_is_object(root)) {
    return DAPI_AUTH_RESULT_MALFORMED_RESPONSE;
  }
  // For API version 1 the "error" member decides and the HTTP status is not looked at. An error
  // other than 400, 401 or 404 falls through to the token check.
  if (auth->apiVersion == 1) {
    if (const char *serverError = json_string_value(json_object_get(root, "error"))) {
      dapi_auth_log(auth, "%s: Error returned from server: %s\n", who, serverError);
      int code = 0;
      // An error text that is not a number, such as "Not found", counts as code 0.
      if (str2int(serverError, 10, &code) != 0) {
        code = 0;
      }
      if (code == 400 || code == 401 || code == 404) {
        return DAPI_AUTH_RESULT_UNAUTHORISED;
      }
    }
  } else if (status < 200 || status > 299) {
    // 401 and 403 mean refused credentials; another status outside 200 to 299, such as 500, is
    // reported as a failed connection.
    return status == 401 || status == 403 ? DAPI_AUTH_RESULT_UNAUTHORISED : DAPI_AUTH_RESULT_CONNECT_FAILED;
  }
  json_t *tokenValue = json_object_get(root, "authToken");
  const char *token = json_string_value(tokenValue);
  if (token == nullptr) {
    return DAPI_AUTH_RESULT_MALFORMED_RESPONSE;
  }
  const size_t tokenLength = json_string_length(tokenValue);
  // The token is kept as a C string as well, so a length that differs from strlen would mean a
  // token cut short at a NUL.
  if (tokenLength == 0 || tokenLength > DAPI_AUTH_MAX_TOKEN_LENGTH || std::strlen(token) != tokenLength) {
    return DAPI_AUTH_RESULT_MALFORMED_RESPONSE;
  }
  // These defaults stand where the answer gives nothing else: the version 1 branch sets just the
  // service port.
  uint16_t servicePort = 0, protocolVersion = 1, devicePort = 8000;
  std::string graphQl;
  if (auth->apiVersion == 1) {
    const char *service = json_string_value(json_object_get(root, "service"));
    char serviceHost[99];
    unsigned int port = 0;
    // "host:8443" yields both conversions. The width 98 leaves room for the terminator in
    // serviceHost, whose content is not used afterwards.
    if (service == nullptr || std::sscanf(service, "%98[^:]:%99u", serviceHost, &port) != 2) {
      return DAPI_AUTH_RESULT_MALFORMED_RESPONSE;
    }
    servicePort = static_cast<uint16_t>(port);
  } else {
    json_t *port = json_object_get(root, "servicePort");
    if (!json_is_integer(port)) {
      return DAPI_AUTH_RESULT_MALFORMED_RESPONSE;
    }
    servicePort = static_cast<uint16_t>(json_integer_value(port));
    json_t *versions = json_object_get(root, "serviceProtocolVersions");
    if (json_is_array(versions) && json_array_size(versions) != 0) {
      // A missing or empty list keeps protocol 1. In a filled list the first 2 or 1 wins, so
      // [3,2,1] gives 2, while [3] leaves 0 and is refused below.
      protocolVersion = 0;
      for (size_t i = 0; i < json_array_size(versions); ++i) {
        json_t *v = json_array_get(versions, i);
        if (json_is_integer(v) && (json_integer_value(v) == 2 || json_integer_value(v) == 1)) {
          protocolVersion = static_cast<uint16_t>(json_integer_value(v));
          break;
        }
      }
      if (protocolVersion == 0) {
        return DAPI_AUTH_RESULT_NO_SUPPORTED_VERSION;
      }
    }
    json_t *device = json_object_get(root, "devicePort");
    if (json_is_integer(device)) {
      devicePort = static_cast<uint16_t>(json_integer_value(device));
    }
    if (const char *url = json_string_value(json_object_get(root, "graphQl"))) {
      graphQl = url;
    }
  }
  // append adds to what is there, so the earlier token has to be wiped first.
  auth->token.clear();
  if (!auth->token.append(token, tokenLength)) {
    dapi_auth_log(auth, "%s: failed to allocate memory for auth token\n", who);
    return DAPI_AUTH_RESULT_NO_TRANSFER;
  }
  auth->servicePort = servicePort;
  auth->serviceProtocolVersion = protocolVersion;
  auth->devicePort = devicePort;
  auth->graphQlUrl = graphQl;
  return DAPI_AUTH_RESULT_SUCCESS;
}
