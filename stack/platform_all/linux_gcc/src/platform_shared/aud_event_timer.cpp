#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "aud_event_loop_internal.h"
#include "aud_string.h"

namespace {

enum : unsigned { TIMER_FLAG_PERSISTENT = 1 };

enum TimerState : int {
  SCHEDULED = 0,          // on the timer list
  ADDED_DURING_PASS = 1,  // on the pass list
  TO_BE_FREED = 2,        // on a list, freed when the pass ends
  FIRED_RECURRING = 3,    // on the timer list
  REARMED_DURING_PASS = 4,
  STOPPED = 5,  // persistent only; on no list outside a pass
};

// Where a timer is held. "On the timer list" is the heap, or, during a pass,
// the set of timers that left state 0 and wait for the sweep.
enum Place : unsigned char { NOWHERE, IN_HEAP, AWAITING_SWEEP, ON_PASS_LIST };

}  // namespace

struct aud_timer_event {
  aud_list_node node;  // on the pass list
  aud_utime_t expiry;
  aud_event_timer_manager *manager;
  aud_timer_event_fn callback;
  void *user;
  unsigned flags;
  aud_utime_t interval;
  int state;
  Place place;
  size_t heap_index;
  const char *tag_name;
  char tag[16];
};

namespace {

bool in_pass(const aud_event_timer_manager *m) {
  return m->pass_list != nullptr;
}

bool is_positive(const aud_utime_t *t) {
  return t->secs > 0 || (t->secs == 0 && t->usecs > 0);
}

aud_timer_event *timer_of(aud_list_node *node) {
  return static_cast<aud_timer_event *>(node->item);
}

using Entry = aud_event_timer_manager::Entry;

// The order of the timer list: expiry as aud_utime_compare sees it, then
// the order in which timers were put on it.
bool earlier(const Entry &a, const Entry &b) {
  const auto secs =
      static_cast<int32_t>(static_cast<uint32_t>(a.expiry.secs) - static_cast<uint32_t>(b.expiry.secs));
  if (secs != 0) {
    return secs < 0;
  }
  if (a.expiry.usecs != b.expiry.usecs) {
    return a.expiry.usecs < b.expiry.usecs;
  }
  return a.seq < b.seq;
}

void place_at(std::vector<Entry> &heap, size_t i, const Entry &e) {
  heap[i] = e;
  e.timer->heap_index = i;
}

void sift_up(std::vector<Entry> &heap, size_t i) {
  const Entry e = heap[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!earlier(e, heap[parent])) {
      break;
    }
    place_at(heap, i, heap[parent]);
    i = parent;
  }
  place_at(heap, i, e);
}

void sift_down(std::vector<Entry> &heap, size_t i) {
  const Entry e = heap[i];
  const size_t n = heap.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) {
      break;
    }
    if (child + 1 < n && earlier(heap[child + 1], heap[child])) {
      ++child;
    }
    if (!earlier(heap[child], e)) {
      break;
    }
    place_at(heap, i, heap[child]);
    i = child;
  }
  place_at(heap, i, e);
}

