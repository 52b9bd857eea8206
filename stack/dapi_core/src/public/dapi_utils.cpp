// Blocking helpers: one runtime step, the Domain Manager connection, the
// current domain by name.
#include "dapi_utils.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <cstring>

#include "aud_event_socket.h"
#include "daved_runtime.h"

namespace {

// Gives printf a string in every case, since a null pointer for %s is undefined behaviour.
const char *error_name(aud_error_t e) {
  const char *name = aud_error_get_name(e);
  return name != nullptr ? name : "UNKNOWN";
}

// A null flag means there is no way to stop early. The atomic load lets another thread clear the
// flag while this one is stepping.
bool keep_running(int *running) {
  return running == nullptr || __atomic_load_n(running, __ATOMIC_ACQUIRE) != 0;
}

// Steps until the handler leaves the given state or the flag is cleared. It does not say which, so
// callers check the state afterwards. Step errors are ignored and there is no time limit of its
// own; without a flag the wait lasts as long as the state does.
void step_while(daved_domain_handler *h, daved_runtime *rt, int *running, unsigned state) {
  while (daved_domain_handler_get_state(h) == state && keep_running(running)) {
    dapi_utils_step(rt);
  }
}

// A descriptor closed while still watched fails every select that names it,
// and so every later step of the whole stack. Its watches go: nothing can
// arrive on it, and its number may soon belong to another socket.
void forget_closed_sockets(daved_runtime *rt, const daved_sockets &sockets) {
  aud_event_loop *loop = daved_runtime_get_event_loop(rt);
  const fd_set *sets[] = {&sockets.read_fds, &sockets.write_fds, &sockets.except_fds};
  // The limit at FD_SETSIZE matters because FD_ISSET is undefined for larger descriptors.
  for (int fd = 0; fd < sockets.max_fd_plus_one && fd < FD_SETSIZE; ++fd) {
    // Skips descriptors that are in no set and those still open. errno is looked at only after
    // fcntl has failed, as it means nothing otherwise.
    if (std::none_of(std::begin(sets), std::end(sets), [fd](const fd_set *s) { return FD_ISSET(fd, s); }) ||
        fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    std::printf("Error processing sockets: socket %d was closed while watched; no longer watched\n", fd);
    for (unsigned type : {AUD_SOCKET_EVENT_READ, AUD_SOCKET_EVENT_WRITE, AUD_SOCKET_EVENT_EXCEPT}) {
      aud_event_loop_socket_update(loop, fd, type, nullptr, nullptr, AUD_SOCKET_UPDATE_ANY);
    }
  }
}

}  // namespace

extern "C" {

// Runs one round of the event loop: collects the sockets and the time to the next timer, waits for
// whichever comes first, then lets the runtime process what is ready or due. The wait is held to
// about a second, so that a caller looping on a flag or a state gets control back regularly.
aud_error_t dapi_utils_step(daved_runtime *rt) {
  daved_sockets sockets;
  // Empties the descriptor sets and sets max_fd_plus_one to 0, which below means that there is
  // nothing to select on.
  std::memset(&sockets, 0, sizeof sockets);
  aud_utime_t timeout = {1, 0};
  aud_error_t result = daved_runtime_get_sockets_and_timeout(rt, &sockets, &timeout);
  // The failure of the previous step on this thread: a failure that persists
  // is reported once, when it starts.
  thread_local aud_error_t failing = AUD_SUCCESS;
  if (result != AUD_SUCCESS) {
    // Without the full set of sockets nothing can be waited for, but what is
    // due must still run, or the whole stack would stop without a word. The
    // step still waits for the next timer (at most its cap), so that callers
    // stepping in a loop do not spin while the failure lasts.
    if (result != failing) {
      std::printf("Error collecting sockets: %s (%d)\n", error_name(result), result);
    }
    failing = result;
    // Preset to one second, which stands if the call below fails as well and writes nothing.
    aud_utime_t wait = {1, 0};
    daved_runtime_get_sockets_and_timeout(rt, nullptr, &wait);
    // Whole seconds are cut to one, so 1.4 s waits 1 s; 0 s and 250000 us waits the 250 ms.
    if (wait.secs >= 1) {
      sleep(1);
    } else if (wait.usecs > 0) {
      usleep(static_cast<useconds_t>(wait.usecs));
    }
    // After an invalid-parameter error the arguments themselves are in doubt, rt among them, so
    // the runtime is not called again.
    if (result != AUD_ERR_INVALIDPARAMETER) {
      daved_runtime_process_with_sockets(rt, nullptr);
    }
    return result;
  }
  failing = AUD_SUCCESS;
  // Cuts 3 s and 200000 us to exactly 1 s, while 0 s and 300000 us stays as it is. A wait that was
  // cut simply goes on in the next step.
  if (timeout.secs > 0 && timeout.usecs >= 0) {
    timeout = {1, 0};
  }
  if (sockets.max_fd_plus_one != 0) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(timeout.secs);
    tv.tv_usec = static_cast<suseconds_t>(timeout.usecs);
    // select rewrites the sets to hold just the ready descriptors, and these are what the runtime
    // gets below. On a timeout the sets are empty and the runtime still runs its timers.
    if (select(sockets.max_fd_plus_one, &sockets.read_fds, &sockets.write_fds, &sockets.except_fds, &tv) <
        0) {
      // Saved at once, because the calls that follow may overwrite errno.
      const int failure = errno;
      aud_error_t error = aud_error_from_system_error(aud_system_error_get_last());
      std::printf("Error processing sockets: %s (%d)\n", error_name(error), error);
      if (failure == EBADF) {
        forget_closed_sockets(rt, sockets);
      }
      // A failed select tells nothing about readiness, so no sockets are passed. This also covers
      // a wait cut short by a signal: due work still runs, and the error is returned.
      daved_runtime_process_with_sockets(rt, nullptr);
      return error;
    }
    return daved_runtime_process_with_sockets(rt, &sockets);
  }
  // With no sockets the wait is a plain sleep. sleep returns the seconds left when a signal
  // handler interrupts it, and the step then ends without processing. After the cut above, only
  // one of the two sleeps has anything to do.
  if (timeout.secs > 0 && sleep(static_cast<unsigned>(timeout.secs)) != 0) {
    return AUD_ERR_INTERRUPTED;
  }
  if (timeout.usecs > 0 && usleep(static_cast<useconds_t>(timeout.usecs)) != 0) {
    return aud_error_from_system_error(aud_system_error_get_last());
  }
  return daved_runtime_process_with_sockets(rt, &sockets);
}

// Goes through address, identification, login and choice of domain. Each stage starts a request,
// steps the runtime while the handler is in the matching in-between state, then checks the state
// it reached. Clearing the running flag leaves the handler in between, so it ends as
// AUD_ERR_NOTFOUND, like a real failure. AUD_SUCCESS does not by itself mean connected: a disabled
// configuration, an empty identity or missing credentials also end with it.
aud_error_t dapi_utils_ddm_connect_blocking(const dapi_utils_ddm_config *config, daved_domain_handler *h,
                                            daved_runtime *rt, int *running) {
  // Checked before the handles, so a disabled configuration succeeds even with a null handler or
  // runtime.
  if (config == nullptr || config->enabled == 0) {
    return AUD_SUCCESS;
  }
  if (h == nullptr || rt == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_error_t result;
  // A manual address needs both parts; a host with port 0 falls through to discovery.
  if (config->host[0] != '\0' && config->port != 0) {
    std::printf("Setting Domain Manager Address\n");
    result = daved_domain_handler_set_manual_ddm(h, config->host, config->port);
    if (result != AUD_SUCCESS) {
      std::printf("Error setting ddm address: %s\n", error_name(result));
      return result;
    }
  } else {
    std::printf("Discovering Domain Manager\n");
    result = daved_domain_handler_start_discovery(h);
    if (result != AUD_SUCCESS) {
      std::printf("Error starting ddm discovery: %s\n", error_name(result));
      return result;
    }
    step_while(h, rt, running, DDH_STATE_DISCOVERING);
    if (daved_domain_handler_get_state(h) != DDH_STATE_DISCOVERED) {
      std::printf("Unable to discover ddm\n");
      return AUD_ERR_NOTFOUND;
    }
    std::printf("Discovered Domain Manager\n");
  }

  result = daved_domain_handler_identify(h);
  if (result != AUD_SUCCESS) {
    std::printf("Error initiating identification of the Domain Manager: %s\n", error_name(result));
    return result;
  }
  step_while(h, rt, running, DDH_STATE_IDENTIFYING);
  if (daved_domain_handler_get_state(h) != DDH_STATE_IDENTIFIED) {
    std::printf("Unable to identify the DDM\n");
    return AUD_ERR_NOTFOUND;
  }

  const char *identity = nullptr;
  result = daved_domain_handler_get_identity(h, &identity);
  if (result != AUD_SUCCESS) {
    std::printf("Error getting identity of the Domain Manager: %s\n", error_name(result));
    return result;
  }
  // Counts as success, but ends before the login even when credentials are configured.
  if (identity == nullptr || identity[0] == '\0') {
    std::printf("Empty identity for the Domain Manager: %s\n", error_name(AUD_SUCCESS));
    return AUD_SUCCESS;
  }
  std::printf("Server Identity: %s\n", identity);

  // Both a user name and a password are needed to log in. Without them the Domain Manager stays
  // identified but not connected.
  if (config->username[0] == '\0' || config->password[0] == '\0') {
    return AUD_SUCCESS;
  }
  std::printf("Connecting to Domain Manager using credentials provided\n");
  result = daved_domain_handler_connect(h, config->username, config->password);
  if (result != AUD_SUCCESS) {
    std::printf("Error initiating connection to Domain Manager: %s\n", error_name(result));
    return result;
  }
  step_while(h, rt, running, DDH_STATE_CONNECTING);
  if (daved_domain_handler_get_state(h) != DDH_STATE_CONNECTED) {
    std::printf("Unable to connect to the DDM\n");
    return AUD_ERR_NOTFOUND;
  }
  std::printf("Connected to Domain Manager\n");
  if (config->domain[0] != '\0') {
    // Only after the connection, since the name is looked up among the available domains. A
    // failure here is printed and does not change the result.
    dapi_utils_update_ddh_current_domain(h, config->domain);
  }
  return AUD_SUCCESS;
}

// Looks the name up among the available domains and selects the match by its UUID. The outcome is
// only printed, so a caller that needs it has to read the current domain back.
void dapi_utils_update_ddh_current_domain(daved_domain_handler *h, const char *domain_name) {
  if (domain_name == nullptr) {
    return;
  }
  daved_domain_info domain = daved_domain_handler_available_domain_with_name(h, domain_name);
  // DAVED_DOMAIN_ID_NONE marks a name that was not found. The current domain is then left as it is
  // and merely reported.
  if (domain.id != DAVED_DOMAIN_ID_NONE) {
    std::printf("\nSetting current domain to '%s'\n", domain.name);
    aud_error_t result = daved_domain_handler_set_current_domain_by_uuid(h, domain.uuid);
    if (result != AUD_SUCCESS) {
      std::printf("Error setting current domain: '%s'\n", error_name(result));
    } else {
      std::printf("Set current domain to '%s' \n", domain_name);
    }
    return;
  }
  std::printf("\nWARNING: Domain '%s' not available\n", domain_name);
  daved_domain_info current = daved_domain_handler_get_current_domain(h);
  if (current.name[0] != '\0') {
    // A domain with a name is reported by it; a nameless one is recognised as ad-hoc by its UUID,
    // and otherwise nothing more is printed.
    std::printf("WARNING: Current domain set to '%s'\n\n", current.name);
  } else if (daved_domain_uuid_is_adhoc(&current.uuid)) {
    std::printf("WARNING: Current domain set to ADHOC\n");
  }
}

}  // extern "C"
