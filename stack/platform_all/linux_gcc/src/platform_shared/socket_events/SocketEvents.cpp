/*
 * Watches sockets for read, write and except events and calls a callback when one fires. Each
 * watch is an Entry, looked up through by_fd_ and walked through lists_, while an FdTracker does
 * the waiting. process() runs a whole step: wait, copy readiness into the entries, dispatch, then
 * ext_post_process; the ext_ methods let a host that waits by itself do this in pieces. While
 * dispatching_ is set no linked entry is freed: its state and pending_mask_ record the change for
 * ext_post_process to settle. reload_needed_ means the entries' refs are out of date until the
 * next process().
 */
#include "socket_events.h"

#include <new>

using Daved::Platform::FdTracker;
using Daved::Platform::ISocketEventHooks;

namespace {

// Used whenever no hooks are given, so hooks_ is never null and is called without a check.
ISocketEventHooks empty_hooks;

constexpr unsigned NUM_TYPES = 3;

// One bit per type: type 2 gives 4.
unsigned mask_of(unsigned type) {
  return 1u << type;
}

}  // namespace

// One watch of one socket for one type. It sits in by_fd_ and in lists_ at the same time, so
// delete_entry must take it out of both before freeing it.
struct SocketEvents::Entry {
  SocketEvents *owner;
  int fd;
  unsigned type;
  // ACTIVE entries can be called; ADDED_DURING_DISPATCH and REMOVAL_DEFERRED ones are passed over
  // until ext_post_process activates or deletes them.
  unsigned state;
  aud_socket_event_fn callback;
  void *user;
  // The tracker's handle for this watch, 0 when it holds none. It has meaning for the current
  // tracker only while reload_needed_ is false.
  unsigned ref;
  bool ready;
  aud_list_node node;
};

namespace {

SocketEvents::Entry *entry_of(aud_list_node *node) {
  return static_cast<SocketEvents::Entry *>(node->item);
}

// Clears the dispatching flag however the dispatch ends, a throwing callback
// included, so that later steps are not refused for ever.
class DispatchScope {
 public:
  explicit DispatchScope(bool &flag) : flag_(flag) { flag_ = true; }
  ~DispatchScope() { flag_ = false; }
  DispatchScope(const DispatchScope &) = delete;
  DispatchScope &operator=(const DispatchScope &) = delete;

 private:
  bool &flag_;
};

}  // namespace

// The nothrow new turns a failed allocation of the watcher into a pointer that tests false, which
// createWithHooks checks for.
std::shared_ptr<SocketEvents> Daved::Platform::SocketEventsInterface::create_with_tracker(
    std::shared_ptr<FdTracker> tracker) {
  return std::shared_ptr<SocketEvents>(new (std::nothrow) SocketEvents(std::move(tracker)));
}

SocketEvents::SocketEvents(std::shared_ptr<FdTracker> tracker)
    : hooks_(&empty_hooks), tracker_(std::move(tracker)) {
  for (aud_list &list : lists_) {
    aud_list_init(&list);
  }
}

// remove_all still reports through sockets_changed, so installed hooks must live until here or be
// replaced beforehand.
SocketEvents::~SocketEvents() {
  // Nobody dispatches any more: every entry goes at once.
  dispatching_ = false;
  remove_all();
}

void SocketEvents::set_event_hooks(ISocketEventHooks *hooks) {
  hooks_ = hooks ? hooks : &empty_hooks;
}

int SocketEvents::feature_max_sockfd() const {
  return tracker_ ? tracker_->feature_max_sockfd() : -1;
}

int SocketEvents::status_has_invalid_sockets() const {
  return tracker_ ? tracker_->status_has_invalid_sockets() : 0;
}

SocketEvents::Entry *SocketEvents::find(unsigned type, int fd) const {
  const auto it = by_fd_[type].find(fd);
  return it == by_fd_[type].end() ? nullptr : it->second;
}

aud_error_t SocketEvents::add_entry(Entry *entry) {
  try {
    // The map insertion can fail, so it comes before the list link: on failure there is nothing to
    // undo but the entry itself, which this method frees.
    by_fd_[entry->type].emplace(entry->fd, entry);
  } catch (const std::bad_alloc &) {
    delete entry;
    return AUD_ERR_NOMEMORY;
  }
  aud_list_insert_tail(&lists_[entry->type], &entry->node);
  // With a reload pending, the next process() registers all entries anyway.
  if (tracker_ && !reload_needed_) {
    entry->ref = tracker_->watch(entry->fd, entry->type);
  }
  return AUD_SUCCESS;
}

