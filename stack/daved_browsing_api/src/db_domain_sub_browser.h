// What the two Domain Manager sub-browsers (devices and SDP sessions) share:
// the lookup that is registered only while the browse's domain is usable,
// the state it moves through (stopped, waiting, registered) and the entries
// of the result network it owns. Each kind gives its registry calls and the
// entries it clears through a table of operations.
#pragma once

#include <stdint.h>

#include "aud_env.h"
#include "db_browse.h"
#include "db_domain_browse.h"

// A real managed domain (neither all zeroes nor the ad-hoc all ones) with
// its Domain Manager connected.
bool db_browse_domain_usable(const db_browse *browse);

struct db_domain_sub_browser;

struct db_domain_sub_browser_ops {
  // Registers the kind's lookup (the sub-browser as callback context); its id in *id.
  aud_error_t (*register_lookup)(db_domain_sub_browser *sub, uint32_t *id);
  aud_error_t (*deregister_lookup)(db_domain_sub_browser *sub, uint32_t id);
  // Empties the kind's entries of the result network, reporting each removal when asked.
  void (*clear)(db_browse_network *network, int report);
};

struct db_domain_sub_browser {
  const db_domain_sub_browser_ops *ops = nullptr;
  aud_env *env = nullptr;
  db_browse *browse = nullptr;
  db_browse_types types = 0;
  db_browse_config config{};
  db_browse_network *network = nullptr;
  int state = DB_DOMAIN_STATE_STOPPED;
  uint32_t lookup_id = 0;
};

void db_domain_sub_browser_init(db_domain_sub_browser *sub, const db_domain_sub_browser_ops *ops,
                                db_browse *browse, db_browse_types types, db_browse_network *network);
aud_error_t db_domain_sub_browser_start(db_domain_sub_browser *sub, const db_browse_config *config);
aud_error_t db_domain_sub_browser_stop(db_domain_sub_browser *sub, int report);
// The part of deleting that a running sub-browser needs: its entries and its lookup go.
void db_domain_sub_browser_release(db_domain_sub_browser *sub, int report);
void db_domain_sub_browser_check_state(db_domain_sub_browser *sub);
// The lookup was closed: every entry goes, reported; the state stays registered.
void db_domain_sub_browser_lookup_closed(db_domain_sub_browser *sub);
