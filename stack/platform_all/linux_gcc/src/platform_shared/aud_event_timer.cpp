#include <cstring>
#include <new>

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

}  // namespace

// The list node and the expiry lead, so that the walk for the insertion
// point reads one cache line per timer.
struct alignas(64) aud_timer_event {
  aud_list_node node;
  aud_utime_t expiry;
  aud_event_timer_manager *manager;
  aud_timer_event_fn callback;
  void *user;
  unsigned flags;
  aud_utime_t interval;
  int state;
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

// Every change of state during a pass goes through here, so that the sweep
// knows how many listed timers it has to find.
void set_state(aud_timer_event *t, int state) {
  aud_event_timer_manager *m = t->manager;
  if (in_pass(m) && t->state == SCHEDULED && state != SCHEDULED && t->node.list == &m->timers) {
    ++m->left_scheduled;
  }
  t->state = state;
}

// Walks back from the tail: the usual new timer is later than all others and
// costs one comparison. Equal expiries keep the order of insertion.
void insert_in_order(aud_event_timer_manager *m, aud_timer_event *t, bool fire_changed) {
  for (aud_list_node *n = m->timers.last; n; n = n->prev) {
    if (aud_utime_compare(&timer_of(n)->expiry, &t->expiry) <= 0) {
      aud_list_insert_after(n, &t->node);
      return;
    }
  }
  aud_list_insert_head(&m->timers, &t->node);
  if (fire_changed) {
    aud_event_loop_fire_changed(m->loop, AUD_EVENT_LOOP_CHANGED_TIMERS);
  }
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
  aud_list_node_init(&t->node, t);
  return t;
}

// Puts an armed timer where it belongs: outside a pass on the timer list at
// once; during a pass, a timer on no list waits on the pass list and one
// still on the timer list stays put until the pass ends.
void schedule(aud_timer_event *t, bool newly_added) {
  aud_event_timer_manager *m = t->manager;
  if (in_pass(m)) {
    if (newly_added) {
      t->state = ADDED_DURING_PASS;
      aud_list_insert_tail(m->pass_list, &t->node);
      return;
    }
    if (!t->node.list) {
      aud_list_insert_tail(m->pass_list, &t->node);
    }
    set_state(t, REARMED_DURING_PASS);
    return;
  }
  aud_list_remove(&t->node);
  t->state = SCHEDULED;
  insert_in_order(m, t, true);
}

}  // namespace

aud_error_t aud_event_timer_manager_new(aud_event_loop *loop, aud_event_timer_manager **out) {
  auto *m = new (std::nothrow) aud_event_timer_manager{};
  if (!m) {
    return AUD_ERR_NOMEMORY;
  }
  m->loop = loop;
  aud_list_init(&m->timers);
  m->pass_list = nullptr;
  *out = m;
  return AUD_SUCCESS;
}

aud_error_t aud_event_timer_manager_delete(aud_event_timer_manager *m) {
  if (in_pass(m)) {
    return AUD_ERR_INVALIDSTATE;
  }
  while (aud_list_node *n = m->timers.first) {
    aud_list_remove(n);
    delete timer_of(n);
  }
  delete m;
  return AUD_SUCCESS;
}

void aud_event_timer_update_limit(aud_event_timer_manager *m, aud_utime_t *limit) {
  if (m->timers.first && aud_utime_compare(&timer_of(m->timers.first)->expiry, limit) < 0) {
    *limit = timer_of(m->timers.first)->expiry;
  }
}

namespace {

// Sweep and put back: the end of a pass, also when a callback threw, so that
// the manager never stays in a pass that no longer runs.
aud_error_t finish_pass(aud_event_timer_manager *m, aud_list *pass_list) {
  // Only timers that left state 0 need handling; the rest of the list is
  // left as it is, so an idle pass does not walk every timer.
  for (aud_list_node *n = m->timers.first; n && m->left_scheduled > 0;) {
    aud_list_node *next = n->next;
    aud_timer_event *t = timer_of(n);
    if (t->state != SCHEDULED) {
      --m->left_scheduled;
    }
    switch (t->state) {
      case SCHEDULED:
        break;
      case STOPPED:
        aud_list_remove(n);
        break;
      case TO_BE_FREED:
        aud_list_remove(n);
        delete t;
        break;
      default:
        aud_list_insert_tail(pass_list, n);
        break;
    }
    n = next;
  }
  m->left_scheduled = 0;
  aud_error_t result = AUD_SUCCESS;
  m->pass_list = nullptr;
  while (aud_list_node *n = pass_list->first) {
    aud_timer_event *t = timer_of(n);
    aud_list_remove(n);
    if (t->state == STOPPED) {
      continue;
    }
    if (t->state == TO_BE_FREED) {
      delete t;
      continue;
    }
    if (t->state == SCHEDULED) {
      result = AUD_ERR_INVALIDSTATE;
    }
    t->state = SCHEDULED;
    insert_in_order(m, t, false);
  }
  return result;
}

}  // namespace

aud_error_t aud_event_timer_process(aud_event_timer_manager *m, const aud_utime_t *now, unsigned *count) {
  *count = 0;
  if (in_pass(m)) {
    return AUD_ERR_INVALIDSTATE;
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

  // The list changes shape only in the sweep, so the remembered successor
  // stays valid whatever a callback does.
  for (aud_list_node *n = m->timers.first; n;) {
    aud_list_node *next = n->next;
    aud_timer_event *t = timer_of(n);
    if (t->state != SCHEDULED) {
      n = next;
      continue;
    }
    if (aud_utime_compare(&t->expiry, now) > 0) {
      break;
    }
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
    n = next;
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
  t->expiry = expiry;
  schedule(t, true);
  return AUD_SUCCESS;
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
  t->expiry = expiry;
  t->interval = *interval;
  schedule(t, true);
  return AUD_SUCCESS;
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
  t->expiry = expiry;
  t->interval = AUD_UTIME_ZERO;
  schedule(t, false);
  return AUD_SUCCESS;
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
  t->expiry = expiry;
  t->interval = *interval;
  schedule(t, false);
  return AUD_SUCCESS;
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
    aud_list_remove(&t->node);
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
  if (in_pass(t->manager) && t->node.list) {
    set_state(t, TO_BE_FREED);
    return AUD_SUCCESS;
  }
  aud_list_remove(&t->node);
  delete t;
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
