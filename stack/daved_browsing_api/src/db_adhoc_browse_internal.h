// The ad-hoc sub-browser's record, shared by its object code
// (db_adhoc_browse.cpp) and its DNS-SD side (db_adhoc_browse_dns.cpp).
#pragma once

#include <net/if.h>

#include <list>
#include <string>

#include "aud_event_loop.h"
#include "aud_event_timer.h"
#include "aud_interface.h"
#include "daved_dns_sd.h"
#include "db_adhoc_browse.h"

namespace db_adhoc {

constexpr int kRows = 6;
constexpr uint32_t kSocketTag = 0xFEEDCAFE;

enum class Kind { media_device, media_channel, conmon_device, safe_mode, upgrade_mode, via_device };

// DB_INDEX_INFOS: the browsed service types, in the order of the type bits.
struct IndexInfo {
  const char *label;
  bool tcp;
  const char *service;
  const char *full_type;
  size_t name_limit;  // an instance name must be shorter
  Kind kind;
};
extern const IndexInfo kIndexInfos[kRows];

struct SocketWatch {
  db_adhoc_browse *owner = nullptr;
  int socket = -1;
  uint32_t tag = kSocketTag;
  bool ready = false;
};

struct Resolve {
  db_adhoc_browse *owner = nullptr;
  bool running = false;
  uint32_t network = 0;
  int row = 0;
  char name[64] = {};
  DNSServiceRef ref = nullptr;
  SocketWatch watch;
  aud_utime_t deadline = {0, 0};
};

}  // namespace db_adhoc

struct db_adhoc_browse {
  aud_env *env = nullptr;
  aud_event_loop *loop = nullptr;
  aud_interface loopback{};
  uint32_t loopback_index = 0;  // 0: none found
  db_browse_config config{};
  // The name of each network's interface when its index was given or learnt:
  // an interface that goes and comes back keeps its name, not its index.
  char interface_names[DB_BROWSE_MAX_NETWORKS][IF_NAMESIZE] = {};
  int state = DB_ADHOC_STATE_STOPPED;
  db_browse_types types = 0;
  uint32_t num_browses = 0;
  db_browse_network *network = nullptr;
  char subtype[DAVED_ID64_DNSSD_TEXT_SIZE] = {};
  DNSServiceRef connection = nullptr;
  db_adhoc::SocketWatch watch;
  DNSServiceFlags flags = 0;
  DNSServiceRef browses[db_adhoc::kRows] = {};
  aud_timer_event *process_timer = nullptr;
  aud_timer_event *start_timer = nullptr;
  unsigned postproc_handle = 0;
  bool postproc_pending = false;
  uint32_t budget = DB_ADHOC_DEFAULT_RESOLVE_BUDGET;
  std::list<db_adhoc::Resolve *> running, queued, released;
  bool in_pass = false;
  aud_utime_t pass_time = {0, 0};
  aud_error_t pass_result = AUD_SUCCESS;
  int tree_changed = 0;
  void *context = nullptr;
  db_adhoc_browse_sockets_changed_fn sockets_changed = nullptr;
  int discover_port_zero = 0;
};

namespace db_adhoc {

aud_log_t *log_of(const db_adhoc_browse *b);
inline std::string error_text(aud_error_t err) {
  aud_errbuf_t buf;
  return aud_error_message(err, buf);
}
// The interface index a network's resolves and reconfirms use.
uint32_t interface_of(const db_adhoc_browse *b, uint32_t network);
// Takes the index (0 for none) as a network's interface and remembers its name.
void set_network_interface(db_adhoc_browse *b, uint32_t network, uint32_t index);
// A network whose interface has gone and returned under its name with
// another index follows it; true when any network changed its index.
bool follow_interfaces(db_adhoc_browse *b);
// Moves a queued or running resolve to the released list, ending its DNS-SD operation.
void release(db_adhoc_browse *b, Resolve *r);
void free_released(db_adhoc_browse *b);

// db_adhoc_browse_dns.cpp
aud_error_t start_browses(db_adhoc_browse *b);
aud_error_t process_ready_sockets(db_adhoc_browse *b);
void on_socket_ready(unsigned cause, int fd, unsigned type, void *user);
void on_postproc(aud_event_cause_t cause, aud_event_loop *loop, unsigned handle, void *user);

}  // namespace db_adhoc
