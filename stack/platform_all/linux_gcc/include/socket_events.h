/*
 * The socket watcher behind aud_event_loop_socket_update.
 *
 * SocketEvents keeps one list of watches per event type, in order of
 * registration, and serves two ways of waiting: the external path, where the
 * runtime driver collects the sockets into sets, the host waits in its own
 * select, and the ready sockets are dispatched per type (ext_*); and an
 * internal wait on a readiness tracker (process). During a dispatch,
 * additions wait (state 1) and removals are deferred (state 2) until
 * ext_post_process, so a callback may add, replace or remove any watch, its
 * own included. Watches are found by socket in constant time, and the
 * tracker is kept in step with every change rather than rebuilt per wait.
 *
 * Each event loop owns one watcher through an aud_event_socket; C++ code
 * reaches it with aud_event_loop_get_socket_watcher().
 */
#ifndef DAVED_SOCKET_EVENTS_H
#define DAVED_SOCKET_EVENTS_H

#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "aud_event_loop.h"
#include "aud_linked_list.h"
#include "fdtracker.h"

class SocketEvents;

namespace Daved::Platform {

class ISocketEventHooks {
 public:
  virtual ~ISocketEventHooks() = default;
  virtual void pre_callback() {}
  virtual void post_callback() {}
  virtual void sockets_changed() {}
};

class ISocketEvents {
 public:
  virtual ~ISocketEvents() = default;
};

class SocketEventsInterface : public ISocketEvents {
 public:
  static std::shared_ptr<SocketEvents> create_with_tracker(std::shared_ptr<FdTracker> tracker);
  virtual void set_event_hooks(ISocketEventHooks *hooks) = 0;
};

// Tracking modes of the factory.
enum : int { SOCKET_EVENTS_MODE_SELECT = 0, SOCKET_EVENTS_MODE_POLL = 1, SOCKET_EVENTS_MODE_EPOLL = 2 };

class SocketEventsFactory {
 public:
  explicit SocketEventsFactory(int mode = SOCKET_EVENTS_MODE_SELECT) : mode_(mode) {}
  // A watcher with a new tracker of the factory's mode (none for other modes).
  std::shared_ptr<SocketEvents> createWithHooks(ISocketEventHooks *hooks) const;
  // Gives an existing watcher a new tracker of the factory's mode.
  void updateEvents(ISocketEvents *events) const;

 private:
  std::shared_ptr<FdTracker> new_tracker() const;
  int mode_;
};

}  // namespace Daved::Platform

// Hooks that tie a watcher to its loop's pre-, post- and changed callbacks.
class SocketEventHooksStd : public Daved::Platform::ISocketEventHooks {
 public:
  explicit SocketEventHooksStd(aud_event_loop *loop) : loop_(loop) {}
  void pre_callback() override;
  void post_callback() override;
  void sockets_changed() override;

 private:
  aud_event_loop *loop_;
};

class SocketEvents : public Daved::Platform::SocketEventsInterface {
 public:
  explicit SocketEvents(std::shared_ptr<Daved::Platform::FdTracker> tracker);
  ~SocketEvents() override;
  SocketEvents(const SocketEvents &) = delete;
  SocketEvents &operator=(const SocketEvents &) = delete;

  aud_error_t updateEvent(int fd, unsigned type, aud_socket_event_fn fn, void *user, unsigned mode);
  void remove_all();
  // Internal wait until deadline (monotonic; null: do not wait), then dispatch.
  aud_error_t process(const timeval *deadline, aud_event_loop_count *stats);
  int feature_max_sockfd() const;
  int status_has_invalid_sockets() const;
  void set_event_hooks(Daved::Platform::ISocketEventHooks *hooks) override;
  unsigned get_sockets_have_changed() const { return changed_mask_; }
  void clear_changed() { changed_mask_ = 0; }
  size_t num_fds_for_event(unsigned type) const;
  aud_error_t get_fds_for_event(unsigned type, int *fds, size_t &n) const;
  aud_error_t ext_reset_ready(unsigned type);
  aud_error_t ext_set_fd_is_ready(unsigned type, int fd);
  aud_error_t ext_process_one_type(unsigned type, aud_event_loop_count *stats);
  aud_error_t ext_post_process();
  void set_fdtracker(std::shared_ptr<Daved::Platform::FdTracker> tracker);

  // The external collection: adds each socket of type to the set.
  aud_error_t ext_collect(unsigned type, aud_fdset_ref *set) const;
  // The external hand-back: marks ready what the set holds and clears those bits.
  void ext_mark_ready_from_set(unsigned type, aud_fdset_ref *set);

  const std::shared_ptr<Daved::Platform::FdTracker> &tracker() const { return tracker_; }
  bool dispatching() const { return dispatching_; }

  struct Entry;

 private:
  enum : unsigned { ACTIVE = 0, ADDED_DURING_DISPATCH = 1, REMOVAL_DEFERRED = 2 };

  Entry *find(unsigned type, int fd) const;
  aud_error_t add_entry(Entry *entry);
  void dispatch_type(unsigned type, aud_event_loop_count *stats);
  void delete_entry(Entry *entry);
  void reload_socket_tracking();

  Daved::Platform::ISocketEventHooks *hooks_;
  // Per type: the watches in order of registration (the order of dispatch)
  // and the same watches by socket.
  aud_list lists_[3];
  std::unordered_map<int, Entry *> by_fd_[3];
  // The tracker holds every watch of the lists between steps; it is rebuilt
  // only when it is replaced or everything was removed at once.
  std::shared_ptr<Daved::Platform::FdTracker> tracker_;
  bool reload_needed_ = true;
  unsigned changed_mask_ = 0;
  bool dispatching_ = false;
  unsigned dispatched_mask_ = 0;
  unsigned pending_mask_ = 0;
};

// The loop's handle on its watcher.
struct aud_event_socket {
  // Tracking mode of new watchers: 0 select, 1 poll.
  static int default_event_mode;

  std::shared_ptr<SocketEvents> events;
  int mode;
  SocketEventHooksStd hooks;

  aud_event_socket(aud_event_loop *loop, int mode_) : mode(mode_), hooks(loop) {}
};

aud_error_t aud_event_socket_new(aud_event_loop *loop, aud_event_socket **out);
aud_error_t aud_event_socket_delete(aud_event_socket **socket);

// The watcher of a loop, or null.
SocketEvents *aud_event_loop_get_socket_watcher(aud_event_loop *loop);

#endif  // DAVED_SOCKET_EVENTS_H
