/*
 * Assembles an event loop from a timer manager, a socket part and a post-processing queue, and
 * passes public calls on to them after checking arguments and state. Timer passes and queue runs
 * report how many callbacks they made, which is added to optional statistics. The
 * in_changed_callback flag is shared state: while the change callback runs, deletion, queue runs
 * and timer passes are refused. Deletion takes the timers and sockets down first and the queue
 * last, since pending requests still get a shutdown call that receives the loop.
 */
#include <new>

#include "aud_event_loop_internal.h"
#include "socket_events.h"

namespace {

// Running one of its parts: the loop may not be deleted from a callback.
bool busy(aud_event_loop *loop) {
  // The watcher may be null and then counts as idle; the queue is used unchecked, so it must
  // exist.
  const SocketEvents *watcher = aud_event_loop_get_socket_watcher(loop);
  return loop->postproc->running() || (loop->timers && loop->timers->pass_list) ||
         (watcher && watcher->dispatching());
}

// The counter is overwritten but the total accumulates: with total 3 and n 2, the counter becomes
// 2 and the total 5. A null counter is allowed only together with null stats.
void count_into(aud_event_loop_count *stats, unsigned *counter, unsigned n) {
  if (stats) {
    *counter = n;
    stats->total += n;
  }
}

}  // namespace

