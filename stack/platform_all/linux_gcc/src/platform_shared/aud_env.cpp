/*
 * Builds and tears down environments that carry a logger, an event loop and a caller's context.
 * Heap environments come from aud_env_new and end in aud_env_delete. The single static one is
 * shared through a reference count: aud_env_setup_dapi raises it and aud_env_release lowers it.
 * The flag bits decide which of the two endings accepts an environment and which parts it frees.
 */
#include "aud_env.h"

#include <cstdio>
#include <new>

#include "aud_platform.h"

namespace {

// The process-wide environment; not on the heap, so flags 1 and 8 stay clear.
aud_env static_env{};

}  // namespace

extern "C" {

aud_error_t aud_env_new(int flags, aud_env **out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *env = new (std::nothrow) aud_env{};
  if (!env) {
    return AUD_ERR_NOMEMORY;
  }
  env->refs = 1;
  // An ownership bit is added only once its part exists, so deletion frees just what was made.
  // NO_RELEASE makes aud_env_release refuse this environment.
  env->flags = AUD_ENV_FLAG_HEAP | AUD_ENV_FLAG_NO_RELEASE;
  if (flags & AUD_ENV_FLAG_OWNS_LOG) {
    env->log = aud_log_new();
    if (!env->log) {
      delete env;
      return AUD_ERR_NOMEMORY;
    }
    env->flags |= AUD_ENV_FLAG_OWNS_LOG;
  }
  if (flags & AUD_ENV_FLAG_OWNS_LOOP) {
    // Whatever the loop's error, the caller gets AUD_ERR_NOMEMORY, and out stays unwritten.
    if (aud_event_loop_new(&env->loop) != AUD_SUCCESS) {
      if (env->flags & AUD_ENV_FLAG_OWNS_LOG) {
        aud_log_delete(env->log);
      }
      delete env;
      return AUD_ERR_NOMEMORY;
    }
    env->flags |= AUD_ENV_FLAG_OWNS_LOOP;
  }
  *out = env;
  return AUD_SUCCESS;
}

void aud_env_delete(aud_env *env) {
  if (!env || !(env->flags & AUD_ENV_FLAG_HEAP)) {
    return;
  }
  // The loop goes first: its shutdown callbacks may still log through the
  // environment.
  if ((env->flags & AUD_ENV_FLAG_OWNS_LOOP) && env->loop) {
    aud_event_loop_delete(env->loop);
  }
  if ((env->flags & AUD_ENV_FLAG_OWNS_LOG) && env->log) {
    aud_log_delete(env->log);
  }
  delete env;
}

aud_error_t aud_env_setup_dapi(aud_env **out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A count of 0 means first use or use after the last release. If the logger fails, the count
  // stays 0 and the next call starts over.
  if (static_env.refs == 0) {
    aud_platform_startup();
    static_env.log = aud_log_new();
    if (!static_env.log) {
      return AUD_ERR_NOMEMORY;
    }
    static_env.flags |= AUD_ENV_FLAG_OWNS_LOG;
  }
  ++static_env.refs;
  *out = &static_env;
  return AUD_SUCCESS;
}

void aud_env_release(aud_env *env) {
  if (!env) {
    return;
  }
  if (env->flags & AUD_ENV_FLAG_NO_RELEASE) {
    std::fputs("Error: This env cannot be cleaned up using aud_env_release!\n", stderr);
    return;
  }
  if (env->flags & AUD_ENV_FLAG_HEAP) {
    // Runs before the loop and log are deleted, while the environment still holds both.
    if (env->context && env->cleanup) {
      env->cleanup(env->context);
    }
    env->context = nullptr;
    env->cleanup = nullptr;
    if ((env->flags & AUD_ENV_FLAG_OWNS_LOOP) && env->loop) {
      aud_event_loop_delete(env->loop);
    }
    if ((env->flags & AUD_ENV_FLAG_OWNS_LOG) && env->log) {
      aud_log_delete(env->log);
    }
    delete env;
    return;
  }
  // A release without a matching set-up would drive the count negative and
  // leave the next set-up without a logger.
  if (env->refs <= 0) {
    std::fputs("Error: aud_env_release called on an env that holds no reference!\n", stderr);
    return;
  }
  // After two set-ups, the first release goes from 2 to 1 and keeps the logger; the second reaches
  // 0 and deletes it.
  if (--env->refs == 0) {
    if ((env->flags & AUD_ENV_FLAG_OWNS_LOG) && env->log) {
      aud_log_delete(env->log);
    }
    env->log = nullptr;
    env->flags &= ~AUD_ENV_FLAG_OWNS_LOG;
    aud_platform_shutdown();
  }
}

// Replacing a context does not run the earlier cleanup.
void aud_env_set_context(aud_env *env, void *context, void (*cleanup)(void *context)) {
  if (env) {
    env->context = context;
    env->cleanup = cleanup;
  }
}

void *aud_env_get_context(aud_env *env) {
  return env ? env->context : nullptr;
}

}  // extern "C"
