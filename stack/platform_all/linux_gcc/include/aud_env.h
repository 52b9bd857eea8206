/*
 * Environments: how every component of the stack reaches what it shares.
 *
 * An aud_env carries a context (the component core), a logger and an event
 * loop; components read log and loop straight from the fields. Two kinds
 * exist: heap environments made by aud_env_new and freed by aud_env_delete,
 * and one process-wide static environment, reference counted through
 * aud_env_setup_dapi and aud_env_release, whose first set-up also starts the
 * platform layer (aud_platform.h). A stack instance holds one of each:
 *
 *   aud_env *shared, *work;
 *   aud_env_setup_dapi(&shared);
 *   aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &work);
 *   ... aud_event_loop_timer_add_single(work->loop, ...); aud_log(work->log, ...);
 *   aud_env_delete(work);
 *   aud_env_release(shared);
 *
 * No locks: set up and release from the one thread that creates and deletes
 * stack instances.
 */
#ifndef AUD_ENV_H
#define AUD_ENV_H

#include "aud_error.h"
#include "aud_event_loop.h"
#include "aud_log.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AUD_ENV_FLAG_HEAP = 1,      /* allocated by aud_env_new */
  AUD_ENV_FLAG_OWNS_LOG = 2,  /* the log is deleted with the environment */
  AUD_ENV_FLAG_OWNS_LOOP = 4, /* the loop is deleted with the environment */
  AUD_ENV_FLAG_NO_RELEASE = 8 /* aud_env_release refuses it: use aud_env_delete */
};

typedef struct aud_env {
  void *context;
  void (*cleanup)(void *context); /* for the context; see aud_env_release */
  aud_log_t *log;
  aud_event_loop *loop;
  int refs; /* users of the static environment; 1 for a heap environment */
  int flags;
} aud_env;

/*
 * A heap environment; flags may ask for a new logger (AUD_ENV_FLAG_OWNS_LOG)
 * and a new event loop (AUD_ENV_FLAG_OWNS_LOOP). Free it with aud_env_delete.
 */
aud_error_t aud_env_new(int flags, aud_env **out);

/* Frees a heap environment and what it owns; ignores anything else. */
void aud_env_delete(aud_env *env);

/* One more reference on the static environment (starting the platform first). */
aud_error_t aud_env_setup_dapi(aud_env **out);

/*
 * Drops a reference on the static environment; at 0 its logger is deleted
 * and the platform shut down. A releasable heap environment is freed, its
 * context cleaned up first. Refused with a line on standard error for an
 * environment from aud_env_new and for the static one at a count of 0.
 */
void aud_env_release(aud_env *env);

void aud_env_set_context(aud_env *env, void *context, void (*cleanup)(void *context));
void *aud_env_get_context(aud_env *env);

#ifdef __cplusplus
}
#endif

#endif /* AUD_ENV_H */