extern "C" {

aud_error_t aud_event_loop_new(aud_event_loop **out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The empty braces zero every member, which lets the failure path below tell which parts were
  // created.
  auto *loop = new (std::nothrow) aud_event_loop{};
  if (!loop) {
    return AUD_ERR_NOMEMORY;
  }
  aud_error_t result = aud_event_timer_manager_new(loop, &loop->timers);
  if (result == AUD_SUCCESS) {
    result = aud_event_socket_new(loop, &loop->sockets);
  }
  if (result == AUD_SUCCESS) {
    loop->postproc = new (std::nothrow) PostprocQueue(loop);
    if (!loop->postproc) {
      result = AUD_ERR_NOMEMORY;
    }
  }
  // The queue is created last, so on failure there is never one to delete. The caller's pointer is
  // left untouched.
  if (result != AUD_SUCCESS) {
    if (loop->sockets) {
      aud_event_socket_delete(&loop->sockets);
    }
    if (loop->timers) {
      aud_event_timer_manager_delete(loop->timers);
    }
    delete loop;
    return result;
  }
  *out = loop;
  return AUD_SUCCESS;
}

aud_error_t aud_event_loop_delete(aud_event_loop *loop) {
  if (!loop) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Checked before anything is released, so a refused deletion leaves the loop fully usable.
  if (busy(loop) || loop->in_changed_callback) {
    return AUD_ERR_INVALIDSTATE;
  }
  aud_event_timer_manager_delete(loop->timers);
  // Shutdown callbacks run further down with the loop still in hand. The null pointer makes their
  // timer calls on the loop return an error instead of reaching the freed manager.
  loop->timers = nullptr;
  aud_event_socket_delete(&loop->sockets);
  // Calls each pending request with AUD_EVENT_CAUSE_SHUTDOWN, so the queue and the loop must both
  // outlive this line.
  loop->postproc->shut_down();
  delete loop->postproc;
  delete loop;
  return AUD_SUCCESS;
}

// On success the optional handle receives slot index plus one, with the top bit naming the array:
// the first slot gives 1 or 0x80000001.
aud_error_t aud_event_loop_postproc_add(aud_event_loop *loop, unsigned *handle, aud_event_postproc_fn fn,
                                        void *user) {
  if (!loop) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return loop->postproc->add(handle, fn, user);
}

// The handle, function and user pointer must all match the stored request, otherwise the result is
// AUD_ERR_NOTFOUND.
aud_error_t aud_event_loop_postproc_remove(aud_event_loop *loop, unsigned handle, aud_event_postproc_fn fn,
                                           void *user) {
  if (!loop) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return loop->postproc->remove(handle, fn, user);
}

aud_error_t aud_event_loop_postprocess_now(aud_event_loop *loop, aud_event_loop_count *stats) {
  if (!loop) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (loop->in_changed_callback) {
    return AUD_ERR_INVALIDSTATE;
  }
  unsigned count = 0;
  // A nested call is refused with a count of 0, so the statistics below then gain nothing in
  // total.
  const aud_error_t result = loop->postproc->run(AUD_EVENT_CAUSE_FIRED, &count);
  count_into(stats, stats ? &stats->postproc : nullptr, count);
  return result;
}

aud_error_t aud_event_loop_process_timers_and_polls(aud_event_loop *loop, const aud_utime_t *now,
                                                    aud_event_loop_count *stats) {
  if (!loop || !now) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (loop->in_changed_callback) {
    return AUD_ERR_INVALIDSTATE;
  }
  unsigned count = 0;
  if (!loop->timers) {
    // Deletion has begun: a shutdown callback asked for a pass.
    return AUD_ERR_NOTINITIALISED;
  }
  // Fires timers whose expiry is at or before now; a call from within a pass is refused.
  const aud_error_t result = aud_event_timer_process(loop->timers, now, &count);
  count_into(stats, stats ? &stats->timers : nullptr, count);
  if (stats) {
    stats->time = *now;
  }
  return result;
}

// Only ever lowers the limit: with 100 seconds given and the earliest timer at 40, it becomes 40.
void aud_event_loop_update_limit(aud_event_loop *loop, aud_utime_t *limit) {
  if (!loop || !limit) {
    return;
  }
  if (loop->timers) {
    aud_event_timer_update_limit(loop->timers, limit);
  }
  // Waiting requests override any timer. Removed ones no longer count as pending.
  if (loop->postproc->has_pending()) {
    *limit = AUD_UTIME_ZERO;
  }
}

aud_error_t aud_event_loop_set_changed_callback(aud_event_loop *loop, aud_event_loop_changed_fn fn,
                                                void *user, unsigned mask) {
  if (!loop) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // All three are required, so a null user pointer also switches the callback off.
  if (fn && user && mask) {
    loop->changed_fn = fn;
    loop->changed_user = user;
    loop->changed_mask = mask;
  } else {
    loop->changed_fn = nullptr;
    loop->changed_user = nullptr;
    loop->changed_mask = 0;
  }
  return AUD_SUCCESS;
}

// Passes on only the bits in the mask: bits 3 with mask 1 reports 1. A change made inside the
// callback is not reported again.
void aud_event_loop_fire_changed(aud_event_loop *loop, unsigned bits) {
  if (!loop || !loop->changed_fn || !(bits & loop->changed_mask) || loop->in_changed_callback) {
    return;
  }
  // The destructor clears the flag even if the callback throws; otherwise the loop would refuse
  // work from then on.
  struct Scope {
    aud_event_loop *loop;
    ~Scope() { loop->in_changed_callback = 0; }
  } scope{loop};
  loop->in_changed_callback = 1;
  loop->changed_fn(loop, loop->changed_user, bits & loop->changed_mask);
}

int aud_event_loop_deny_access(aud_event_loop *loop) {
  return loop ? loop->in_changed_callback : 0;
}

// Replaces both hooks together; null turns one off.
aud_error_t aud_event_loop_set_hooks(aud_event_loop *loop, aud_event_loop_hook_fn pre,
                                     aud_event_loop_hook_fn post) {
  if (!loop) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  loop->pre_hook = pre;
  loop->post_hook = post;
  return AUD_SUCCESS;
}

void aud_event_loop_fire_pre_hook(aud_event_loop *loop, void *arg) {
  if (loop && loop->pre_hook) {
    loop->pre_hook(loop, arg);
  }
}

// Queue runs and timer passes call this after a callback returns, so one that throws skips it.
void aud_event_loop_fire_post_hook(aud_event_loop *loop, void *arg) {
  if (loop && loop->post_hook) {
    loop->post_hook(loop, arg);
  }
}

}  // extern "C"
