// The SAP sub-browser.
#include "db_sap_browse.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <new>
#include <string>

#include "aud_event_socket.h"
#include "aud_event_timer.h"
#include "aud_interface.h"
#include "aud_log.h"
#include "aud_socket.h"
#include "sap_sdp.h"

namespace {

// One announced description as last accepted. Hash, session id, version, address type and origin
// are kept because together they rebuild the name and key under which the network holds the
// description; last is the time of the latest announcement and drives expiry.
struct Session {
  aud_utime_t last = {0, 0};
  uint16_t hash = 0;
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  uint32_t address_type = 0;
  uint32_t origin = 0;
};

constexpr size_t kReceiveSize = 1500;

}  // namespace

// Everything runs from the event loop's socket and timer callbacks or from direct calls, with no
// locking. The sessions list mirrors what was added to the network, which must outlive this object
// because stop still removes entries from it. A std::list lets one node be erased while iterators
// to the others stay valid.
struct db_sap_browse {
  aud_env *env = nullptr;
  aud_event_loop *loop = nullptr;
  db_browse_network *network = nullptr;
  std::list<Session> sessions;
  aud_socket_t socket = AUD_SOCKET_INVALID;
  uint8_t buffer[kReceiveSize] = {};
  aud_timer_event *timer = nullptr;
  aud_utime_t next_expiry = {0, 0};
};

namespace {

aud_log_t *log_of(const db_sap_browse *s) {
  return s->env != nullptr ? s->env->log : nullptr;
}

// Returns a string of its own because the message buffer is local; callers use c_str() on the
// temporary, which lasts until their log call ends.
std::string error_text(aud_error_t err) {
  aud_errbuf_t buf;
  return aud_error_message(err, buf);
}

// The description's name: the message id hash in lower-case hexadecimal.
void name_of(uint16_t hash, char (&out)[8]) {
  // No zero padding: 0x000a gives "a" and 0xabcd gives "abcd", so four digits and the terminator
  // fit. Adding and removing must both use this form, or the removal would look for another name.
  std::snprintf(out, sizeof out, "%x", hash);
}

// db_sap_browse_session__delete_node
void delete_node(db_sap_browse *s, std::list<Session>::iterator it, int *changed) {
  char name[8];
  name_of(it->hash, name);
  const db_browse_sdp_session_key key{it->session_id, it->session_version, it->address_type, it->origin};
  db_browse_network_remove_sdp_on_network(s->network, 0, name, &key, changed);
  s->sessions.erase(it);
}

// db_sap_browse_session__add_or_modify; takes the buffer.
void add_or_modify(db_sap_browse *s, const sap_header &h, sdp_parsed_buffer *buffer,
                   std::list<Session>::iterator replaced, bool replacing, int *changed) {
  const sdp_descriptor *d = sdp_parsed_buffer__get(buffer);
  // The fields are copied out first because the descriptor belongs to the buffer, which is given
  // up to the network below and must not be read after that.
  Session session;
  aud_utime_get_for_timing(&session.last);
  session.hash = h.msg_id_hash;
  session.session_id = d->session_id;
  session.session_version = d->session_version;
  session.address_type = d->address_type;
  session.origin = d->origin_address;
  char name[8];
  name_of(h.msg_id_hash, name);
  if (db_browse_network_add_sdp_on_network(s->network, 0, name, buffer, changed) != AUD_SUCCESS) {
    // The buffer was not taken over, so it is still ours to free; on success it is left to the
    // network.
    sdp_parsed_buffer__delete(buffer);
    return;
  }
  if (replacing) {
    s->sessions.erase(replaced);
  }
  s->sessions.push_back(session);
}

// Runs the same expiry pass as a packet does, which also sets the next deadline.
void on_timer(aud_event_cause_t, aud_timer_event *timer) {
  db_sap_browse_node_timeout_process(static_cast<db_sap_browse *>(aud_timer_event_user(timer)));
}

void on_readable(unsigned, int, unsigned, void *user) {
  auto *s = static_cast<db_sap_browse *>(user);
  db_sap_browse_process(s);
}

}  // namespace