void SocketEvents::delete_entry(Entry *entry) {
  // After a tracker swap the ref still belongs to the former tracker, and unwatching it in the new
  // one could drop another socket's watch.
  if (tracker_ && !reload_needed_ && entry->ref) {
    tracker_->unwatch(entry->ref, entry->type);
  }
  by_fd_[entry->type].erase(entry->fd);
  aud_list_remove(&entry->node);
  delete entry;
}

// Adds, replaces or removes a watch: a callback sets it, a null fn removes it.
// AUD_SOCKET_UPDATE_EXISTING fails if there is no watch, AUD_SOCKET_UPDATE_NEW if there is one.
// Removing an unknown socket succeeds unless the mode demands an existing one.
aud_error_t SocketEvents::updateEvent(int fd, unsigned type, aud_socket_event_fn fn, void *user,
                                      unsigned mode) {
  if (type >= NUM_TYPES || fd == -1) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  Entry *entry = find(type, fd);
  // To the caller this watch is already gone, though its entry is still linked. A new callback
  // revives that same entry, since by_fd_ holds one per type and socket, but it is not called
  // before ext_post_process has run.
  if (entry && entry->state == REMOVAL_DEFERRED) {
    if (mode == AUD_SOCKET_UPDATE_EXISTING) {
      return AUD_ERR_NOTFOUND;
    }
    if (fn) {
      changed_mask_ |= mask_of(type);
      hooks_->sockets_changed();
      entry->callback = fn;
      entry->user = user;
      pending_mask_ |= mask_of(type);
      entry->state = ADDED_DURING_DISPATCH;
    }
    return AUD_SUCCESS;
  }
  if (entry) {
    if (mode == AUD_SOCKET_UPDATE_NEW) {
      return AUD_ERR_ALREADY;
    }
    changed_mask_ |= mask_of(type);
    hooks_->sockets_changed();
    if (fn) {
      entry->callback = fn;
      entry->user = user;
      return AUD_SUCCESS;
    }
    // The callback now running may belong to this entry, or dispatch_type may hold it as its saved
    // successor, so freeing it here would leave a dangling pointer.
    if (dispatching_) {
      entry->state = REMOVAL_DEFERRED;
      pending_mask_ |= mask_of(type);
    } else {
      delete_entry(entry);
    }
    return AUD_SUCCESS;
  }
  if (mode == AUD_SOCKET_UPDATE_EXISTING) {
    return AUD_ERR_NOTFOUND;
  }
  if (!fn) {
    return AUD_SUCCESS;
  }
  entry = new (std::nothrow) Entry{this, fd, type, ACTIVE, fn, user, 0, false, {}};
  if (!entry) {
    return AUD_ERR_NOMEMORY;
  }
  aud_list_node_init(&entry->node, entry);
  if (dispatching_) {
    entry->state = ADDED_DURING_DISPATCH;
  }
  // On failure add_entry has already freed the entry, so it must not be touched again.
  if (const aud_error_t added = add_entry(entry)) {
    return added;
  }
  if (dispatching_) {
    pending_mask_ |= mask_of(type);
  }
  changed_mask_ |= mask_of(type);
  hooks_->sockets_changed();
  return AUD_SUCCESS;
}

void SocketEvents::remove_all() {
  for (unsigned type = 0; type < NUM_TYPES; ++type) {
    if (dispatching_) {
      // Marking leaves the links alone, so a callback can call remove_all in the middle of a walk.
      for (aud_list_node *n = lists_[type].first; n; n = n->next) {
        entry_of(n)->state = REMOVAL_DEFERRED;
      }
      pending_mask_ |= mask_of(type);
    } else {
      while (aud_list_node *n = lists_[type].first) {
        delete_entry(entry_of(n));
      }
    }
  }
  reload_needed_ = true;
  // The bits of all three types together: 1 + 2 + 4.
  changed_mask_ = 7;
  hooks_->sockets_changed();
}

size_t SocketEvents::num_fds_for_event(unsigned type) const {
  return type < NUM_TYPES ? lists_[type].count : 0;
}