// Room for every timer that may come back to the heap at the end of a pass
// is made when it is armed, so that putting timers back never fails.
bool reserve_for(aud_event_timer_manager *m, aud_timer_event *t) {
  const size_t needed = m->armed + (t->place == NOWHERE ? 1 : 0);
  if (m->heap.capacity() >= needed) {
    return true;
  }
  try {
    m->heap.reserve(std::max(needed, 2 * m->heap.capacity()));
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Puts a timer on the heap; true when it became the earliest.
bool heap_push(aud_event_timer_manager *m, aud_timer_event *t) {
  m->heap.push_back(Entry{t->expiry, m->next_seq++, t});
  t->place = IN_HEAP;
  sift_up(m->heap, m->heap.size() - 1);
  return t->heap_index == 0;
}

Entry heap_take(aud_event_timer_manager *m, aud_timer_event *t) {
  std::vector<Entry> &heap = m->heap;
  const size_t i = t->heap_index;
  const Entry taken = heap[i];
  const Entry last = heap.back();
  heap.pop_back();
  if (i < heap.size()) {
    place_at(heap, i, last);
    if (i > 0 && earlier(last, heap[(i - 1) / 2])) {
      sift_up(heap, i);
    } else {
      sift_down(heap, i);
    }
  }
  t->place = NOWHERE;
  return taken;
}

// Takes a timer off whatever holds it; it stays counted as armed only if
// the caller puts it somewhere again.
void unlink(aud_timer_event *t) {
  aud_event_timer_manager *m = t->manager;
  switch (t->place) {
    case IN_HEAP:
      heap_take(m, t);
      break;
    case ON_PASS_LIST:
      aud_list_remove(&t->node);
      break;
    case AWAITING_SWEEP:
    case NOWHERE:
      break;
  }
  if (t->place != NOWHERE) {
    --m->armed;
  }
  t->place = NOWHERE;
}

// Every change of state during a pass goes through here: a timer on the
// heap that leaves state 0 moves to the sweep, which puts it where its new
// state says at the end of the pass, in the order of the timer list.
void set_state(aud_timer_event *t, int state) {
  aud_event_timer_manager *m = t->manager;
  if (in_pass(m) && t->state == SCHEDULED && state != SCHEDULED && t->place == IN_HEAP) {
    m->awaiting_sweep.push_back(heap_take(m, t));
    t->place = AWAITING_SWEEP;
  }
  t->state = state;
}

aud_error_t now_plus(const aud_utime_t *start, const aud_utime_t *delay, aud_utime_t *out) {
  if (start) {
    *out = *start;
  } else {
    const aud_error_t result = aud_utime_get_for_timing(out);
    if (result != AUD_SUCCESS) {
      return result;
    }
  }
  if (delay) {
    aud_utime_add(out, delay);
  }
  return AUD_SUCCESS;
}

aud_timer_event *new_timer(aud_event_loop *loop, aud_timer_event_fn fn, void *user, unsigned flags) {
  auto *t = new (std::nothrow) aud_timer_event{};
  if (!t) {
    return nullptr;
  }
  t->manager = loop->timers;
  t->callback = fn;
  t->user = user;
  t->flags = flags;
  t->state = STOPPED;
  t->place = NOWHERE;
  aud_list_node_init(&t->node, t);
  return t;
}

// Puts an armed timer where it belongs: outside a pass on the timer list at
// once; during a pass, a timer on no list waits on the pass list and one
// still on the timer list stays put until the pass ends.
aud_error_t schedule(aud_timer_event *t, const aud_utime_t *expiry, const aud_utime_t *interval,
                     bool newly_added) {
  aud_event_timer_manager *m = t->manager;
  if (!reserve_for(m, t)) {
    return AUD_ERR_NOMEMORY;
  }
  t->expiry = *expiry;
  t->interval = *interval;
  if (in_pass(m)) {
    if (newly_added) {
      t->state = ADDED_DURING_PASS;
      aud_list_insert_tail(m->pass_list, &t->node);
      t->place = ON_PASS_LIST;
      ++m->armed;
      return AUD_SUCCESS;
    }
    if (t->place == NOWHERE) {
      aud_list_insert_tail(m->pass_list, &t->node);
      t->place = ON_PASS_LIST;
      ++m->armed;
    }
    set_state(t, REARMED_DURING_PASS);
    return AUD_SUCCESS;
  }
  unlink(t);
  t->state = SCHEDULED;
  ++m->armed;
  if (heap_push(m, t)) {
    aud_event_loop_fire_changed(m->loop, AUD_EVENT_LOOP_CHANGED_TIMERS);
  }
  return AUD_SUCCESS;
}

void free_timer(aud_timer_event *t) {
  unlink(t);
  delete t;
}

// A new timer that could not be put on the timer list is not kept.
aud_error_t added(aud_timer_event **out, aud_error_t scheduled) {
  if (scheduled != AUD_SUCCESS) {
    delete *out;
    *out = nullptr;
  }
  return scheduled;
}

}  // namespace

aud_error_t aud_event_timer_manager_new(aud_event_loop *loop, aud_event_timer_manager **out) {
  auto *m = new (std::nothrow) aud_event_timer_manager{};
  if (!m) {
    return AUD_ERR_NOMEMORY;
  }
  m->loop = loop;
  m->pass_list = nullptr;
  *out = m;
  return AUD_SUCCESS;
}

aud_error_t aud_event_timer_manager_delete(aud_event_timer_manager *m) {
  if (in_pass(m)) {
    return AUD_ERR_INVALIDSTATE;
  }
  for (const Entry &e : m->heap) {
    delete e.timer;
  }
  delete m;
  return AUD_SUCCESS;
}

void aud_event_timer_update_limit(aud_event_timer_manager *m, aud_utime_t *limit) {
  if (!m->heap.empty() && aud_utime_compare(&m->heap.front().expiry, limit) < 0) {
    *limit = m->heap.front().expiry;
  }
}

namespace {

// Sweep and put back: the end of a pass, also when a callback threw, so that
// the manager never stays in a pass that no longer runs.
aud_error_t finish_pass(aud_event_timer_manager *m, aud_list *pass_list) {
  // Only timers that left state 0 need handling, in the order they held on
  // the timer list; the rest of the heap is left as it is.
  std::sort(m->awaiting_sweep.begin(), m->awaiting_sweep.end(), earlier);
  for (const Entry &e : m->awaiting_sweep) {
    aud_timer_event *t = e.timer;
    t->place = NOWHERE;
    switch (t->state) {
      case STOPPED:
        --m->armed;
        break;
      case TO_BE_FREED:
        --m->armed;
        delete t;
        break;
      default:
        aud_list_insert_tail(pass_list, &t->node);
        t->place = ON_PASS_LIST;
        break;
    }
  }
  m->awaiting_sweep.clear();
  aud_error_t result = AUD_SUCCESS;
  m->pass_list = nullptr;
  while (aud_list_node *n = pass_list->first) {
    aud_timer_event *t = timer_of(n);
    aud_list_remove(n);
    t->place = NOWHERE;
    if (t->state == STOPPED) {
      --m->armed;
      continue;
    }
    if (t->state == TO_BE_FREED) {
      --m->armed;
      delete t;
      continue;
    }
    if (t->state == SCHEDULED) {
      result = AUD_ERR_INVALIDSTATE;
    }
    t->state = SCHEDULED;
    heap_push(m, t);  // room was made when it was armed
  }
  return result;
}

}  // namespace

aud_error_t aud_event_timer_process(aud_event_timer_manager *m, const aud_utime_t *now, unsigned *count) {
  *count = 0;
  if (in_pass(m)) {
    return AUD_ERR_INVALIDSTATE;
  }
  // Every timer that leaves the heap during the pass waits for the sweep;
  // none can join the heap before the pass ends.
  try {
    m->awaiting_sweep.reserve(m->heap.size());
  } catch (const std::bad_alloc &) {
    return AUD_ERR_NOMEMORY;
  }
  aud_list pass_list;
  aud_list_init(&pass_list);
  m->pass_list = &pass_list;
  struct Unwind {
    aud_event_timer_manager *m;
    aud_list *pass_list;
    ~Unwind() {
      if (m->pass_list) {
        finish_pass(m, pass_list);
      }
    }
  } unwind{m, &pass_list};
  int zero = 0;

  // Timers that leave state 0 leave the heap too, so its top is always the
  // earliest timer still to consider.
  while (!m->heap.empty() && aud_utime_compare(&m->heap.front().expiry, now) <= 0) {
    aud_timer_event *t = m->heap.front().timer;
    if (is_positive(&t->interval)) {
      set_state(t, FIRED_RECURRING);
      aud_event_loop_fire_pre_hook(m->loop, &zero);
      t->callback(AUD_EVENT_CAUSE_FIRED, t);
      aud_event_loop_fire_post_hook(m->loop, &zero);
      ++*count;
      // A callback that re-armed its timer chose the next expiry itself.
      if (t->state == FIRED_RECURRING) {
        t->expiry = *now;
        aud_utime_add(&t->expiry, &t->interval);
      }
    } else {
      set_state(t, (t->flags & TIMER_FLAG_PERSISTENT) ? STOPPED : TO_BE_FREED);
      aud_event_loop_fire_pre_hook(m->loop, &zero);
      t->callback(AUD_EVENT_CAUSE_FIRED, t);
      aud_event_loop_fire_post_hook(m->loop, &zero);
      ++*count;
    }
  }
  return finish_pass(m, &pass_list);
}

extern "C" {

aud_error_t aud_event_loop_timer_add_single(aud_event_loop *loop, aud_timer_event_fn fn,
                                            const aud_utime_t *start, const aud_utime_t *delay, void *user,
                                            aud_timer_event **out) {
  if (!loop || !fn || !out || (!start && !delay) || !loop->timers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_utime_t expiry;
  const aud_error_t result = now_plus(start, delay, &expiry);
  if (result != AUD_SUCCESS) {
    return result;
  }
  aud_timer_event *t = new_timer(loop, fn, user, 0);
  *out = t;
  if (!t) {
    return AUD_ERR_NOMEMORY;
  }
  return added(out, schedule(t, &expiry, &AUD_UTIME_ZERO, true));
}

aud_error_t aud_event_loop_timer_add_recurring(aud_event_loop *loop, aud_timer_event_fn fn,
                                               const aud_utime_t *start, const aud_utime_t *interval,
                                               void *user, aud_timer_event **out) {
  if (!loop || !fn || !interval || !out || !is_positive(interval) || !loop->timers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_utime_t expiry;
  const aud_error_t result = start ? now_plus(start, nullptr, &expiry) : now_plus(nullptr, interval, &expiry);
  if (result != AUD_SUCCESS) {
    return result;
  }
  aud_timer_event *t = new_timer(loop, fn, user, 0);
  *out = t;
  if (!t) {
    return AUD_ERR_NOMEMORY;
  }
  return added(out, schedule(t, &expiry, interval, true));
}

aud_error_t aud_event_loop_timer_alloc(aud_event_loop *loop, aud_timer_event_fn fn, void *user,
                                       aud_timer_event **out) {
  if (!loop || !fn || !out || !loop->timers) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_timer_event *t = new_timer(loop, fn, user, TIMER_FLAG_PERSISTENT);
  *out = t;
  return t ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

aud_error_t aud_timer_event_update_single(aud_timer_event *t, const aud_utime_t *start,
                                          const aud_utime_t *delay) {
  if (!t || (!start && !delay)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_utime_t expiry;
  const aud_error_t result = now_plus(start, delay, &expiry);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return schedule(t, &expiry, &AUD_UTIME_ZERO, false);
}

aud_error_t aud_timer_event_update_recurring(aud_timer_event *t, const aud_utime_t *start,
                                             const aud_utime_t *interval) {
  if (!t || !interval || !is_positive(interval)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_utime_t expiry;
  const aud_error_t result = start ? now_plus(start, nullptr, &expiry) : now_plus(nullptr, interval, &expiry);
  if (result != AUD_SUCCESS) {
    return result;
  }
  return schedule(t, &expiry, interval, false);
}

aud_error_t aud_timer_event_stop(aud_timer_event *t) {
  if (!t || !(t->flags & TIMER_FLAG_PERSISTENT)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (t->state == STOPPED) {
    return AUD_SUCCESS;
  }
  set_state(t, STOPPED);
  if (!in_pass(t->manager)) {
    unlink(t);
  }
  return AUD_SUCCESS;
}

int aud_timer_event_is_active(aud_timer_event *t) {
  if (!t || !(t->flags & TIMER_FLAG_PERSISTENT)) {
    return 0;
  }
  return (t->state == SCHEDULED || t->state == FIRED_RECURRING || t->state == REARMED_DURING_PASS) ? 1 : 0;
}

aud_error_t aud_timer_event_remove(aud_timer_event *t) {
  if (!t) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (in_pass(t->manager) && t->place != NOWHERE) {
    set_state(t, TO_BE_FREED);
    return AUD_SUCCESS;
  }
  free_timer(t);
  return AUD_SUCCESS;
}

void *aud_timer_event_user(aud_timer_event *t) {
  return t ? t->user : nullptr;
}

const aud_utime_t *aud_timer_event_time(aud_timer_event *t) {
  if (!t || t->state == STOPPED) {
    return nullptr;
  }
  return &t->expiry;
}

aud_error_t aud_timer_event_set_tag(aud_timer_event *t, const char *name, const char *tag) {
  if (!t) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  t->tag_name = name;
  if (tag) {
    aud_strlcpy(t->tag, tag, sizeof t->tag);
  } else {
    t->tag[0] = '\0';
  }
  return AUD_SUCCESS;
}

}  // extern "C"
