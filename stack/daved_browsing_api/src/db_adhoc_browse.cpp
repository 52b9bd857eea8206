// The ad-hoc sub-browser: creation, start (at once or after a delay), stop,
// settings and the rediscovery question.
#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>

#include "aud_event_socket.h"
#include "aud_log.h"
#include "aud_socket.h"
#include "aud_string.h"
#include "db_adhoc_browse_internal.h"
#include "dt_dns_packet_write.h"

namespace db_adhoc {

aud_log_t *log_of(const db_adhoc_browse *b) {
  return b->env != nullptr ? b->env->log : nullptr;
}

// Numbers from num_networks upwards give the loopback index. With one network configured, 0 gives
// interface_indexes[0] and 1 gives the loopback; with two, the loopback is number 2.
uint32_t interface_of(const db_adhoc_browse *b, uint32_t network) {
  if (network < b->config.num_networks && network < DB_BROWSE_MAX_NETWORKS) {
    return b->config.interface_indexes[network];
  }
  return b->loopback_index;  // the loopback pseudo-network
}

// The caller keeps network below DB_BROWSE_MAX_NETWORKS, as nothing here checks it. The name is
// stored beside the index because follow_interfaces later finds the interface again by name, when
// its index may have changed.
void set_network_interface(db_adhoc_browse *b, uint32_t network, uint32_t index) {
  b->config.interface_indexes[network] = index;
  char *name = b->interface_names[network];
  // An empty name marks a network that has no interface yet or whose index is unknown to the
  // system; follow_interfaces passes over such a network.
  if (index == 0 || if_indextoname(index, name) == nullptr) {
    name[0] = '\0';
  }
}

// Looks each remembered name up again and adopts the index it has now. An interface that was index
// 4 and came back as 7 is stored as 7 and the result is true; the result is false when no index
// changed.
bool follow_interfaces(db_adhoc_browse *b) {
  bool moved = false;
  for (uint32_t n = 0; n < b->config.num_networks; ++n) {
    const char *name = b->interface_names[n];
    const uint32_t was = b->config.interface_indexes[n];
    if (name[0] == '\0' || was == 0) {
      continue;
    }
    // Gone for now (0) keeps the old index: nothing arrives on it meanwhile.
    const uint32_t now = if_nametoindex(name);
    if (now != 0 && now != was) {
      aud_log(log_of(b), AUD_LOGLEVEL_NOTICE, "%s: interface %s of network %u is now index %u (was %u)\n",
              "db_adhoc_browse_follow_interfaces", name, n, now, was);
      b->config.interface_indexes[n] = now;
      moved = true;
    }
  }
  return moved;
}

// Ends a resolve without freeing it. A running one gives up its DNS-SD reference and leaves the
// running list, a queued one only leaves its queue. Both end up on the released list, whose
// entries free_released deletes later, so a pointer to the Resolve stays valid until then.
void release(db_adhoc_browse *b, Resolve *r) {
  if (r->running) {
    DNSServiceRefDeallocate(r->ref);
    r->ref = nullptr;
    r->running = false;
    b->running.remove(r);
  } else {
    b->queued.remove(r);
  }
  b->released.push_back(r);
}

void free_released(db_adhoc_browse *b) {
  for (Resolve *r : b->released) {
    delete r;
  }
  b->released.clear();
}

}  // namespace db_adhoc

namespace {

using namespace db_adhoc;

void on_process_timer(aud_event_cause_t, aud_timer_event *timer) {
  auto *b = static_cast<db_adhoc_browse *>(aud_timer_event_user(timer));
  const aud_error_t err = process_ready_sockets(b);
  if (err != AUD_SUCCESS) {
    aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "Error processing fdset: %s\n", error_text(err).c_str());
  }
}

aud_error_t start_continue(db_adhoc_browse *b);

// Runs the delayed half of db_adhoc_browse_start_config. No caller is waiting for the result here,
// and a start that fails to connect or browse has already put the state back to stopped.
void on_start_timer(aud_event_cause_t, aud_timer_event *timer) {
  auto *b = static_cast<db_adhoc_browse *>(aud_timer_event_user(timer));
  start_continue(b);
}

void stop_timers(db_adhoc_browse *b) {
  if (b->process_timer != nullptr) {
    aud_timer_event_stop(b->process_timer);
  }
  if (b->start_timer != nullptr) {
    aud_timer_event_stop(b->start_timer);
  }
}

