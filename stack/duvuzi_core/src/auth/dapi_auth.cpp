// HTTPS identify and login over libcurl's multi interface, driven by the
// environment's event loop.
#include "dapi_auth_internal.h"

#include "aud_event_loop.h"
#include "aud_log.h"
#include "aud_time.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <new>

namespace {

// Runs the Domain Manager exchange in two steps: identify fetches "/dapi" and records the server's
// fingerprint and API version, then login posts the credentials with that fingerprint pinned and
// keeps the token. Both set up a transfer with initCurl() and start it with begin(); from then on
// socket and timer events enter process(), which performs one libcurl step and either watches the
// sockets again or completes the request. Completion reads what it needs from the curl handles,
// tears them down, sets the next state and calls the callback last. The state field decides which
// calls are accepted, and a host must be set before identifying.
bool validHost(const char *host) {
  const size_t length = std::strlen(host);
  if (length == 0 || length > DAPI_AUTH_MAX_HOST_LENGTH) {
    return false;
  }
  in_addr ipv4;
  if (inet_pton(AF_INET, host, &ipv4) == 1) {
    return true;
  }
  // ASCII only: isalnum() would follow the process's locale, and a
  // single-byte locale takes bytes above 127 for letters.
  for (size_t i = 0; i < length; ++i) {
    const char c = host[i];
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!(letterOrDigit || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Drops the message when the environment has no log. The auth pointer itself must not be null,
// because it is read before any check.
void dapi_auth_log(dapi_auth *auth, const char *fmt, ...) {
  if (auth->env == nullptr || auth->env->log == nullptr) {
    return;
  }
  va_list args;
  va_start(args, fmt);
  aud_vlog(auth->env->log, AUD_LOGLEVEL_ERROR, fmt, args);
  va_end(args);
}

namespace {

// libcurl's write callback, called with each piece of the body. Returning a number other than the
// bytes offered makes libcurl abort the transfer, which transferResult() then reports through its
// default case as a connection error.
size_t write_data(char *data, size_t size, size_t count, void *user) {
  auto *auth = static_cast<dapi_auth *>(user);
  // Checks by division first, because size * count could wrap around and pass the size limit below
  // as a small number.
  if (count != 0 && size > SIZE_MAX / count) {
    return 0;
  }
  const size_t n = size * count;
  // The limit applies to the whole collected body, not to one piece. What was collected so far is
  // dropped too, so no truncated body is left to parse.
  if (auth->response.size() + n > DAPI_AUTH_MAX_RESPONSE_SIZE) {
    auth->response.clear();
    return 0;
  }
  if (!auth->response.append(data, n)) {
    std::fputs("Failed to allocate memory.\n", stderr);
    auth->response.clear();
    return 0;
  }
  return n;
}

// The identity is released with std::free, so whatever is stored in hostIdentity must come from
// malloc. Clearing the pointer lets this be called again without a double free.
void freeIdentity(dapi_auth *auth) {
  std::free(auth->hostIdentity);
  auth->hostIdentity = nullptr;
  auth->hostIdentityLength = 0;
}

// Undoes what addSockets() registered by walking the same three sets. It must therefore run before
// curl_multi_fdset() refills them; otherwise the loop would keep handlers for descriptors nobody
// remembers. With highestSocket at -1 the walk does nothing.
void removeSockets(dapi_auth *auth) {
  for (int fd = 0; fd <= auth->highestSocket; ++fd) {
    if (FD_ISSET(fd, &auth->readSet)) {
      aud_event_loop_socket_update(auth->env->loop, fd, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                   AUD_SOCKET_UPDATE_EXISTING);
    }
    if (FD_ISSET(fd, &auth->writeSet)) {
      aud_event_loop_socket_update(auth->env->loop, fd, AUD_SOCKET_EVENT_WRITE, nullptr, nullptr,
                                   AUD_SOCKET_UPDATE_EXISTING);
    }
    if (FD_ISSET(fd, &auth->exceptSet)) {
      aud_event_loop_socket_update(auth->env->loop, fd, AUD_SOCKET_EVENT_EXCEPT, nullptr, nullptr,
                                   AUD_SOCKET_UPDATE_EXISTING);
    }
  }
  FD_ZERO(&auth->readSet);
  FD_ZERO(&auth->writeSet);
  FD_ZERO(&auth->exceptSet);
  auth->highestSocket = -1;
}

void armTimer(dapi_auth *auth, long delayMs) {
  if (auth->timer == nullptr) {
    return;
  }
  // Splits milliseconds into seconds and microseconds: 980 ms becomes {0, 980000}, 1000 ms becomes
  // {1, 0}.
  const aud_utime_t delay = {delayMs / 1000, static_cast<int32_t>((delayMs % 1000) * 1000)};
  aud_timer_event_update_single(auth->timer, nullptr, &delay);
}

// The delay libcurl asks for: 980 ms when it names none, at most 1 s.
long transferDelayMs(dapi_auth *auth) {
  long timeout = -1;
  curl_multi_timeout(auth->multi, &timeout);
  if (timeout < 0) {
    return 980;
  }
  return timeout > 1000 ? 1000 : timeout;
}

// Watches what libcurl asks for. While it offers no socket (a name lookup on
// its own thread, for one) the timer polls it every 100 ms instead.
void addSockets(dapi_auth *auth) {
  FD_ZERO(&auth->readSet);
  FD_ZERO(&auth->writeSet);
  FD_ZERO(&auth->exceptSet);
  auth->highestSocket = -1;
  // On failure the sets may be unusable, so highestSocket goes back to -1, which keeps
  // removeSockets() from walking them, and the timer alone keeps the transfer moving.
  if (curl_multi_fdset(auth->multi, &auth->readSet, &auth->writeSet, &auth->exceptSet,
                       &auth->highestSocket) != CURLM_OK) {
    auth->highestSocket = -1;
    armTimer(auth, 100);
    return;
  }
  if (auth->highestSocket < 0) {
    // A shorter delay from libcurl still wins: 20 ms stays 20, while 250 ms or the default 980 ms
    // is cut to 100.
    const long delay = transferDelayMs(auth);
    armTimer(auth, delay < 100 ? delay : 100);
    return;
  }
  // A descriptor can be in more than one set and then gets one registration per event kind, which
  // is how removeSockets() takes them away again.
  for (int fd = 0; fd <= auth->highestSocket; ++fd) {
    if (FD_ISSET(fd, &auth->readSet)) {
      aud_event_loop_socket_update(auth->env->loop, fd, AUD_SOCKET_EVENT_READ, dapi_auth__handle_socket_event,
                                   auth, AUD_SOCKET_UPDATE_NEW);
    }
    if (FD_ISSET(fd, &auth->writeSet)) {
      aud_event_loop_socket_update(auth->env->loop, fd, AUD_SOCKET_EVENT_WRITE,
                                   dapi_auth__handle_socket_event, auth, AUD_SOCKET_UPDATE_NEW);
    }
    if (FD_ISSET(fd, &auth->exceptSet)) {
      aud_event_loop_socket_update(auth->env->loop, fd, AUD_SOCKET_EVENT_EXCEPT,
                                   dapi_auth__handle_socket_event, auth, AUD_SOCKET_UPDATE_NEW);
    }
  }
  // The timer runs beside the sockets because libcurl's own time-outs need a call to
  // curl_multi_perform() even when no socket becomes ready.
  armTimer(auth, transferDelayMs(auth));
}

// Tears down a request in any stage, including one that initCurl() built only halfway. Watching
// stops first, while the descriptors still belong to libcurl, then the easy handle leaves the
// multi handle before either is destroyed. Anything wanted from the handles or from the response
// has to be taken out before this call.
void cleanupRequest(dapi_auth *auth) {
  if (auth->timer != nullptr) {
    aud_timer_event_stop(auth->timer);
  }
  removeSockets(auth);
  if (auth->multi != nullptr && auth->easy != nullptr) {
    curl_multi_remove_handle(auth->multi, auth->easy);
  }
  if (auth->easy != nullptr) {
    curl_easy_cleanup(auth->easy);
    auth->easy = nullptr;
  }
  if (auth->multi != nullptr) {
    curl_multi_cleanup(auth->multi);
    auth->multi = nullptr;
  }
  auth->response.clear();
  // The form goes last: libcurl was given a pointer into it, not a copy, so it has to outlive the
  // easy handle.
  auth->form.clear();
}

// The ports of the last login stay in place, but their getters refuse them unless the state is
// TOKEN_ACQUIRED.
void discardToken(dapi_auth *auth) {
  auth->token.clear();
  auth->graphQlUrl.clear();
}

// Builds the handles and options shared by identify and login, without starting any traffic. On
// failure everything is released again, so callers only return the error. As that cleanup also
// clears the form, login fills the form after this call.
aud_error_t initCurl(dapi_auth *auth, const std::string &url) {
  auth->easy = curl_easy_init();
  auth->multi = curl_multi_init();
  if (auth->easy == nullptr || auth->multi == nullptr) {
    cleanupRequest(auth);
    return AUD_ERR_NOMEMORY;
  }
  std::memset(auth->errorText, 0, sizeof auth->errorText);
  CURL *e = auth->easy;
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
  // Makes libcurl keep the peer's certificate details, so that they can still be read from the
  // handle after the transfer.
  ok = ok && curl_easy_setopt(e, CURLOPT_CERTINFO, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_data) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, auth) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, dapi_auth_sslctx_function) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, auth) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
  // libcurl keeps this pointer and writes to it during the transfer. The buffer is a member of
  // auth and so outlives the handle.
  ok = ok && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, auth->errorText) == CURLE_OK;
  // The verification callback decides with stores of its own; libcurl's
  // default bundle would only be loaded for nothing on every connection.
  ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  // Never a proxy from the environment, never a redirect, no signals (the
  // stack shares its process), no diagnostics that could show a request.
  ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_VERBOSE, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, auth->connectTimeoutMs) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, auth->transferTimeoutMs) == CURLE_OK;
  // Added last, and only if every option before it was accepted, so a partly configured handle
  // never starts.
  ok = ok && curl_multi_add_handle(auth->multi, e) == CURLM_OK;
  if (!ok) {
    cleanupRequest(auth);
    return AUD_ERR_FAULT;
  }
  auth->response.clear();
  return AUD_SUCCESS;
}

