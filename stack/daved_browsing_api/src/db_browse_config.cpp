/*
 * Fills a caller's config for one network: both interface indexes zero, loopback accepted,
 * 30-second resolve timeout; null is ignored.
 */
#include "db_browse_types.h"

extern "C" void db_browse_config_init_defaults(db_browse_config *config) {
  if (config == nullptr) {
    return;
  }
  config->num_networks = 1;
  config->interface_indexes[0] = 0;
  config->interface_indexes[1] = 0;
  config->network_mask = 0xFFFFFFFFu;
  config->accept_loopback = 1;
  config->resolve_timeout.secs = 30;
  config->resolve_timeout.usecs = 0;
}