// On entry n is the room in fds, on return the number of watches. With 5 watches and room for 3,
// three are written, n becomes 5 and the result is AUD_ERR_TRUNCATED. A null fds writes nothing
// and still reports the count.
aud_error_t SocketEvents::get_fds_for_event(unsigned type, int *fds, size_t &n) const {
  if (type >= NUM_TYPES) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  size_t written = 0;
  for (aud_list_node *node = lists_[type].first; node && written < n && fds; node = node->next) {
    fds[written++] = entry_of(node)->fd;
  }
  const size_t space = n;
  n = lists_[type].count;
  return n > space ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

aud_error_t SocketEvents::ext_reset_ready(unsigned type) {
  if (type >= NUM_TYPES) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  for (aud_list_node *n = lists_[type].first; n; n = n->next) {
    entry_of(n)->ready = false;
  }
  return AUD_SUCCESS;
}

aud_error_t SocketEvents::ext_set_fd_is_ready(unsigned type, int fd) {
  if (type >= NUM_TYPES) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  Entry *entry = find(type, fd);
  if (!entry) {
    return AUD_ERR_NOTFOUND;
  }
  entry->ready = true;
  return AUD_SUCCESS;
}

aud_error_t SocketEvents::ext_collect(unsigned type, aud_fdset_ref *set) const {
  if (type >= NUM_TYPES || !set) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_error_t result = AUD_SUCCESS;
  for (aud_list_node *n = lists_[type].first; n; n = n->next) {
    // A watch removed during dispatch is never called again, and its socket
    // is usually closed right after: a host that steps from inside a
    // callback must not wait on it.
    if (entry_of(n)->state == REMOVAL_DEFERRED) {
      continue;
    }
    const int fd = entry_of(n)->fd;
    if (fd < 0 || fd >= FD_SETSIZE) {
      // The other sockets are still collected; the result only tells that the set is not complete.
      result = AUD_ERR_TRUNCATED;
      continue;
    }
    aud_fdset_ref_set(set, fd);
  }
  return result;
}

// Sockets served here are cleared from the set, so the bits left over belong to no watch of this
// type. The type must be in range, as it is used as an index without a test.
void SocketEvents::ext_mark_ready_from_set(unsigned type, aud_fdset_ref *set) {
  // One walk: every entry's ready flag is reset and set again from the set.
  for (aud_list_node *n = lists_[type].first; n; n = n->next) {
    Entry *entry = entry_of(n);
    entry->ready = aud_fdset_ref_isset(set, entry->fd) != 0;
    if (entry->ready) {
      aud_fdset_ref_clr(set, entry->fd);
    }
  }
}

void SocketEvents::dispatch_type(unsigned type, aud_event_loop_count *stats) {
  unsigned called = 0;
  // Removals during the walk are only marked, so the successor stays valid.
  for (aud_list_node *n = lists_[type].first; n;) {
    aud_list_node *next = n->next;
    Entry *entry = entry_of(n);
    // A watch added by a callback joins the tail and may be reached by this same walk; its state
    // keeps it from being called in this step.
    if (entry->ready && entry->state == ACTIVE) {
      // Cleared before the call, so one readiness gives one callback.
      entry->ready = false;
      hooks_->pre_callback();
      entry->callback(AUD_EVENT_CAUSE_FIRED, entry->fd, type, entry->user);
      hooks_->post_callback();
      ++called;
    }
    n = next;
  }
  // Each dispatch sets its type's counter (a record reused across steps
  // shows this step's number) and adds the same to the total.
  if (stats) {
    stats->sockets[type] = called;
    stats->total += called;
  }
  if (called > 0) {
    dispatched_mask_ |= mask_of(type);
  }
}

aud_error_t SocketEvents::ext_process_one_type(unsigned type, aud_event_loop_count *stats) {
  if (type >= NUM_TYPES) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A callback must not start a second dispatch: the inner scope would clear the flag while the
  // outer walk still relies on it.
  if (dispatching_) {
    return AUD_ERR_INVALIDSTATE;
  }
  DispatchScope scope(dispatching_);
  dispatch_type(type, stats);
  return AUD_SUCCESS;
}

// Settles what callbacks changed: deletes the entries marked for removal and activates the added
// ones. Types without a pending bit are not walked.
aud_error_t SocketEvents::ext_post_process() {
  if (dispatching_) {
    return AUD_ERR_INVALIDSTATE;
  }
  dispatched_mask_ = 0;
  for (unsigned type = 0; type < NUM_TYPES; ++type) {
    if (!(pending_mask_ & mask_of(type))) {
      continue;
    }
    for (aud_list_node *n = lists_[type].first; n;) {
      aud_list_node *next = n->next;
      Entry *entry = entry_of(n);
      if (entry->state == REMOVAL_DEFERRED) {
        delete_entry(entry);
      } else if (entry->state == ADDED_DURING_DISPATCH) {
        entry->state = ACTIVE;
      }
      n = next;
    }
  }
  pending_mask_ = 0;
  return AUD_SUCCESS;
}

void SocketEvents::set_fdtracker(std::shared_ptr<FdTracker> tracker) {
  tracker_ = std::move(tracker);
  if (tracker_) {
    tracker_->clear();
  }
  // The entries still hold refs from the former tracker; this keeps them unused until
  // reload_socket_tracking has replaced them.
  reload_needed_ = true;
}

void SocketEvents::reload_socket_tracking() {
  if (tracker_) {
    tracker_->clear();
  }
  for (unsigned type = 0; type < NUM_TYPES; ++type) {
    for (aud_list_node *n = lists_[type].first; n; n = n->next) {
      Entry *entry = entry_of(n);
      entry->ref = tracker_ ? tracker_->watch(entry->fd, type) : 0;
      entry->ready = false;
    }
  }
  reload_needed_ = false;
}

// Runs one step, waiting at most until the deadline. The deadline is a point in time on the timing
// clock, not a duration; without one the step does not wait.
aud_error_t SocketEvents::process(const timeval *deadline, aud_event_loop_count *stats) {
  if (dispatching_) {
    return AUD_ERR_INVALIDSTATE;
  }
  aud_utime_t timeout = AUD_UTIME_ZERO;
  if (deadline) {
    aud_utime_t now;
    const aud_error_t result = aud_utime_get_for_timing(&now);
    if (result != AUD_SUCCESS) {
      return result;
    }
    aud_utime_t remaining{deadline->tv_sec, static_cast<int32_t>(deadline->tv_usec)};
    // With a deadline of 10.5 s and a clock at 10.2 s the wait is 0.3 s; a deadline already passed
    // leaves it at zero.
    if (aud_utime_compare(&remaining, &now) > 0) {
      aud_utime_sub(&remaining, &now);
      timeout = remaining;
    }
  }
  if (reload_needed_) {
    reload_socket_tracking();
  }
  // With nothing to wait on, the time is slept away, so a caller looping on process() does not
  // spin.
  if (!tracker_ || tracker_->num_watches() == 0) {
    return aud_usleep(&timeout);
  }
  timeval tv{static_cast<time_t>(timeout.secs), static_cast<suseconds_t>(timeout.usecs)};
  const aud_error_t result = tracker_->wait_for_fds(&tv);
  // Taken before the callbacks, so their running time is not part of it.
  if (stats && (stats->flags & AUD_EVENT_LOOP_COUNT_FLAG_WAKE_TIME)) {
    aud_utime_get_for_timing(&stats->time);
  }
  if (result == AUD_ERR_DONE || result == AUD_ERR_TIMEDOUT) {
    // Changes left pending by an earlier dispatch are settled even when no socket fired.
    ext_post_process();
    return AUD_SUCCESS;
  }
  if (result != AUD_SUCCESS) {
    return result;
  }
  // Readiness is copied for all types before the first callback, because a callback can add
  // watches to the tracker or replace it.
  for (unsigned type = 0; type < NUM_TYPES; ++type) {
    for (aud_list_node *n = lists_[type].first; n; n = n->next) {
      Entry *entry = entry_of(n);
      if (entry->ref) {
        entry->ready = tracker_->fd_is_ready(entry->ref, type) != 0;
      }
    }
  }
  {
    // The scope has to end before ext_post_process, which refuses to run while dispatching_ is
    // set.
    DispatchScope scope(dispatching_);
    for (unsigned type = 0; type < NUM_TYPES; ++type) {
      dispatch_type(type, stats);
    }
  }
  ext_post_process();
  return AUD_SUCCESS;
}