// The result of the finished transfer, from libcurl's done message.
unsigned int transferResult(dapi_auth *auth, const char *who, bool login) {
  // Stays in place if libcurl has no done message, for example when curl_multi_perform() itself
  // failed and the request is completed early.
  unsigned int result = DAPI_AUTH_RESULT_NO_TRANSFER;
  int pending = 0;
  while (CURLMsg *message = curl_multi_info_read(auth->multi, &pending)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    const CURLcode code = message->data.result;
    switch (code) {
      // Means only that the HTTP exchange completed. A 404 or 401 answer also arrives here as
      // success, so the callers look at the status themselves.
      case CURLE_OK:
        result = DAPI_AUTH_RESULT_SUCCESS;
        break;
      case CURLE_COULDNT_CONNECT:
        result = DAPI_AUTH_RESULT_CONNECT_FAILED;
        break;
      case CURLE_SSL_CONNECT_ERROR:
        result = DAPI_AUTH_RESULT_TLS_HANDSHAKE_ERROR;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        result = DAPI_AUTH_RESULT_CERTIFICATE_ERROR;
        break;
      case CURLE_OPERATION_TIMEDOUT: {
        // A time-out before any connection was made is a failed connect.
        curl_off_t connectTime = 0;
        // The connect time is in microseconds and stays 0 until a connection exists. A silent host
        // gives 0 and thus CONNECT_FAILED; one that connected after 35000 and then stalled gives
        // CONNECTION_ERROR.
        curl_easy_getinfo(auth->easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        dapi_auth_log(auth, "%s: Connect Error cURL code: %s\n", who, curl_easy_strerror(code));
        result = connectTime == 0 ? DAPI_AUTH_RESULT_CONNECT_FAILED : DAPI_AUTH_RESULT_CONNECTION_ERROR;
        break;
      }
      default:
        // Only login sets a pinned key, so only there can this code mean that the server differs
        // from the identified one. Both fingerprints are logged to make a replaced certificate
        // recognisable.
        if (login && code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
          char *seen = nullptr;
          uint32_t seenLength = 0;
          dapi_auth_get_fingerprint(auth->easy, &seen, &seenLength);
          dapi_auth_log(auth, "%s: Fingerprint mismatch: expected %s, got %s\n", who,
                        auth->hostIdentity ? auth->hostIdentity : "", seen ? seen : "");
          std::free(seen);
        } else {
          dapi_auth_log(auth, "%s: Connect Error cURL code: %s\n", who, curl_easy_strerror(code));
        }
        result = DAPI_AUTH_RESULT_CONNECTION_ERROR;
        break;
    }
    if (code != CURLE_OK && auth->errorText[0] != '\0') {
      dapi_auth_log(auth, "%s: cURL error: %s\n", who, auth->errorText);
    }
  }
  return result;
}

// Needs the easy handle, so call it before cleanupRequest(). The status is 0 when no response
// arrived.
long httpStatus(dapi_auth *auth) {
  long status = 0;
  curl_easy_getinfo(auth->easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Callers make this their last use of auth, after the state is set and the old request is gone, so
// the callback may start the next request on the same object.
void finish(dapi_auth *auth, unsigned int result) {
  if (auth->callback != nullptr) {
    auth->callback(auth->context, result);
  }
}

// Completes an identify. Success needs a finished transfer, a readable fingerprint, an acceptable
// status and a body that dapi_auth_read_identify() accepts; any failure resets the object to IDLE
// before the callback hears of it.
void processIdentifying(dapi_auth *auth) {
  static const char who[] = "dapi_auth__process_identifying_internal";
  unsigned int result = transferResult(auth, who, false);
  SecretBuffer body;
  // Moves the body out, because cleanupRequest() below clears auth->response.
  body.swap(auth->response);
  char *fingerprint = nullptr;
  uint32_t fingerprintLength = 0;
  // Only a completed transfer has certificates to read; a failed connect or
  // certificate check keeps its own result.
  if (result == DAPI_AUTH_RESULT_SUCCESS &&
      !dapi_auth_get_fingerprint(auth->easy, &fingerprint, &fingerprintLength)) {
    result = DAPI_AUTH_RESULT_NO_TRANSFER;
  }
  const long status = httpStatus(auth);
  cleanupRequest(auth);

  // A server whose fingerprint equals the built-in v1 one may answer with a status outside 200 to
  // 299 and still go on to dapi_auth_read_identify(). With a 404, for instance, a matching server
  // is examined further and another ends as CONNECT_FAILED.
  const bool pinMatched =
      fingerprint != nullptr && std::strcmp(fingerprint, dapi_auth__get_ddm_v1_fingerprint()) == 0;
  if (result == DAPI_AUTH_RESULT_SUCCESS && !pinMatched && (status < 200 || status > 299)) {
    result = DAPI_AUTH_RESULT_CONNECT_FAILED;
  }
  uint16_t version = 0;
  if (result == DAPI_AUTH_RESULT_SUCCESS) {
    result = dapi_auth_read_identify(auth, who, body, pinMatched, &version);
  }
  if (result == DAPI_AUTH_RESULT_SUCCESS) {
    auth->apiVersion = version;
    // The old identity is freed before auth takes over the new string. On the failure path the
    // string was never handed over and is freed locally instead.
    freeIdentity(auth);
    auth->hostIdentity = fingerprint;
    auth->hostIdentityLength = fingerprintLength;
    auth->state = DAPI_AUTH_STATE_IDENTIFIED;
  } else {
    std::free(fingerprint);
    dapi_auth__reset(auth);
  }
  finish(auth, result);
}

// Completes a login. The status is passed to dapi_auth_read_login() rather than judged here. A
// failure falls back to IDENTIFIED, not IDLE, so the caller can try other credentials without
// identifying again.
void processAcquiringToken(dapi_auth *auth) {
  static const char who[] = "dapi_auth__process_acquiring_token_internal";
  unsigned int result = transferResult(auth, who, true);
  SecretBuffer body;
  body.swap(auth->response);
  const long status = httpStatus(auth);
  cleanupRequest(auth);
  if (result == DAPI_AUTH_RESULT_SUCCESS) {
    auth->graphQlUrl.clear();
    // Zeroed before parsing, so that a response without a port does not leave the value of an
    // earlier login behind.
    auth->servicePort = 0;
    auth->devicePort = 0;
    result = dapi_auth_read_login(auth, who, body, status);
  }
  body.clear();
  if (result == DAPI_AUTH_RESULT_SUCCESS) {
    auth->state = DAPI_AUTH_STATE_TOKEN_ACQUIRED;
  } else {
    discardToken(auth);
    auth->state = DAPI_AUTH_STATE_IDENTIFIED;
  }
  finish(auth, result);
}

// Picks the handler by state, so the state must already name the running request when this is
// called.
void completeCurrent(dapi_auth *auth) {
  if (auth->state == DAPI_AUTH_STATE_IDENTIFYING) {
    processIdentifying(auth);
  } else if (auth->state == DAPI_AUTH_STATE_ACQUIRING_TOKEN) {
    processAcquiringToken(auth);
  }
}

// One step of the running transfer.
void process(dapi_auth *auth) {
  // Ignores an event that arrives when no request is running; the multi handle may be null then.
  if (auth->state != DAPI_AUTH_STATE_IDENTIFYING && auth->state != DAPI_AUTH_STATE_ACQUIRING_TOKEN) {
    return;
  }
  // Handlers are removed before every step because libcurl may close or replace descriptors while
  // it performs. addSockets() registers the current ones afterwards.
  removeSockets(auth);
  int running = 0;
  if (curl_multi_perform(auth->multi, &running) != CURLM_OK) {
    // A failing multi handle counts as finished, so the caller still gets a callback instead of
    // waiting for ever.
    running = 0;
  }
  if (running != 0) {
    addSockets(auth);
  } else {
    completeCurrent(auth);
  }
}

// The first step of a request, right after it is set up.
void begin(dapi_auth *auth, int state) {
  int running = 0;
  if (curl_multi_perform(auth->multi, &running) != CURLM_OK) {
    running = 0;
  }
  // Set before either branch, since completeCurrent() chooses by it. A transfer that ends in this
  // first step is completed here, so the callback can run before dapi_auth__identify() or
  // dapi_auth__login() returns.
  auth->state = state;
  if (running != 0) {
    addSockets(auth);
  } else {
    completeCurrent(auth);
  }
}

// Ends a running request without calling the callback.
void stopTransfer(dapi_auth *auth) {
  if (auth->easy != nullptr || auth->multi != nullptr) {
    cleanupRequest(auth);
  }
}

// Percent-encodes a form value, so that a character such as "&" cannot end the field: "a b&c"
// becomes "a%20b%26c". The length 0 tells libcurl to use strlen(). libcurl's buffer is wiped
// before it is freed, as it may hold a password. An allocation failure is thrown, and login
// catches it.
std::string escape(CURL *easy, const char *text) {
  char *escaped = curl_easy_escape(easy, text, 0);
  if (escaped == nullptr) {
    throw std::bad_alloc();
  }
  std::string out(escaped);
  OPENSSL_cleanse(escaped, out.size());
  curl_free(escaped);
  return out;
}

}  // namespace

// Creates an idle object with its timer; the caller owns it and releases it with
// dapi_auth__delete(). The environment is kept as a pointer and must outlive the object. On
// failure *out is left untouched.
extern "C" aud_error_t dapi_auth__new(aud_env *env, dapi_auth **out) {
  if (env == nullptr || env->loop == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Must come before the first easy handle is made. libcurl counts repeated initialisations, so
  // several objects can each do this.
  curl_global_init(CURL_GLOBAL_ALL);
  auto *auth = new (std::nothrow) dapi_auth;
  if (auth == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  auth->env = env;
  FD_ZERO(&auth->readSet);
  FD_ZERO(&auth->writeSet);
  FD_ZERO(&auth->exceptSet);
  std::memset(auth->errorText, 0, sizeof auth->errorText);
  const aud_error_t result =
      aud_event_loop_timer_alloc(env->loop, dapi_auth__timer_fired, auth, &auth->timer);
  if (result != AUD_SUCCESS) {
    delete auth;
    return result;
  }
  *out = auth;
  return AUD_SUCCESS;
}

// Clears the caller's pointer before the teardown. A request still running is dropped without a
// callback.
extern "C" void dapi_auth__delete(dapi_auth **auth) {
  if (auth == nullptr || *auth == nullptr) {
    return;
  }
  dapi_auth *a = *auth;
  *auth = nullptr;
  // Runs while the timer still exists, because cleaning up a running request stops that timer.
  dapi_auth__reset(a);
  if (a->timer != nullptr) {
    aud_timer_event_remove(a->timer);
  }
  delete a;
}

extern "C" aud_error_t dapi_auth__set_context(dapi_auth *auth, void *context) {
  if (auth == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auth->context = context;
  return AUD_SUCCESS;
}

// A value of 0 selects the default. initCurl() reads these fields, so a change affects the next
// request and not the running one.
extern "C" aud_error_t dapi_auth__set_timeouts(dapi_auth *auth, uint32_t connect_ms, uint32_t transfer_ms) {
  if (auth == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auth->connectTimeoutMs = connect_ms ? static_cast<long>(connect_ms) : DAPI_AUTH_CONNECT_TIMEOUT_MS;
  auth->transferTimeoutMs = transfer_ms ? static_cast<long>(transfer_ms) : DAPI_AUTH_TRANSFER_TIMEOUT_MS;
  return AUD_SUCCESS;
}

extern "C" aud_error_t dapi_auth__set_callback(dapi_auth *auth, dapi_auth_callback_fn callback) {
  if (auth == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auth->callback = callback;
  return AUD_SUCCESS;
}

// Accepted only in IDLE, so that an identity already obtained cannot end up beside a different
// host. To change the host later, call dapi_auth__reset() first. The host is copied.
extern "C" aud_error_t dapi_auth__set_domain_manager(dapi_auth *auth, const char *host, uint16_t port) {
  if (auth == nullptr || host == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (auth->state != DAPI_AUTH_STATE_IDLE) {
    return AUD_ERR_INVALIDSTATE;
  }
  // The host comes from the network (discovery) and goes into a URL.
  if (!validHost(host)) {
    return AUD_ERR_INVALIDDATA;
  }
  auth->host = host;
  auth->haveHost = true;
  auth->port = port;
  return AUD_SUCCESS;
}

// Either output may be null, but not both. The host pointer refers to the object's own string and
// is valid until the next dapi_auth__set_domain_manager() or the deletion.
extern "C" aud_error_t dapi_auth__get_domain_manager(dapi_auth *auth, const char **host, uint16_t *port) {
  if (auth == nullptr || (host == nullptr && port == nullptr)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!auth->haveHost) {
    return AUD_ERR_NOTSUPPORTED;
  }
  if (host != nullptr) {
    *host = auth->host.c_str();
  }
  if (port != nullptr) {
    *port = auth->port;
  }
  return AUD_SUCCESS;
}

// Starts over from any state. The return value covers only the set-up; the outcome of the transfer
// arrives through the callback, possibly before this returns.
extern "C" aud_error_t dapi_auth__identify(dapi_auth *auth) {
  if (auth == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Drops a running request, the token and the old identity, but keeps host and port, which are
  // needed right below.
  dapi_auth__reset(auth);
  if (!auth->haveHost) {
    return AUD_ERR_NOTSUPPORTED;
  }
  std::string base = "https://" + auth->host;
  if (!base.empty() && base.back() == '.') {
    base.pop_back();
  }
  base += ':';
  base += std::to_string(auth->port);
  auth->baseUrl = base;
  const std::string url = base + "/dapi";
  const aud_error_t result = initCurl(auth, url);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dapi_auth_log(auth, "%s: Attempting to identify on: %s\n", "dapi_auth__identify", url.c_str());
  // Cleared before begin(), whose first step may already do network work.
  auth->verifySource = DAPI_AUTH_VERIFY_NONE;
  begin(auth, DAPI_AUTH_STATE_IDENTIFYING);
  return AUD_SUCCESS;
}

// Needs a completed identify for the base URL, the API version and the fingerprint to pin. It may
// also be called during or after another login, which it replaces: the running transfer is dropped
// without a callback and the old token is discarded.
extern "C" aud_error_t dapi_auth__login(dapi_auth *auth, const char *user, const char *password) {
  if (auth == nullptr || user == nullptr || password == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (auth->state == DAPI_AUTH_STATE_IDLE || auth->state == DAPI_AUTH_STATE_IDENTIFYING) {
    return AUD_ERR_INVALIDSTATE;
  }
  stopTransfer(auth);
  discardToken(auth);
  // Set before anything can fail, so each error return below leaves an identified object without a
  // token.
  auth->state = DAPI_AUTH_STATE_IDENTIFIED;
  // The path follows the version found by identify: 1 gives "/api/login", 2 gives
  // "/dapi/v2/login", and another value ends in AUD_ERR_FAULT before any handle is made.
  const char *path = auth->apiVersion == 1   ? "/api/login"
                     : auth->apiVersion == 2 ? "/dapi/v2/login"
                                             : nullptr;
  if (path == nullptr) {
    return AUD_ERR_FAULT;
  }
  const std::string url = auth->baseUrl + path;
  aud_error_t result = initCurl(auth, url);
  if (result != AUD_SUCCESS) {
    return result;
  }
  dapi_auth_log(auth, "%s: Attempting to login on: %s\n", "dapi_auth__login", url.c_str());
  try {
    std::string encodedUser = escape(auth->easy, user);
    std::string encodedPassword = escape(auth->easy, password);
    // The literal lengths 9 and 10 must match their strings. The appends stop at the first
    // failure, and the encoded copies are wiped either way before the failure is raised.
    const bool ok = auth->form.append("username=", 9) &&
                    auth->form.append(encodedUser.data(), encodedUser.size()) &&
                    auth->form.append("&password=", 10) &&
                    auth->form.append(encodedPassword.data(), encodedPassword.size());
    OPENSSL_cleanse(encodedUser.data(), encodedUser.size());
    OPENSSL_cleanse(encodedPassword.data(), encodedPassword.size());
    if (!ok) {
      throw std::bad_alloc();
    }
  } catch (const std::bad_alloc &) {
    cleanupRequest(auth);
    return AUD_ERR_NOBUFS;
  }
  // The form stays ours (not copied by libcurl) so that it can be wiped.
  if (curl_easy_setopt(auth->easy, CURLOPT_PINNEDPUBLICKEY, auth->hostIdentity ? auth->hostIdentity : "") !=
          CURLE_OK ||
      curl_easy_setopt(auth->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(auth->form.size())) != CURLE_OK ||
      curl_easy_setopt(auth->easy, CURLOPT_POSTFIELDS, auth->form.c_str()) != CURLE_OK) {
    cleanupRequest(auth);
    return AUD_ERR_FAULT;
  }
  begin(auth, DAPI_AUTH_STATE_ACQUIRING_TOKEN);
  return AUD_SUCCESS;
}

// Drops a login, running or finished, but keeps the identity, so dapi_auth__login() can follow
// directly. In the other states it changes nothing and still succeeds.
extern "C" aud_error_t dapi_auth__clear_login(dapi_auth *auth) {
  if (auth == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (auth->state == DAPI_AUTH_STATE_ACQUIRING_TOKEN || auth->state == DAPI_AUTH_STATE_TOKEN_ACQUIRED) {
    stopTransfer(auth);
    discardToken(auth);
    auth->state = DAPI_AUTH_STATE_IDENTIFIED;
  }
  return AUD_SUCCESS;
}

// Returns to IDLE without a callback. Host, port, time-outs, callback and context are kept, so
// dapi_auth__identify() can be called again at once.
extern "C" aud_error_t dapi_auth__reset(dapi_auth *auth) {
  if (auth == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  stopTransfer(auth);
  discardToken(auth);
  auth->baseUrl.clear();
  freeIdentity(auth);
  auth->state = DAPI_AUTH_STATE_IDLE;
  return AUD_SUCCESS;
}

extern "C" int dapi_auth__get_state(dapi_auth *auth) {
  return auth ? auth->state : DAPI_AUTH_STATE_IDLE;
}

extern "C" aud_error_t dapi_auth__get_host_identity(dapi_auth *auth, const char **identity,
                                                    uint32_t *length) {
  if (auth == nullptr || identity == nullptr || length == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The comparison relies on the state values being ordered, with both login states above
  // IDENTIFIED, so the identity stays readable during and after a login. The returned pointer
  // belongs to auth and ends with the next identify or reset.
  if (auth->state < DAPI_AUTH_STATE_IDENTIFIED || auth->hostIdentity == nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  *identity = auth->hostIdentity;
  *length = auth->hostIdentityLength;
  return AUD_SUCCESS;
}

extern "C" aud_error_t dapi_auth__get_verify_source(dapi_auth *auth, int *source) {
  if (auth == nullptr || source == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (auth->state < DAPI_AUTH_STATE_IDENTIFIED) {
    return AUD_ERR_INVALIDSTATE;
  }
  *source = auth->verifySource;
  return AUD_SUCCESS;
}

extern "C" aud_error_t dapi_auth__get_api_version(dapi_auth *auth, uint16_t *version) {
  if (auth == nullptr || version == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (auth->state < DAPI_AUTH_STATE_IDENTIFIED) {
    return AUD_ERR_INVALIDSTATE;
  }
  *version = auth->apiVersion;
  return AUD_SUCCESS;
}

namespace {

// Shared check of the login getters. The output is taken as const void * so that one function
// serves every pointer type; it is only compared with null. The getters touch auth only after this
// succeeds.
aud_error_t loggedIn(dapi_auth *auth, const void *out) {
  if (auth == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return auth->state == DAPI_AUTH_STATE_TOKEN_ACQUIRED ? AUD_SUCCESS : AUD_ERR_INVALIDSTATE;
}

}  // namespace

// Returns a pointer into the object, not a copy. It must not be used after a new login,
// dapi_auth__clear_login(), a reset or the deletion.
extern "C" aud_error_t dapi_auth__get_login_token(dapi_auth *auth, const char **token, uint32_t *length) {
  aud_error_t result = loggedIn(auth, token);
  if (result == AUD_SUCCESS && length == nullptr) {
    result = AUD_ERR_INVALIDPARAMETER;
  }
  if (result == AUD_SUCCESS) {
    *token = auth->token.c_str();
    *length = static_cast<uint32_t>(auth->token.size());
  }
  return result;
}

extern "C" aud_error_t dapi_auth__get_service_port(dapi_auth *auth, uint16_t *port) {
  const aud_error_t result = loggedIn(auth, port);
  if (result == AUD_SUCCESS) {
    *port = auth->servicePort;
  }
  return result;
}

extern "C" aud_error_t dapi_auth__get_service_protocol_version(dapi_auth *auth, uint16_t *version) {
  const aud_error_t result = loggedIn(auth, version);
  if (result == AUD_SUCCESS) {
    *version = auth->serviceProtocolVersion;
  }
  return result;
}

extern "C" aud_error_t dapi_auth__get_device_port(dapi_auth *auth, uint16_t *port) {
  const aud_error_t result = loggedIn(auth, port);
  if (result == AUD_SUCCESS) {
    *port = auth->devicePort;
  }
  return result;
}

// This is the host set for the Domain Manager, not a value taken from the login response.
extern "C" aud_error_t dapi_auth__get_service_host(dapi_auth *auth, const char **host) {
  aud_error_t result = loggedIn(auth, host);
  if (result == AUD_SUCCESS && !auth->haveHost) {
    result = AUD_ERR_NOTSUPPORTED;
  }
  if (result == AUD_SUCCESS) {
    *host = auth->host.c_str();
  }
  return result;
}

// The outputs are cleared before any check, so they are defined even on an error. A login that
// brought no URL is still a success, with null and 0, so callers must test the pointer as well as
// the result.
extern "C" aud_error_t dapi_auth__get_graphql_url(dapi_auth *auth, const char **url, uint32_t *length) {
  if (url != nullptr) {
    *url = nullptr;
  }
  if (length != nullptr) {
    *length = 0;
  }
  if (auth == nullptr || url == nullptr || length == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (auth->state != DAPI_AUTH_STATE_TOKEN_ACQUIRED) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (!auth->graphQlUrl.empty()) {
    *url = auth->graphQlUrl.c_str();
    *length = static_cast<uint32_t>(auth->graphQlUrl.size());
  }
  return AUD_SUCCESS;
}

// The descriptor and event are ignored, because curl_multi_perform() looks at all of the
// transfer's sockets itself. Causes other than FIRED must not advance the transfer.
extern "C" void dapi_auth__handle_socket_event(unsigned cause, int, unsigned, void *user) {
  if (cause == AUD_EVENT_CAUSE_FIRED && user != nullptr) {
    process(static_cast<dapi_auth *>(user));
  }
}

// Takes the same path as a socket event. This is what moves the transfer on while libcurl offers
// no socket or one of its time-outs is due.
extern "C" void dapi_auth__timer_fired(aud_event_cause_t cause, aud_timer_event *timer) {
  auto *auth = static_cast<dapi_auth *>(aud_timer_event_user(timer));
  if (cause == AUD_EVENT_CAUSE_FIRED && auth != nullptr) {
    process(auth);
  }
}
