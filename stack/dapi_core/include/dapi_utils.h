/*
 * Blocking helpers for a host that drives the Daved stack from its own
 * thread: one step of the runtime, a Domain Manager connection that steps
 * the runtime until it is made, and choosing the current domain by name.
 *
 *   while (running) {
 *     aud_error_t e = dapi_utils_step(dapi_get_runtime(api));
 *     ...
 *   }
 *
 * Progress lines are printed on the standard output; the password is never
 * printed.
 */
#ifndef DAPI_UTILS_H
#define DAPI_UTILS_H

#include <stdint.h>

#include "aud_error.h"
#include "daved_domain_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct daved_runtime daved_runtime;

#define DAPI_UTILS_DDM_TEXT_SIZE 100

/* The host's Domain Manager settings; all zero means "no Domain Manager". */
typedef struct dapi_utils_ddm_config {
  int32_t enabled;
  char host[DAPI_UTILS_DDM_TEXT_SIZE];
  uint16_t port;
  char username[DAPI_UTILS_DDM_TEXT_SIZE];
  char password[DAPI_UTILS_DDM_TEXT_SIZE];
  char domain[DAPI_UTILS_DDM_TEXT_SIZE];
} dapi_utils_ddm_config;

/*
 * One blocking step: waits in select for the runtime's sockets, at most 1 s,
 * then runs what is due. When the sockets cannot be collected or waited on,
 * post-processing and timers still run and the failure is returned.
 */
aud_error_t dapi_utils_step(daved_runtime *runtime);

/*
 * Connects as the settings say (manual address or discovery, identify,
 * login, domain), stepping the runtime meanwhile while *running (may be
 * null; read atomically, so another thread may clear it) is not 0. Returns
 * AUD_SUCCESS at once when the settings are not
 * enabled.
 */
aud_error_t dapi_utils_ddm_connect_blocking(const dapi_utils_ddm_config *config,
                                            daved_domain_handler *handler, daved_runtime *runtime,
                                            int *running);

/* Makes the named domain current, or reports on the standard output why not. */
void dapi_utils_update_ddh_current_domain(daved_domain_handler *handler, const char *domain_name);

#ifdef __cplusplus
}
#endif

#endif /* DAPI_UTILS_H */
