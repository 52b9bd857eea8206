/*
 * Reads back the core that dapi_core_initialise stored as the environment's context.
 */
#include "dapi_core.h"

#include "aud_env.h"

extern "C" dapi_core *aud_env_get_dapi_core(aud_env *env) {
  return env ? static_cast<dapi_core *>(aud_env_get_context(env)) : nullptr;
}
