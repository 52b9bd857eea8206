/*
 * Connects an event loop to its socket watcher and offers the watcher through C functions. The
 * watcher's hooks are passed on to the loop, and usable_watcher guards the C entry points before
 * they reach it. A host that does its own waiting calls aud_event_loop_sockets_get, waits, calls
 * aud_event_loop_process_socket_fds for each type and ends with
 * aud_event_loop_process_sockets_done, which settles watches changed by callbacks.
 */
#include <new>

#include "platform_shared/aud_event_loop_internal.h"
#include "socket_events.h"

// Read when a wrapper is created, so changing it does not affect existing ones.
int aud_event_socket::default_event_mode = Daved::Platform::SOCKET_EVENTS_MODE_SELECT;

void SocketEventHooksStd::pre_callback() {
  int zero = 0;
  aud_event_loop_fire_pre_hook(loop_, &zero);
}

void SocketEventHooksStd::post_callback() {
  int zero = 0;
  aud_event_loop_fire_post_hook(loop_, &zero);
}

void SocketEventHooksStd::sockets_changed() {
  aud_event_loop_fire_changed(loop_, AUD_EVENT_LOOP_CHANGED_SOCKETS);
}

// Writes *out only on success; the caller then owns the wrapper and ends it with
// aud_event_socket_delete.
aud_error_t aud_event_socket_new(aud_event_loop *loop, aud_event_socket **out) {
  if (!loop || !out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *wrap = new (std::nothrow) aud_event_socket(loop, aud_event_socket::default_event_mode);
  if (!wrap) {
    return AUD_ERR_NOMEMORY;
  }
  // The watcher keeps a pointer to the hooks inside the wrapper, which is why deletion has to
  // detach them.
  wrap->events = Daved::Platform::SocketEventsFactory(wrap->mode).createWithHooks(&wrap->hooks);
  if (!wrap->events) {
    delete wrap;
    return AUD_ERR_NOMEMORY;
  }
  *out = wrap;
  return AUD_SUCCESS;
}

aud_error_t aud_event_socket_delete(aud_event_socket **socket) {
  if (!socket || !*socket) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The watcher may outlive the wrapper through a shared reference; it must
  // not call hooks that point into a freed wrapper.
  (*socket)->events->set_event_hooks(nullptr);
  (*socket)->events->remove_all();
  delete *socket;
  *socket = nullptr;
  return AUD_SUCCESS;
}

// The pointer is borrowed: the wrapper's shared reference keeps the watcher alive.
SocketEvents *aud_event_loop_get_socket_watcher(aud_event_loop *loop) {
  return loop && loop->sockets ? loop->sockets->events.get() : nullptr;
}

namespace {

// The checks every entry point makes before it may touch the loop's watcher.
aud_error_t usable_watcher(aud_event_loop *loop, SocketEvents **watcher) {
  if (!loop) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (aud_event_loop_deny_access(loop)) {
    return AUD_ERR_INVALIDSTATE;
  }
  *watcher = aud_event_loop_get_socket_watcher(loop);
  return *watcher ? AUD_SUCCESS : AUD_ERR_NOTINITIALISED;
}

// Gives the loop's watcher a new tracker of that mode, unless it has one.
aud_error_t use_mode(aud_event_loop *loop, int mode) {
  SocketEvents *watcher = nullptr;
  if (const aud_error_t result = usable_watcher(loop, &watcher)) {
    return result;
  }
  if (loop->sockets->mode == mode) {
    return AUD_SUCCESS;
  }
  // Existing watches survive the change: set_fdtracker only asks for a reload, and the next
  // process() registers them with the new tracker.
  Daved::Platform::SocketEventsFactory(mode).updateEvents(watcher);
  loop->sockets->mode = mode;
  return AUD_SUCCESS;
}

}  // namespace

extern "C" {

aud_error_t aud_event_loop_socket_update(aud_event_loop *loop, int fd, unsigned type, aud_socket_event_fn fn,
                                         void *user, unsigned mode) {
  SocketEvents *watcher = nullptr;
  if (const aud_error_t result = usable_watcher(loop, &watcher)) {
    return result;
  }
  return watcher->updateEvent(fd, type, fn, user, mode);
}

aud_error_t aud_event_loop_sockets_get(aud_event_loop *loop, unsigned type, aud_fdset_ref *set) {
  if (!loop || !set) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  SocketEvents *watcher = nullptr;
  if (const aud_error_t result = usable_watcher(loop, &watcher)) {
    return result;
  }
  const aud_error_t collected = watcher->ext_collect(type, set);
  // Fetching the set counts as having seen the changes, even when the collection reports an error.
  watcher->clear_changed();
  return collected;
}

aud_error_t aud_event_loop_process_socket_fds(aud_event_loop *loop, unsigned type, aud_fdset_ref *ready,
                                              aud_event_loop_count *stats) {
  // The type is checked here because ext_mark_ready_from_set does not check it.
  if (!loop || !ready || type > AUD_SOCKET_EVENT_EXCEPT) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  SocketEvents *watcher = nullptr;
  if (const aud_error_t result = usable_watcher(loop, &watcher)) {
    return result;
  }
  // Tested before the marking: a nested call would otherwise rewrite the ready flags under the
  // running walk before ext_process_one_type could refuse it.
  if (watcher->dispatching()) {
    return AUD_ERR_INVALIDSTATE;
  }
  watcher->ext_mark_ready_from_set(type, ready);
  return watcher->ext_process_one_type(type, stats);
}

aud_error_t aud_event_loop_process_sockets_done(aud_event_loop *loop) {
  SocketEvents *watcher = nullptr;
  if (const aud_error_t result = usable_watcher(loop, &watcher)) {
    return result;
  }
  return watcher->ext_post_process();
}

aud_error_t aud_event_loop_sockets__use_poll(aud_event_loop *loop) {
  return use_mode(loop, Daved::Platform::SOCKET_EVENTS_MODE_POLL);
}

aud_error_t aud_event_loop_sockets__use_epoll(aud_event_loop *loop) {
  return use_mode(loop, Daved::Platform::SOCKET_EVENTS_MODE_EPOLL);
}

}  // extern "C"