// Takes down the DNS-SD side in a fixed order: browses and resolves first, then the socket watch,
// then the connection they all share. The connection has to go last, since deallocating it
// invalidates the references made from it and they could no longer be deallocated one by one.
void close_dnssd(db_adhoc_browse *b) {
  for (int row = 0; row < kRows; ++row) {
    if (b->browses[row] != nullptr) {
      aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: Stopping browsing for type %s using socket %d\n",
              "db_adhoc_browse_stop", kIndexInfos[row].full_type, b->watch.socket);
      DNSServiceRefDeallocate(b->browses[row]);
      b->browses[row] = nullptr;
    }
  }
  // Each release removes the entry from its list, which is what ends this loop and the next one.
  while (!b->running.empty()) {
    release(b, b->running.front());
  }
  while (!b->queued.empty()) {
    release(b, b->queued.front());
  }
  if (b->watch.socket >= 0) {
    // The watch is withdrawn while the descriptor is still open, because deallocating the
    // connection closes the socket and its number could then be reused for something else.
    aud_event_loop_socket_update(b->loop, b->watch.socket, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_ANY);
  }
  b->watch.socket = -1;
  b->watch.ready = false;
  if (b->connection != nullptr) {
    // Ends every reference taken from the connection as well.
    DNSServiceRefDeallocate(b->connection);
    b->connection = nullptr;
  }
  b->flags = 0;
}

// Brings the browse to the stopped state from any other, and also serves as the undo step for a
// failed start. Only the browsing state has DNS-SD references to close; in the start-delay state,
// stopping the timers is what cancels the pending start. The network's devices are cleared in
// every case, with report passed on to that call.
aud_error_t stop(db_adhoc_browse *b, int report) {
  if (b->state == DB_ADHOC_STATE_BROWSING) {
    close_dnssd(b);
  }
  stop_timers(b);
  db_browse_network_clear_devices(b->network, report);
  b->state = DB_ADHOC_STATE_STOPPED;
  // While in_pass is set the released resolves stay allocated, and remain on the list for a later
  // free_released.
  if (!b->in_pass) {
    free_released(b);
  }
  return AUD_SUCCESS;
}

// db_adhoc_browse_start_continue
aud_error_t start_continue(db_adhoc_browse *b) {
  if (b->state != DB_ADHOC_STATE_START_DELAY) {
    aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "Not in start-delay state");
    return AUD_ERR_INVALIDSTATE;
  }
  const DNSServiceErrorType dnserr = DNSServiceCreateConnection(&b->connection);
  if (dnserr != kDNSServiceErr_NoError) {
    b->connection = nullptr;
    // The state is still start-delay here, so stop skips close_dnssd, and there is no connection
    // to close.
    stop(b, 0);
    aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "Error connecting to DNS-SD service (dnssd err=%d)\n", dnserr);
    return AUD_ERR_DNSSDFAIL;
  }
  b->watch.owner = b;
  b->watch.socket = DNSServiceRefSockFD(b->connection);
  b->watch.ready = false;
  // The loop is handed the address of b->watch, so the browse must stay allocated until
  // close_dnssd withdraws the watch.
  aud_event_loop_socket_update(b->loop, b->watch.socket, AUD_SOCKET_EVENT_READ, on_socket_ready, &b->watch,
                               AUD_SOCKET_UPDATE_ANY);
  // This flag lets DNS-SD operations run over the existing connection instead of opening their
  // own, so one watched socket serves them all.
  b->flags = kDNSServiceFlagsShareConnection;
  // The browsing state is entered first, so that a failing browse is undone by stop.
  b->state = DB_ADHOC_STATE_BROWSING;
  const aud_error_t err = start_browses(b);
  if (err != AUD_SUCCESS) {
    stop(b, 0);
    return err;
  }
  return AUD_SUCCESS;
}

// Room for the rediscovery question: header and two questions.
uint8_t g_retry_packet[256];
// Zero means the question has not been built yet; db_adhoc_browse_rediscover tests for this.
uint32_t g_retry_packet_len = 0;

