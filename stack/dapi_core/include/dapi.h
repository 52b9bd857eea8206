/*
 * The Daved API instance: one complete Daved client stack.
 *
 * A dapi holds the environments, the component core with which every
 * protocol client (ConMon client, browse, routing device set, ConMon manager
 * client) registers, the runtime driver that the host steps, the Domain
 * Manager client (daved_domain_handler) and the DDP demultiplexer that
 * carries the components' traffic through the Domain Manager.
 *
 *   dapi *api = NULL;
 *   if (dapi_new(&api) == AUD_SUCCESS) {
 *     daved_runtime *rt = dapi_get_runtime(api);
 *     ... make clients on dapi_get_env(api); step with dapi_utils_step(rt) ...
 *     ... delete every client ...
 *     dapi_delete(api);
 *   }
 *
 * All of it runs on the one thread that steps the runtime. Every component
 * must be deleted before dapi_delete().
 */
#ifndef DAPI_H
#define DAPI_H

#include "aud_error.h"
#include "daved_domain_handler.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_env aud_env;
typedef struct daved_runtime daved_runtime;
typedef struct dapi dapi;

/* Size of the one buffer in which every outgoing DDP packet is built. */
#define DAPI_DDP_SEND_BUFFER_SIZE 1500

typedef struct dapi_config {
  const ddh_config *ddh; /* may be null: the defaults */
} dapi_config;

aud_error_t dapi_new(dapi **out);
/* config may be null. *out is null unless the result is AUD_SUCCESS. */
aud_error_t dapi_new_config(const dapi_config *config, dapi **out);
void dapi_delete(dapi *api);

/* The working environment (the one components are made on); null for null. */
aud_env *dapi_get_env(const dapi *api);
daved_runtime *dapi_get_runtime(const dapi *api);
daved_domain_handler *dapi_get_domain_handler(const dapi *api);

#ifdef __cplusplus
}
#endif

#endif /* DAPI_H */
