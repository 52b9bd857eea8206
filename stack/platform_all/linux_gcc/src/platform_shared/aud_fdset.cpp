#include "aud_event_loop.h"

// fd_set holds FD_SETSIZE (1024) bits; anything beyond would write outside it.

extern "C" {

void aud_fdset_ref_set(aud_fdset_ref *ref, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    return;
  }
  FD_SET(fd, ref->set);
  if (*ref->max_fd_plus_one <= fd) {
    *ref->max_fd_plus_one = fd + 1;
  }
}

void aud_fdset_ref_clr(aud_fdset_ref *ref, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    return;
  }
  FD_CLR(fd, ref->set);
}

int aud_fdset_ref_isset(const aud_fdset_ref *ref, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    return 0;
  }
  return FD_ISSET(fd, ref->set) ? 1 : 0;
}

}  // extern "C"
