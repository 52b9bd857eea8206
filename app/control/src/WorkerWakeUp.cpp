// The worker's wake-up on the Daved runtime: the seam's eventfd, watched for
// reading while the runtime exists, so a raise ends a runtime step at once.
#include "DavedControl.h"

#include "aud_event_socket.h"

#include <unistd.h>

#include <cstdint>

namespace {

void drainWakeUp(unsigned, int fd, unsigned, void *) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

}  // namespace

void DavedControl::watchWakeUp() {
  if (wakeUpFd < 0 || networkInfo.dapi == nullptr) {
    return;
  }
  aud_env *env = dapi_get_env(networkInfo.dapi);
  if (env != nullptr) {
    aud_event_loop_socket_update(env->loop, wakeUpFd, AUD_SOCKET_EVENT_READ, drainWakeUp, nullptr,
                                 AUD_SOCKET_UPDATE_ANY);
  }
}

void DavedControl::unwatchWakeUp() {
  if (wakeUpFd < 0 || networkInfo.dapi == nullptr) {
    return;
  }
  aud_env *env = dapi_get_env(networkInfo.dapi);
  if (env != nullptr) {
    aud_event_loop_socket_update(env->loop, wakeUpFd, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_ANY);
  }
}

void DavedControl::signalWakeUp() {
  if (wakeUpFd < 0) {
    return;
  }
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the fd readable.
  [[maybe_unused]] const ssize_t written = ::write(wakeUpFd, &one, sizeof one);
}