// Writes the question into the shared buffer. Flags of 0 ask for both media and conmon devices;
// the other advert kinds have no question here.
void build_retry_packet(uint32_t flags) {
  if (flags == 0) {
    flags = DB_BROWSE_TYPE_MEDIA_DEVICE | DB_BROWSE_TYPE_CONMON_DEVICE;
  }
  dt_dns_packet_write w;
  dt_dns_packet_write_init(&w, g_retry_packet, sizeof g_retry_packet);
  if (flags & DB_BROWSE_TYPE_MEDIA_DEVICE) {
    dt_dns_packet_write_query_names(&w, 12, "_netaudio-arc._udp", "local", nullptr);
  }
  if (flags & DB_BROWSE_TYPE_CONMON_DEVICE) {
    dt_dns_packet_write_query_names(&w, 12, "_netaudio-cmc._udp.local", nullptr);
  }
  g_retry_packet_len = static_cast<uint32_t>(w.position);
}

}  // namespace

// Row n matches bit n of db_browse_types: row 0 is media device (0x01), row 2 conmon device
// (0x04), row 5 via device (0x20). The same row number indexes a browse's references, as in
// close_dnssd, so rows can't be reordered on their own.
const db_adhoc::IndexInfo db_adhoc::kIndexInfos[db_adhoc::kRows] = {
    {"media device", false, "_netaudio-arc", "_netaudio-arc._udp.", 32, Kind::media_device},
    {"media channel", false, "_netaudio-chan", "_netaudio-chan._udp.", 64, Kind::media_channel},
    {"conmon device", false, "_netaudio-cmc", "_netaudio-cmc._udp.", 32, Kind::conmon_device},
    {"safe mode", false, "_daved-safe", "_daved-safe._udp.", 32, Kind::safe_mode},
    {"upgrade mode", false, "_daved-upgr", "_daved-upgr._udp.", 32, Kind::upgrade_mode},
    {"via device", true, "_netaudio-via", "_netaudio-via._tcp.", 32, Kind::via_device},
};

extern "C" {

// Counts the low six bits, one DNS-SD browse each. The SAP and Domain Manager bits are masked off:
// types 0x45 leaves 0x05, which gives 2.
uint32_t db_adhoc_browse_num_browses_for_types(db_browse_types types) {
  return static_cast<uint32_t>(__builtin_popcount(types & 0x3Fu));
}

aud_error_t db_adhoc_browse_new(aud_env *env, db_browse_types types, db_browse_network *network,
                                db_adhoc_browse **out) {
  static const char *const kFn = "db_adhoc_browse_new";
  if (env == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  aud_log(env->log, AUD_LOGLEVEL_DEBUG, "%s: creating new browse (types=0x%08x)\n", kFn, types);
  // A browse for SAP or Domain Manager adverts alone has nothing to do over DNS-SD and is refused.
  if ((types & 0x3Fu) == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *b = new (std::nothrow) db_adhoc_browse;
  if (b == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  b->env = env;
  b->loop = env->loop;
  b->types = types;
  b->num_browses = db_adhoc_browse_num_browses_for_types(types);
  b->network = network;
  db_browse_config_init_defaults(&b->config);
  aud_error_t err = aud_event_loop_timer_alloc(b->loop, on_process_timer, b, &b->process_timer);
  if (err != AUD_SUCCESS) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: Error initialising timer : %s (%d)", kFn,
            error_text(err).c_str(), err);
    delete b;
    return err;
  }
  err = aud_event_loop_timer_alloc(b->loop, on_start_timer, b, &b->start_timer);
  if (err != AUD_SUCCESS) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: Error initialising startup timer : %s (%d)", kFn,
            error_text(err).c_str(), err);
    // The first timer carries b as its user pointer, so it is removed before b is deleted.
    aud_timer_event_remove(b->process_timer);
    delete b;
    return err;
  }
  // Failing to find the loopback interface is only logged; the browse is still created.
  err = aud_interface_get_loopback(&b->loopback);
  if (err != AUD_SUCCESS) {
    aud_log(env->log, AUD_LOGLEVEL_WARNING, "%s: Error getting localhost interface index: %d\n", kFn, err);
  } else {
    b->loopback_index = static_cast<uint32_t>(b->loopback.index);
    aud_log(env->log, AUD_LOGLEVEL_DEBUG, "%s: Found localhost interface with index %d\n", kFn,
            b->loopback.index);
  }
  *out = b;
  return AUD_SUCCESS;
}

// Accepts null. A browse still running is stopped without reporting its devices. Both timers and a
// pending post-processing call hold a pointer to b, so they are removed before it is freed.
void db_adhoc_browse_delete(db_adhoc_browse *b) {
  if (b == nullptr) {
    return;
  }
  if (b->state != DB_ADHOC_STATE_STOPPED) {
    stop(b, 0);
  }
  aud_timer_event_remove(b->process_timer);
  aud_timer_event_remove(b->start_timer);
  if (b->postproc_pending) {
    aud_event_loop_postproc_remove(b->loop, b->postproc_handle, on_postproc, b);
  }
  // Catches the resolves that stop left on the list because in_pass was set.
  free_released(b);
  delete b;
}