extern "C" {

aud_error_t db_sap_browse_new(aud_env *env, db_browse_network *network, db_sap_browse **out) {
  if (env == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *s = new (std::nothrow) db_sap_browse;
  if (s == nullptr) {
    return AUD_ERR_NOMEMORY;
  }
  s->env = env;
  s->loop = env->loop;
  s->network = network;
  const aud_error_t err = aud_event_loop_timer_alloc(s->loop, on_timer, s, &s->timer);
  // Not fatal: the object is still returned without a timer, which is why each later use checks
  // for null. Sessions then expire only when open, a received packet or a direct call runs the
  // expiry pass.
  if (err != AUD_SUCCESS) {
    aud_log(env->log, AUD_LOGLEVEL_ERROR, "%s: Error initialising timer : %s (%d)", "db_sap_browse_new",
            error_text(err).c_str(), err);
    s->timer = nullptr;
  }
  *out = s;
  return AUD_SUCCESS;
}

aud_error_t db_sap_browse_open(db_sap_browse *s, uint32_t ifindex, const char *group) {
  static const char *const kFn = "db_sap_browse_open";
  if (s == nullptr || group == nullptr || ifindex == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_log_t *log = log_of(s);
  aud_error_t err = AUD_SUCCESS;
  // The socket is made once; a further open with another interface or group skips this block and
  // adds a membership to the same socket.
  if (s->socket == AUD_SOCKET_INVALID) {
    err = aud_socket_init_datagram(&s->socket, AF_INET);
    if (err != AUD_SUCCESS) {
      aud_log(log, AUD_LOGLEVEL_ERROR, "%s: failed to create aes67 udp socket", kFn);
      return err;
    }
    // Both reuse options must be set before bind to have any effect on it. A failure only warns,
    // since bind may still succeed when nobody else holds the port.
    if (aud_socket_set_reuse_address(s->socket, 1) != AUD_SUCCESS) {
      aud_log(log, AUD_LOGLEVEL_WARNING, "%s: failed to setopt for reusing aes67 sap address : erronum (%d)",
              kFn, errno);
    }
    if (aud_socket_set_reuse_port(s->socket, 1) != AUD_SUCCESS) {
      aud_log(log, AUD_LOGLEVEL_WARNING, "%s: failed to setopt for reusing aes67 sap port : erronum (%d)",
              kFn, errno);
    }
    aud_sockaddr any;
    // Bound to any local address; which interface and group are received is settled by the
    // membership below.
    aud_sockaddr_init_inet(&any, INADDR_ANY, SAP_PORT);
    err = aud_socket_bind(s->socket, &any);
    if (err != AUD_SUCCESS) {
      aud_log(log, AUD_LOGLEVEL_ERROR, "%s: failed to listen bind() for aes67", kFn);
      return err;
    }
  }
  aud_interface *list = nullptr;
  unsigned count = 0;
  err = aud_interface_list_with_env(s->env, &list, &count);
  if (err != AUD_SUCCESS) {
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: failed to get interface list: %s (%d)", kFn,
            error_text(err).c_str(), err);
    return err;
  }
  const aud_interface *iface = nullptr;
  for (unsigned i = 0; i < count; ++i) {
    if (static_cast<uint32_t>(list[i].index) == ifindex) {
      iface = &list[i];
    }
  }
  if (iface == nullptr) {
    aud_interface_list_free(list);
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: failed to get active interface index : %d", kFn,
            static_cast<int>(ifindex));
    return AUD_ERR_NODEV;
  }
  // inet_pton gives 1 only for a well-formed dotted IPv4 address, so any other group text is
  // refused here.
  in_addr group_addr{};
  if (inet_pton(AF_INET, group, &group_addr) != 1) {
    aud_interface_list_free(list);
    return AUD_ERR_INVALIDPARAMETER;
  }
  err = aud_socket_add_membership(s->socket, group_addr.s_addr, iface);
  // iface points into the list, so the list can be freed only once the membership call has used
  // it.
  aud_interface_list_free(list);
  if (err != AUD_SUCCESS) {
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: failed to add membership to interface index %d, %s (%d)", kFn,
            static_cast<int>(ifindex), error_text(err).c_str(), err);
    return err;
  }
  aud_event_loop_socket_update(s->loop, s->socket, AUD_SOCKET_EVENT_READ, on_readable, s,
                               AUD_SOCKET_UPDATE_ANY);
  // Sets the first timer deadline, even with no sessions yet.
  db_sap_browse_node_timeout_process(s);
  return AUD_SUCCESS;
}

