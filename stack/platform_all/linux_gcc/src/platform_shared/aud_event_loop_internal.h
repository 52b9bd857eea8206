// The parts of an event loop and how the loop's own sources reach them.
#ifndef AUD_EVENT_LOOP_INTERNAL_H
#define AUD_EVENT_LOOP_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aud_event_loop.h"
#include "aud_linked_list.h"
#include "aud_time.h"

struct aud_event_socket;
struct aud_timer_event;

// The post-processing queue: two arrays, one taking new requests while the
// other is being run, so that a request added by a running callback always
// waits for the next run.
class PostprocQueue {
 public:
  explicit PostprocQueue(aud_event_loop *loop) : loop_(loop) {}
  ~PostprocQueue();
  PostprocQueue(const PostprocQueue &) = delete;
  PostprocQueue &operator=(const PostprocQueue &) = delete;

  aud_error_t add(unsigned *handle, aud_event_postproc_fn fn, void *user);
  aud_error_t remove(unsigned handle, aud_event_postproc_fn fn, void *user);
  // One run; the number of callbacks made. Refuses to nest.
  aud_error_t run(aud_event_cause_t cause, unsigned *count);
  // Drops every pending request with AUD_EVENT_CAUSE_SHUTDOWN and refuses
  // further additions.
  void shut_down();
  bool has_pending() const { return current().pending > 0; }
  bool running() const { return running_; }

  static constexpr unsigned B_BIT = 0x80000000u;
  static constexpr size_t INITIAL_CAPACITY = 16;

 private:
  struct Entry {
    aud_event_postproc_fn fn;
    void *user;
  };
  struct Array {
    Entry *entries = nullptr;
    size_t capacity = INITIAL_CAPACITY;
    size_t count = 0;
    size_t pending = 0;  // entries with a callback: added and neither run nor removed
  };
  Array &current() { return current_is_b_ ? b_ : a_; }
  const Array &current() const { return current_is_b_ ? b_ : a_; }
  Array &other() { return current_is_b_ ? a_ : b_; }

  aud_event_loop *loop_;
  Array a_, b_;
  bool current_is_b_ = false;
  bool running_ = false;
  bool torn_down_ = false;
};

// The timer manager: the loop's timers as a binary min-heap ordered by
// (expiry, the order they were put on it), so that timers with equal
// expiries still fire first in, first out, and arming, stopping and removing
// cost O(log n) however many timers there are.
struct aud_event_timer_manager {
  struct Entry {
    aud_utime_t expiry;  // as it was when the timer was put on the heap
    uint64_t seq;
    aud_timer_event *timer;
  };
  aud_event_loop *loop;
  std::vector<Entry> heap;
  uint64_t next_seq;
  // Timers on the heap, the pass list or waiting for the sweep; the heap
  // keeps room for all of them, so the end of a pass never allocates.
  size_t armed;
  aud_list *pass_list;  // only while a pass runs
  // Timers that left state 0 during the current pass, with the place they
  // held on the heap: the sweep at the end of the pass handles them.
  std::vector<Entry> awaiting_sweep;
};

aud_error_t aud_event_timer_manager_new(aud_event_loop *loop, aud_event_timer_manager **out);
// Frees every timer on the list; refused during a pass.
aud_error_t aud_event_timer_manager_delete(aud_event_timer_manager *manager);
void aud_event_timer_update_limit(aud_event_timer_manager *manager, aud_utime_t *limit);
aud_error_t aud_event_timer_process(aud_event_timer_manager *manager, const aud_utime_t *now,
                                    unsigned *count);

struct aud_event_loop {
  aud_event_timer_manager *timers;
  aud_event_socket *sockets;
  PostprocQueue *postproc;
  aud_event_loop_changed_fn changed_fn;
  void *changed_user;
  unsigned changed_mask;
  int in_changed_callback;
  aud_event_loop_hook_fn pre_hook;
  aud_event_loop_hook_fn post_hook;
};

#endif  // AUD_EVENT_LOOP_INTERNAL_H