// Only a stopped browse can be started. The configuration is copied, so the caller's need not
// outlive the call. With a zero delay the result is that of the DNS-SD start itself; otherwise it
// only tells whether the timer was armed, and later failures go to the log.
aud_error_t db_adhoc_browse_start_config(db_adhoc_browse *b, const db_browse_config *config,
                                         uint32_t delay_s) {
  if (b == nullptr || config == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (b->state != DB_ADHOC_STATE_STOPPED) {
    return AUD_ERR_INVALIDSTATE;
  }
  // Leftover devices from an earlier run are dropped unreported before the new configuration
  // applies.
  db_browse_network_clear_devices(b->network, 0);
  b->config = *config;
  if (b->config.num_networks > DB_BROWSE_MAX_NETWORKS) {
    b->config.num_networks = DB_BROWSE_MAX_NETWORKS;
  }
  for (uint32_t n = 0; n < DB_BROWSE_MAX_NETWORKS; ++n) {
    // Networks beyond num_networks get index 0 and an empty name, so nothing stale is left from
    // the previous configuration.
    set_network_interface(b, n, n < b->config.num_networks ? b->config.interface_indexes[n] : 0);
  }
  std::string indexes;
  for (uint32_t n = 0; n < b->config.num_networks; ++n) {
    if (n) {
      indexes += ',';
    }
    indexes += std::to_string(b->config.interface_indexes[n]);
  }
  aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: starting browse on %d interfaces: %s\n",
          "db_adhoc_browse_start_config", static_cast<int>(b->config.num_networks),
          indexes.substr(0, 127).c_str());
  // Set before either path below, because start_continue refuses to run in any other state.
  b->state = DB_ADHOC_STATE_START_DELAY;
  aud_timer_event_stop(b->start_timer);
  if (delay_s == 0) {
    return start_continue(b);
  }
  const aud_utime_t delay = {static_cast<int64_t>(delay_s), 0};
  return aud_timer_event_update_single(b->start_timer, nullptr, &delay);
}