aud_error_t db_sap_browse_process(db_sap_browse *s) {
  if (s == nullptr || s->socket == AUD_SOCKET_INVALID) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Goes in as the buffer's capacity and comes back as the number of bytes received.
  size_t len = sizeof s->buffer;
  const aud_error_t err = aud_socket_recv(s->socket, s->buffer, &len);
  if (err != AUD_SUCCESS) {
    aud_log(log_of(s), AUD_LOGLEVEL_ERROR, "%s: failed to get aes67 socket data - errno - %d",
            "db_sap_browse_process", err);
    return err;
  }
  // An empty datagram has nothing to parse, but still serves as an occasion to expire sessions.
  if (len == 0) {
    db_sap_browse_node_timeout_process(s);
    return AUD_SUCCESS;
  }
  return db_sap_browse_process_packet(s, s->buffer, len);
}

// Takes the packet from the caller's memory, so it works without an open socket. Once parsed, the
// buffer is owned here, and each branch below either frees it or passes it to add_or_modify.
aud_error_t db_sap_browse_process_packet(db_sap_browse *s, const uint8_t *packet, size_t length) {
  static const char *const kFn = "db_sap_browse_process";
  if (s == nullptr || packet == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  sap_header h{};
  const char *text = nullptr;
  size_t text_len = 0;
  sdp_parsed_buffer *buffer = nullptr;
  if (parse_sap_header(packet, length, &h, &text, &text_len) != AUD_SUCCESS ||
      sdp_parsed_buffer__new(text, text_len, &buffer) != AUD_SUCCESS) {
    aud_log(log_of(s), AUD_LOGLEVEL_ERROR, "%s: failed to parse SAP + SDP packet", kFn);
    return AUD_ERR_INVALIDDATA;
  }
  const sdp_descriptor *d = sdp_parsed_buffer__get(buffer);
  int changed = 0;
  auto same_hash = s->sessions.end();
  auto same_session = s->sessions.end();
  // Only sessions of the same origin count, and a hash match wins over a session id match. With
  // session 7, version 2, held under hash 0x1a2b, a packet with hash 0x1a2b is a repeat, whereas
  // hash 0x3c4d with session 7, version 3, is a new description of the same session.
  for (auto it = s->sessions.begin(); it != s->sessions.end(); ++it) {
    if (it->origin != d->origin_address) {
      continue;
    }
    if (it->hash == h.msg_id_hash && same_hash == s->sessions.end()) {
      same_hash = it;
    } else if (it->session_id == d->session_id && same_session == s->sessions.end()) {
      same_session = it;
    }
  }
  if (same_hash != s->sessions.end()) {
    if (h.deletion) {
      delete_node(s, same_hash, &changed);
    } else {
      aud_utime_get_for_timing(&same_hash->last);  // a repeat
    }
    sdp_parsed_buffer__delete(buffer);
  } else if (same_session != s->sessions.end()) {
    // Tested before the deletion flag, so an outdated deletion cannot remove a newer description,
    // and an outdated announcement does not prolong it. An equal version under a new hash passes
    // and replaces the held one.
    if (same_session->session_version > d->session_version) {
      sdp_parsed_buffer__delete(buffer);  // older than what is held
    } else if (h.deletion) {
      delete_node(s, same_session, &changed);
      sdp_parsed_buffer__delete(buffer);
    } else {
      // The held description goes first, so the new one takes its place.
      char name[8];
      // Name and key come from the held session, not the packet, as the network knows the old
      // description by its old hash and version.
      name_of(same_session->hash, name);
      const db_browse_sdp_session_key key{same_session->session_id, same_session->session_version,
                                          same_session->address_type, same_session->origin};
      db_browse_network_remove_sdp_on_network(s->network, 0, name, &key, &changed);
      add_or_modify(s, h, buffer, same_session, true, &changed);
    }
  } else if (h.deletion) {
    sdp_parsed_buffer__delete(buffer);
  } else if (s->sessions.size() >= DB_SAP_MAX_SESSIONS) {
    aud_log(log_of(s), AUD_LOGLEVEL_WARNING, "%s: session limit of %d reached, announcement dropped\n", kFn,
            DB_SAP_MAX_SESSIONS);
    sdp_parsed_buffer__delete(buffer);
  } else {
    add_or_modify(s, h, buffer, s->sessions.end(), false, &changed);
  }
  if (changed) {
    db_browse_network_fire_network_changed(s->network);
  }
  // Run after each parsed packet so that the timer follows the times just added or refreshed.
  db_sap_browse_node_timeout_process(s);
  return AUD_SUCCESS;
}

void db_sap_browse_node_timeout_process(db_sap_browse *s) {
  if (s == nullptr) {
    return;
  }
  aud_utime_t now;
  aud_utime_get_for_timing(&now);
  int changed = 0;
  // The latest possible deadline, one full timeout from now; it stands when no session expires
  // sooner, and also when there are none.
  aud_utime_t next = now;
  next.secs += DB_SAP_SESSION_TIMEOUT_S;
  for (auto it = s->sessions.begin(); it != s->sessions.end();) {
    // Steps on before the current node may be erased, which would invalidate its iterator.
    auto current = it++;
    // Compares whole seconds. With a timeout of T, a session last heard at 100.9 s sets the timer
    // for T + 100.9 s; at that moment the difference is exactly T, so >= removes it at once, where
    // > would set a deadline already past.
    if (now.secs - current->last.secs >= DB_SAP_SESSION_TIMEOUT_S) {
      delete_node(s, current, &changed);
      continue;
    }
    aud_utime_t expiry = current->last;
    expiry.secs += DB_SAP_SESSION_TIMEOUT_S;
    if (aud_utime_compare(&expiry, &next) < 0) {
      next = expiry;
    }
  }
  s->next_expiry = next;
  if (s->timer != nullptr) {
    aud_timer_event_update_single(s->timer, &next, nullptr);
  }
  if (changed) {
    db_browse_network_fire_network_changed(s->network);
  }
}

void db_sap_browse_stop(db_sap_browse *s) {
  if (s == nullptr) {
    return;
  }
  if (s->socket != AUD_SOCKET_INVALID) {
    // The loop must stop watching before the close, or it would keep a descriptor number that the
    // system can hand out again.
    aud_event_loop_socket_update(s->loop, s->socket, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_ANY);
    aud_socket_close(&s->socket);
    s->socket = AUD_SOCKET_INVALID;
  }
  if (s->timer != nullptr) {
    aud_timer_event_stop(s->timer);
  }
  // The removals reach the network, but changed is dropped: stopping fires no network-changed
  // notification.
  int changed = 0;
  while (!s->sessions.empty()) {
    delete_node(s, s->sessions.begin(), &changed);
  }
}

void db_sap_browse_delete(db_sap_browse *s) {
  if (s == nullptr) {
    return;
  }
  // Stop comes first because it takes the sessions out of the network and ends the socket watch
  // whose callback holds this pointer; then the timer goes, and the memory last.
  db_sap_browse_stop(s);
  if (s->timer != nullptr) {
    aud_timer_event_remove(s->timer);
  }
  delete s;
}

size_t db_sap_browse_num_sessions(const db_sap_browse *s) {
  return s != nullptr ? s->sessions.size() : 0;
}
// Gives AUD_SOCKET_INVALID while nothing is open, and -1 for a null object.
int db_sap_browse_socket(const db_sap_browse *s) {
  return s != nullptr ? s->socket : -1;
}

}  // extern "C"