aud_error_t db_adhoc_browse_stop(db_adhoc_browse *b, int report) {
  if (b == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return stop(b, report);
}

// A null or all-zero id clears the filter. Only the stored subtype text changes; browses already
// running are not restarted here.
aud_error_t db_adhoc_browse_set_id64_filter(db_adhoc_browse *b, const daved_id64 *id) {
  if (b == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  b->subtype[0] = '\0';
  const daved_id64 zero{};
  if (id != nullptr && std::memcmp(id, &zero, sizeof zero) != 0) {
    daved_id64_to_dnssd_text(id, b->subtype);
  }
  return AUD_SUCCESS;
}

// The count covers one socket for each browse plus the resolve budget, and must leave room for at
// least one resolve. With 2 browses, 2 is refused and 10 gives a budget of 8.
aud_error_t db_adhoc_browse_set_max_sockets(db_adhoc_browse *b, uint32_t count) {
  if (b == nullptr || count < b->num_browses + 1) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Asking for the value already in force succeeds even while browsing; only a real change has to
  // wait until browsing ends.
  if (count == b->num_browses + b->budget) {
    return AUD_SUCCESS;
  }
  if (b->state == DB_ADHOC_STATE_BROWSING) {
    return AUD_ERR_INVALIDSTATE;
  }
  b->budget = count - b->num_browses;
  return AUD_SUCCESS;
}

void *db_adhoc_browse_get_context(const db_adhoc_browse *b) {
  return b != nullptr ? b->context : nullptr;
}
void db_adhoc_browse_set_context(db_adhoc_browse *b, void *context) {
  if (b != nullptr) {
    b->context = context;
  }
}
void db_adhoc_browse_set_sockets_changed_callback(db_adhoc_browse *b, db_adhoc_browse_sockets_changed_fn fn) {
  if (b != nullptr) {
    b->sockets_changed = fn;
  }
}
void db_adhoc_browse_set_discover_port_zero(db_adhoc_browse *b, int on) {
  if (b != nullptr) {
    b->discover_port_zero = on ? 1 : 0;
  }
}

int db_adhoc_browse_get_state(const db_adhoc_browse *b) {
  return b != nullptr ? b->state : 0;
}
uint32_t db_adhoc_browse_get_resolve_budget(const db_adhoc_browse *b) {
  return b != nullptr ? b->budget : 0;
}
uint32_t db_adhoc_browse_num_running_resolves(const db_adhoc_browse *b) {
  return b != nullptr ? static_cast<uint32_t>(b->running.size()) : 0;
}
uint32_t db_adhoc_browse_num_queued_resolves(const db_adhoc_browse *b) {
  return b != nullptr ? static_cast<uint32_t>(b->queued.size()) : 0;
}
// The pointer leads into the browse itself, so it is valid until the browse is deleted, and its
// interface indexes can change as interfaces are followed.
const db_browse_config *db_adhoc_browse_get_config(const db_adhoc_browse *b) {
  return b != nullptr ? &b->config : nullptr;
}

// The buffer is shared by all browses in the process. Its length is 0 until a rediscovery has
// built the question.
const uint8_t *db_adhoc_browse_rediscovery_packet(uint32_t *length) {
  if (length != nullptr) {
    *length = g_retry_packet_len;
  }
  return g_retry_packet;
}

// Multicasts the question once on each enabled network whose interface is present. A failed send
// is logged and the next network is still tried, so success does not mean that a packet went out;
// only a null browse or a failed interface listing returns an error.
aud_error_t db_adhoc_browse_rediscover(db_adhoc_browse *b, uint32_t flags) {
  static const char *const kFn = "send_on_interfaces";
  if (b == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (g_retry_packet_len == 0) {
    build_retry_packet(flags);
  }
  aud_sockaddr destination, source;
  // The multicast DNS group and port. The question is also sent from port 5353, because responders
  // treat a query from another port as a legacy one and answer it by unicast.
  aud_sockaddr_init(&destination, AF_INET, "224.0.0.251", 5353);
  aud_sockaddr_init_inet(&source, INADDR_ANY, 5353);
  aud_interface *list = nullptr;
  unsigned count = 0;
  aud_error_t err = aud_interface_list_with_env(b->env, &list, &count);
  if (err != AUD_SUCCESS) {
    aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "%s: failed to get interface list: %s (%d)", kFn,
            error_text(err).c_str(), err);
    return err;
  }
  // Indexes are refreshed first, so that an interface which was recreated is matched in the list
  // by its present number.
  follow_interfaces(b);
  for (uint32_t n = 0; n < b->config.num_networks; ++n) {
    // Bit n of the mask enables network n: a mask of 0x2 skips network 0 and sends on network 1
    // only.
    if (!(b->config.network_mask & (1u << n))) {
      continue;
    }
    const uint32_t index = b->config.interface_indexes[n];
    const aud_interface *iface = nullptr;
    // Index 0 means the interface has not been learnt yet, so the search is skipped and the
    // network is passed over.
    for (unsigned i = 0; i < count && index != 0; ++i) {
      if (static_cast<uint32_t>(list[i].index) == index) {
        iface = &list[i];
      }
    }
    if (iface == nullptr) {
      continue;
    }
    aud_socket_t sock = AUD_SOCKET_INVALID;
    err = aud_socket_init_datagram(&sock, AF_INET);
    if (err == AUD_SUCCESS) {
      // A multicast DNS service on the same host normally holds port 5353 already, so the bind
      // depends on address and port reuse being set before it.
      aud_socket_set_reuse_address(sock, 1);
      err = aud_socket_set_reuse_port(sock, 1);
    }
    if (err == AUD_SUCCESS) {
      err = aud_socket_bind(sock, &source);
    }
    if (err == AUD_SUCCESS) {
      err = aud_socket_set_multicast_interface(sock, iface);
    }
    if (err == AUD_SUCCESS) {
      size_t len = g_retry_packet_len;
      err = aud_socket_sendto(sock, g_retry_packet, &len, &destination);
    }
    if (err != AUD_SUCCESS) {
      aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "%s: send on interface %u (#%u) failed: %s (%d)", kFn, index, n,
              error_text(err).c_str(), err);
    }
    // Reached after success and failure alike, so a socket that was opened is closed before the
    // next network is handled.
    if (sock != AUD_SOCKET_INVALID) {
      aud_socket_close(&sock);
    }
  }
  aud_interface_list_free(list);
  return AUD_SUCCESS;
}

}  // extern "C"
