// The ad-hoc sub-browser's DNS-SD side: browses on the shared connection,
// the resolve queue with its budget and deadlines, the processing pass, and
// the handlers that turn resolved adverts into entries of the result network.
#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>

#include "aud_event_socket.h"
#include "aud_log.h"
#include "aud_string.h"
#include "daved_adverts.h"
#include "db_adhoc_browse_internal.h"
#include "db_txt_record_parse.h"

namespace db_adhoc {
namespace {

// Browses for the service types selected in b->types over one shared DNS-SD connection and turns
// the answers into additions to and removals from the result network. Socket readiness is noted in
// on_socket_ready and handled later by process_ready_sockets, whose read of the connection calls
// browse_reply and resolve_reply. An added advert is queued as a Resolve and started while the
// budget allows; its answer goes through resolved to the network, while a removal acts at once.
// The callbacks rely on the pass time, result and change flag that process_ready_sockets resets
// first.
void browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error,
                  const char *name, const char *regtype, const char *domain, void *context);
// Declared ahead because start_pending_resolves hands it to DNSServiceResolve, with the Resolve
// itself as context.
void resolve_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error,
                   const char *fullname, const char *host, uint16_t port_net, uint16_t txt_len,
                   const unsigned char *txt, void *context);

// adhoc_browse_start_pending_resolves
aud_error_t start_pending_resolves(db_adhoc_browse *b) {
  // Starts queued resolves in arrival order until the budget is full or the queue is empty. A
  // round either moves the front record to the running list or releases it, so the loop ends even
  // if they all fail. With a budget of 3, two running and four queued, one is started and three
  // wait for a later call.
  bool started = false;
  aud_error_t last = AUD_SUCCESS;
  while (b->running.size() < b->budget && !b->queued.empty()) {
    Resolve *r = b->queued.front();
    if (r->running) {
      aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "Error resolving %s: already resolving\n", r->name);
      last = AUD_ERR_INVALIDSTATE;
      release(b, r);
      continue;
    }
    // DNS-SD expects the shared connection copied into the ref before the call, and replaces it
    // with the ref of the new operation.
    r->ref = b->connection;
    const DNSServiceErrorType err =
        DNSServiceResolve(&r->ref, b->flags, interface_of(b, r->network), r->name,
                          kIndexInfos[r->row].full_type, "local", resolve_reply, r);
    if (err != kDNSServiceErr_NoError) {
      // After a failure the ref may still be the copy of the shared connection, so it is cleared
      // before release can end it as if it were this resolve's own operation.
      r->ref = nullptr;
      aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "Error resolving %s: %d\n", r->name, err);
      last = AUD_ERR_DNSSDFAIL;
      release(b, r);
      continue;
    }
    b->queued.pop_front();
    r->watch = b->watch;
    // Counted from the pass time, so resolves started in one pass share a deadline. With an
    // unchanged timeout, appending at the back keeps the running list in deadline order, which the
    // timer in process_ready_sockets relies on.
    r->deadline = b->pass_time;
    aud_utime_add(&r->deadline, &b->config.resolve_timeout);
    r->running = true;
    aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: resolve '%s' initiated using socket %d\n",
            "db_resolve_resolve", r->name, b->watch.socket);
    b->running.push_back(r);
    started = true;
  }
  // One started resolve makes the call a success even when others failed; otherwise the last error
  // is returned. An empty queue or a full budget also gives success.
  return started ? AUD_SUCCESS : last;
}

// db_adhoc_browse_add_resolve
void add_resolve(db_adhoc_browse *b, uint32_t network, int row, const char *name) {
  // Prefers a record released earlier to a new allocation, and resets it to its defaults so that
  // no name, ref or deadline of the former resolve carries over.
  Resolve *r = nullptr;
  if (!b->released.empty()) {
    r = b->released.front();
    b->released.pop_front();
    *r = Resolve{};
  } else {
    r = new (std::nothrow) Resolve;
    if (r == nullptr) {
      // The advert is dropped here; the pass result carries the failure out, as the function
      // returns nothing.
      b->pass_result = AUD_ERR_NOMEMORY;
      return;
    }
  }
  r->owner = b;
  r->network = network;
  r->row = row;
  aud_strlcpy(r->name, name, sizeof r->name);
  b->queued.push_back(r);
  aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: scheduling resolve for browse type: %s\n",
          "db_adhoc_browse_acquire_resolve", kIndexInfos[row].full_type);
  // Tried at once, so that a resolve need not wait for the end of the pass when the budget has
  // room.
  start_pending_resolves(b);
}

// Splits "<channel or label>@<device>"; false (logged) without an at sign.
bool split_channel_name(db_adhoc_browse *b, const char *name, daved_name_t channel, daved_name_t device) {
  // The first at sign divides the name: "Left@Desk" gives channel "Left" and device "Desk", and
  // "a@b@c" gives "a" and "b@c".
  const char *at = std::strchr(name, '@');
  if (at == nullptr) {
    aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "%s: Browse error:... no '@' in name \"%s\"\n", "db_adhoc_browse",
            name);
    return false;
  }
  // Cuts the channel at DAVED_NAME_SIZE - 1 characters, leaving room for the terminator that
  // memcpy does not write.
  const size_t n = static_cast<size_t>(at - name) < DAVED_NAME_SIZE - 1 ? static_cast<size_t>(at - name)
                                                                        : DAVED_NAME_SIZE - 1;
  std::memcpy(channel, name, n);
  channel[n] = '\0';
  aud_strlcpy(device, at + 1, DAVED_NAME_SIZE);
  return true;
}

// Keeps the latest failure of the pass: a later success does not wipe out an earlier error, but a
// later error replaces it.
void note_add_error(db_adhoc_browse *b, aud_error_t err) {
  if (err != AUD_SUCCESS) {
    b->pass_result = err;
  }
}

// Adds one channel or label from an advert whose name holds both the channel and its device. The
// TXT record has to supply id, rate and a non-empty enc; without one of them the advert is logged
// and dropped and the pass result stays as it was, whereas too many encodings or a failed add call
// set it.
void channel_resolved(db_adhoc_browse *b, const Resolve *r, uint16_t port, uint16_t txt_len,
                      const void *txt) {
  static const char *const kFn = "db_adhoc_browse_channel_resolved";
  aud_log_t *log = log_of(b);
  if (port == 0 && !b->discover_port_zero) {
    aud_log(log, AUD_LOGLEVEL_WARNING, "%s: Warning: NOT adding media channel %s with target port of zero\n",
            kFn, r->name);
    return;
  }
  daved_name_t channel, device;
  if (!split_channel_name(b, r->name, channel, device)) {
    return;
  }
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: starting(channel=\"%s\")\n", kFn, r->name);
  uint32_t id = 0, rate = 0;
  uint8_t enc_len = 0;
  const void *enc = TXTRecordGetValuePtr(txt_len, txt, "enc", &enc_len);
  if (!db_txt_record_get_decimal(txt, txt_len, "id", &id)) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve error: txt record 'id' field missing or empty for channel \"%s\"\n", kFn, r->name);
  } else if (!db_txt_record_get_decimal(txt, txt_len, "rate", &rate)) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'rate' field missing or empty for channel \"%s\"\n", kFn, r->name);
  } else if (enc == nullptr || enc_len == 0) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'enc' field missing or empty for channel \"%s\"\n", kFn, r->name);
  } else {
    // The value lies inside the TXT record without a terminator, so enc_len alone bounds it.
    const std::string encodings(static_cast<const char *>(enc), enc_len);
    size_t spaces = 0;
    for (char c : encodings) {
      spaces += c == ' ';
    }
    // Spaces separate the entries, so seven spaces mean eight encodings and pass, while eight
    // spaces mean nine and are refused.
    if (spaces >= 8) {
      aud_log(log, AUD_LOGLEVEL_ERROR,
              "%s: Resolve error: out of memory while allocating encodings for channel \"%s\"\n", kFn,
              r->name);
      b->pass_result = AUD_ERR_NOMEMORY;
    } else {
      daved_formats formats{};
      formats.sample_rate = rate;
      formats.max_other_encodings = DAVED_FORMATS_MAX_OTHER_ENCODINGS;
      size_t start = 0;
      // Takes the pieces between spaces one by one. For "24 16", of length 5, the first round
      // reads 24 and moves start to 3; the second finds no space, uses the end of the text, reads
      // 16 and sets start to 6, which ends the loop.
      while (start <= encodings.size()) {
        size_t end = encodings.find(' ', start);
        if (end == std::string::npos) {
          end = encodings.size();
        }
        uint32_t value = 0;
        for (size_t i = start; i < end && encodings[i] >= '0' && encodings[i] <= '9'; ++i) {
          value = value * 10 + static_cast<uint32_t>(encodings[i] - '0');
        }
        daved_formats_add_encoding(&formats, static_cast<uint16_t>(value));
        start = end + 1;
      }
      // The presence of the key, with or without a value, makes this a channel; otherwise the same
      // data is entered as a label of the device.
      const bool is_channel = TXTRecordContainsKey(txt_len, txt, "default") != 0;
      const aud_error_t err = is_channel ? db_browse_network_add_media_channel_on_network(
                                               b->network, r->network, device, channel,
                                               static_cast<uint16_t>(id), &formats, &b->tree_changed)
                                         : db_browse_network_add_media_label_on_network(
                                               b->network, r->network, device, channel,
                                               static_cast<uint16_t>(id), &formats, &b->tree_changed);
      if (err != AUD_SUCCESS) {
        aud_errbuf_t eb;
        aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Resolve error: failed to add network channel \"%s\": %s\n", kFn,
                r->name, aud_error_message(err, eb));
        b->pass_result = err;
      }
    }
  }
  aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: finished\n", kFn);
}

// The row's resolved handler.
void resolved(db_adhoc_browse *b, const Resolve *r, const char *host, uint16_t port, uint16_t txt_len,
              const void *txt) {
  // Chooses by the row's kind how the TXT record is read and which add call enters the advert. The
  // add calls are given tree_changed, which the pass reads at its end to decide on a report.
  static const char *const kFn = "db_adhoc_browse_resolved";
  aud_log_t *log = log_of(b);
  const IndexInfo &info = kIndexInfos[r->row];
  // Gives the parsers a readable address when the reply has no TXT data, with length zero to say
  // that nothing is there.
  static const uint8_t kEmptyTxt[1] = {0};
  if (txt == nullptr) {
    txt = kEmptyTxt;
    txt_len = 0;
  }
  switch (info.kind) {
    case Kind::media_device: {
      // Port zero is refused unless discover_port_zero is set. Channel, conmon and via adverts
      // follow the same rule; the safe and upgrade mode adverts do not.
      if (port == 0 && !b->discover_port_zero) {
        aud_log(log, AUD_LOGLEVEL_WARNING,
                "%s: Warning: NOT adding media device %s with target port of zero\n", kFn, r->name);
        return;
      }
      daved_advert_txt_arcp arcp;
      // An unreadable record leaves the device out but does not touch the pass result.
      if (daved_advert_txt_arcp_read(&arcp, txt, txt_len) != AUD_SUCCESS) {
        aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error parsing txt_record for media device \"%s\"\n", kFn,
                r->name);
        return;
      }
      const aud_error_t err = db_browse_network_add_media_device_on_network(
          b->network, r->network, r->name, host, nullptr, port, &arcp, &b->tree_changed);
      if (err != AUD_SUCCESS) {
        aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error adding media device \"%s\" to tree\n", kFn, r->name);
      }
      note_add_error(b, err);
      return;
    }
    case Kind::media_channel:
      channel_resolved(b, r, port, txt_len, txt);
      return;
    case Kind::conmon_device: {
      if (port == 0 && !b->discover_port_zero) {
        aud_log(log, AUD_LOGLEVEL_WARNING,
                "%s: Warning: NOT adding conmon device %s with target port of zero\n", kFn, r->name);
        return;
      }
      daved_advert_txt_cmcp cmcp;
      daved_advert_txt_cmcp_read(&cmcp, txt, txt_len);
      aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: Adding conmon device \"%s\" (device_fqdn='%s')\n", kFn, r->name,
              host);
      const aud_error_t err = db_browse_network_add_conmon_device_on_network(
          b->network, r->network, r->name, host, nullptr, port, &cmcp, &b->tree_changed);
      if (err != AUD_SUCCESS) {
        aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error adding conmon device \"%s\" to tree\n", kFn, r->name);
      }
      note_add_error(b, err);
      return;
    }
    case Kind::safe_mode:
    case Kind::upgrade_mode: {
      // Both modes share one path and differ in the TXT key, the log texts and the add call.
      const bool safe = info.kind == Kind::safe_mode;
      if (port == 0) {
        aud_log(log, AUD_LOGLEVEL_WARNING,
                safe ? "%s: Warning: safe mode advert %s has port zero, discovering anyway\n"
                     : "%s: Warning: upgrade mode advert %s has port zero, discovering anyway\n",
                kFn, r->name);
      }
      // Zeroed first, so that the add call gets defined values even where the parse leaves them
      // untouched.
      uint16_t value = 0;
      daved_instance_id instance{};
      parse_mode_txt_record(b->env, r->name, safe ? "safe" : "upgr", safe ? "safe mode" : "upgrade mode", txt,
                            txt_len, &value, &instance);
      const aud_error_t err =
          safe ? db_browse_network_add_safe_mode_device_on_network(b->network, r->network, r->name, host,
                                                                   &instance, &b->tree_changed, value)
               : db_browse_network_add_upgrade_mode_device_on_network(b->network, r->network, r->name, host,
                                                                      &instance, &b->tree_changed, value);
      if (err != AUD_SUCCESS) {
        aud_log(log, AUD_LOGLEVEL_ERROR,
                safe ? "%s: Error adding safe mode device \"%s\" on network %u to tree\n"
                     : "%s: Error adding upgrade mode device \"%s\" on network %u to tree\n",
                kFn, r->name, r->network);
      }
      note_add_error(b, err);
      return;
    }
    case Kind::via_device: {
      if (port == 0 && !b->discover_port_zero) {
        aud_log(log, AUD_LOGLEVEL_WARNING,
                "%s: Warning: NOT adding media device %s with target port of zero\n", kFn, r->name);
        return;
      }
      daved_instance_id instance{};
      daved_advert_version min{}, curr{};
      // The instance and both versions are used after a successful parse only; otherwise the
      // device is left out.
      if (parse_via_txt_record(b->env, r->name, txt, txt_len, &instance, &min, &curr) != AUD_SUCCESS) {
        return;
      }
      aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: Adding via device \"%s\" (device_fqdn='%s' target_port=%d)\n",
              kFn, r->name, host, port);
      const aud_error_t err = db_browse_network_add_via_device_on_network(
          b->network, r->network, r->name, host, nullptr, port, &instance, &min, &curr, &b->tree_changed);
      if (err != AUD_SUCCESS) {
        aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error adding via device \"%s\" to tree\n", kFn, r->name);
      }
      note_add_error(b, err);
      return;
    }
  }
}

// The row's lost handler.
void lost(db_adhoc_browse *b, int row, uint32_t network, const char *name) {
  // Removes an entry by network and name alone, since a removal brings no host, port or TXT
  // record. The remove calls also get tree_changed, so a pass made up of removals can still end in
  // a report.
  static const char *const kFn = "db_adhoc_browse_lost";
  aud_log_t *log = log_of(b);
  int *changed = &b->tree_changed;
  switch (kIndexInfos[row].kind) {
    case Kind::media_device:
      db_browse_network_remove_media_device_on_network(b->network, network, name, changed);
      return;
    case Kind::media_channel: {
      daved_name_t channel, device;
      // Whether the entry was a channel or a label depended on its TXT record, which is not at
      // hand now, so one call covers both. A name without an at sign removes nothing.
      if (split_channel_name(b, name, channel, device)) {
        db_browse_network_remove_media_channel_or_label_on_network(b->network, network, device, channel,
                                                                   changed);
      }
      return;
    }
    case Kind::conmon_device:
      aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: Removing conmon device \"%s\" from network %u\n", kFn, name,
              network);
      db_browse_network_remove_conmon_device_on_network(b->network, network, name, changed);
      return;
    case Kind::safe_mode:
      aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: Removing safe mode device \"%s\" from network %u\n", kFn, name,
              network);
      db_browse_network_remove_safe_mode_device_on_network(b->network, network, name, changed);
      return;
    case Kind::upgrade_mode:
      aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: Removing upgrade mode device \"%s\" from network %u\n", kFn, name,
              network);
      db_browse_network_remove_upgrade_mode_device_on_network(b->network, network, name, changed);
      return;
    case Kind::via_device:
      aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: Removing via device \"%s\" from network %u\n", kFn, name,
              network);
      db_browse_network_remove_via_device_on_network(b->network, network, name, changed);
      return;
  }
}

// The network an advert on this interface belongs to; false when none.
bool network_of_interface(const db_browse_config &c, uint32_t ifindex, uint32_t *network) {
  // A network counts if its mask bit is set and its index is not 0, which stands for none. With
  // two networks, mask 0x2 and indexes 3 and 5, interface 5 gives network 1, but interface 3 gives
  // none because bit 0 is clear.
  for (uint32_t n = 0; n < c.num_networks; ++n) {
    if ((c.network_mask & (1u << n)) && c.interface_indexes[n] != 0 && c.interface_indexes[n] == ifindex) {
      *network = n;
      return true;
    }
  }
  return false;
}

// Maps an interface to a network in a fixed order: a known index, an interface that came back
// under a new index, loopback, and last a network without an index. If learning came earlier, an
// advert on a returned interface could be claimed by a network that has none yet.
bool choose_network(db_adhoc_browse *b, uint32_t ifindex, uint32_t *network) {
  db_browse_config &c = b->config;
  // An advert on an interface no network has may come from a network's own
  // interface, removed and made anew under a new index.
  if (network_of_interface(c, ifindex, network) ||
      (follow_interfaces(b) && network_of_interface(c, ifindex, network))) {
    return true;
  }
  // Loopback adverts go to the pseudo-network and never teach a network its interface.
  if (c.accept_loopback && b->loopback_index != 0 && ifindex == b->loopback_index) {
    *network = c.num_networks;
    // The pseudo-network is numbered one past the configured ones: with two networks, 0 and 1 are
    // configured and 2 is loopback. resolve_reply tells it apart by that number.
    return true;
  }
  // The first enabled network without an index takes this interface over, so later adverts from
  // there match in the first step.
  for (uint32_t n = 0; n < c.num_networks; ++n) {
    if ((c.network_mask & (1u << n)) && c.interface_indexes[n] == 0) {
      aud_log(log_of(b), AUD_LOGLEVEL_WARNING,
              "%s: No interface index filter defined for network %u, setting interface index to %d\n",
              "db_dnssd_browse", n, ifindex);
      set_network_interface(b, n, ifindex);
      *network = n;
      return true;
    }
  }
  return false;
}

// db_dnssd_browse
void browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error,
                  const char *name, const char *regtype, const char *domain, void *context) {
  // Filters one browse answer by error, interface, type and name. An add merely queues a resolve,
  // because a browse answer has neither host nor port; a removal needs neither and takes effect
  // here.
  static const char *const kFn = "db_dnssd_browse";
  auto *b = static_cast<db_adhoc_browse *>(context);
  aud_log_t *log = log_of(b);
  // The strings go to "%s" and strcmp below, which must not be given null.
  name = name != nullptr ? name : "";
  regtype = regtype != nullptr ? regtype : "";
  domain = domain != nullptr ? domain : "";
  if (error != kDNSServiceErr_NoError) {
    aud_log(log, AUD_LOGLEVEL_WARNING, "%s: browse %s.%s.%s failed: %d\n", kFn, name, regtype, domain, error);
    b->pass_result = AUD_ERR_DNSSDFAIL;
    return;
  }
  uint32_t network = 0;
  // The browses are not bound to an interface, so adverts from outside the configured networks can
  // arrive and are dropped here.
  if (!choose_network(b, ifindex, &network)) {
    aud_log(log, AUD_LOGLEVEL_DEBUG,
            "%s: Ignoring advertisement %s.%s.%s flags=0x%08x on invalid interface index %d", kFn, name,
            regtype, domain, flags, ifindex);
    return;
  }
  aud_log(log, AUD_LOGLEVEL_DEBUG,
          "%s: name=\"%s\" type=\"%s\" domain=\"%s\" flags=0x%08x intf=%u (net=%u)\n", kFn, name, regtype,
          domain, flags, ifindex, network);
  // One callback serves the browses of all rows, so the row is found again from the type, by exact
  // comparison.
  int row = -1;
  for (int i = 0; i < kRows; ++i) {
    if (std::strcmp(regtype, kIndexInfos[i].full_type) == 0) {
      row = i;
    }
  }
  if (row < 0) {
    aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: unknown service type %s\n", kFn, regtype);
    return;
  }
  // The limit itself is excluded: a limit of 32 admits names of up to 31 bytes.
  if (name[0] == '\0' || std::strlen(name) >= kIndexInfos[row].name_limit) {
    aud_log(log, AUD_LOGLEVEL_DEBUG, "%s: Ignoring invalid name \"%s\" for service type %s\n", kFn, name,
            regtype);
    return;
  }
  if (flags & kDNSServiceFlagsAdd) {
    add_resolve(b, network, row, name);
    return;
  }
  lost(b, row, network, name);
  // Every resolve of that name on that network goes, whatever its type.
  char cut[64];
  // Resolve names are cut to fit 64 bytes, so this one is cut likewise; a longer name would
  // otherwise never match its resolve.
  aud_strlcpy(cut, name, sizeof cut);
  for (auto *list : {&b->running, &b->queued}) {
    for (auto it = list->begin(); it != list->end();) {
      // Steps on before the release, which takes the record out of the list being walked.
      Resolve *r = *it++;
      if (r->network == network && std::strcmp(r->name, cut) == 0) {
        release(b, r);
      }
    }
  }
}

// db_dnssd_resolve
void resolve_reply(DNSServiceRef, DNSServiceFlags, uint32_t ifindex, DNSServiceErrorType error, const char *,
                   const char *host, uint16_t port_net, uint16_t txt_len, const unsigned char *txt,
                   void *context) {
  // Handles one answer to the resolve passed as context. An error or an accepted answer ends the
  // resolve; an answer from another interface leaves it running.
  static const char *const kFn = "db_dnssd_resolve";
  auto *r = static_cast<Resolve *>(context);
  db_adhoc_browse *b = r->owner;
  aud_log_t *log = log_of(b);
  if (!r->running) {
    return;  // already released in this pass
  }
  if (error != kDNSServiceErr_NoError) {
    aud_log(log, AUD_LOGLEVEL_ERROR, "%s: Error resolving '%s' using socket %d (dns error=%d)\n", kFn,
            r->name, b->watch.socket, error);
    b->pass_result = AUD_ERR_DNSSDFAIL;
    release(b, r);
    return;
  }
  if (r->network < b->config.num_networks) {
    // Compares with the index the network has now, which may differ from the one the resolve
    // started with. A mismatch does not release the record, so a fitting answer can still come
    // before the deadline.
    if (ifindex != b->config.interface_indexes[r->network]) {
      aud_log(log, AUD_LOGLEVEL_WARNING, "%s: ignoring resolve for %s on interface %u (not %u)", kFn, r->name,
              ifindex, b->config.interface_indexes[r->network]);
      return;
    }
  } else if (ifindex != b->loopback_index) {
    return;
  }
  // The port arrives in network byte order: the bytes 0x11 0x5C are port 4444.
  const uint16_t port = ntohs(port_net);
  host = host != nullptr ? host : "";
  aud_log(log, AUD_LOGLEVEL_DEBUG,
          "%s: Resolved '%s' on network %u using socket %d (device_fqdn=%s port=%d)\n", kFn, r->name,
          r->network, b->watch.socket, host, port);
  resolved(b, r, host, port, txt_len, txt);
  if (r->running) {
    release(b, r);  // one answer ends a resolve
  }
}

// Ends resolves whose deadline lies before the pass time, which frees their places in the budget.
// One due exactly at the pass time is kept.
void check_timeouts(db_adhoc_browse *b) {
  for (auto it = b->running.begin(); it != b->running.end();) {
    Resolve *r = *it++;
    if (aud_utime_compare(&r->deadline, &b->pass_time) >= 0) {
      continue;
    }
    char fullname[kDNSServiceMaxDomainName];
    const char *type = kIndexInfos[r->row].full_type;
    // An empty fullname marks a failed construction: the resolve is still ended, but nothing is
    // reconfirmed.
    if (DNSServiceConstructFullName(fullname, r->name, type, "local") != kDNSServiceErr_NoError) {
      fullname[0] = '\0';
    }
    aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: Resolve %s/%s (%s) timed out, removing and reconfirming\n",
            "db_adhoc_browse_process_ready_sockets", kIndexInfos[r->row].label, r->name, fullname);
    // Fetched before the release, which gives the record up for reuse.
    const uint32_t ifindex = interface_of(b, r->network);
    release(b, r);
    if (fullname[0] != '\0') {
      // Asks the DNS-SD daemon to check whether the advert still exists, as one that does not
      // resolve may be stale. If it is gone, the removal arrives through browse_reply.
      DNSServiceReconfirmRecord(0, ifindex, fullname, 12, 1, 0, nullptr);
    }
  }
}

}  // namespace

// Starts a browse for each row whose bit is set: types 0x5 starts rows 0 and 2. The first failure
// ends the function and leaves the browses already started in b->browses.
aud_error_t start_browses(db_adhoc_browse *b) {
  for (int row = 0; row < kRows; ++row) {
    if (!(b->types & (1u << row))) {
      continue;
    }
    std::string regtype = kIndexInfos[row].full_type;
    // A subtype follows the type after a comma, the form DNSServiceBrowse takes; the whole is held
    // to 49 characters.
    if (b->subtype[0] != '\0') {
      regtype = (regtype + "," + b->subtype).substr(0, 49);
    }
    // Seeded with the shared connection, as for a resolve. A failed call clears it, so that the
    // array does not keep a copy of the connection as if it were a browse.
    b->browses[row] = b->connection;
    const DNSServiceErrorType err =
        DNSServiceBrowse(&b->browses[row], b->flags, 0, regtype.c_str(), "local", browse_reply, b);
    if (err != kDNSServiceErr_NoError) {
      b->browses[row] = nullptr;
      aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "Error starting %s (%s) browse (dnssd err=%d)\n",
              kIndexInfos[row].label, regtype.c_str(), err);
      return AUD_ERR_DNSSDFAIL;
    }
    aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: Started browsing for type %s (%s) using socket %d\n",
            "db_adhoc_browse_start_continue", kIndexInfos[row].label, regtype.c_str(), b->watch.socket);
  }
  return AUD_SUCCESS;
}

// Notes that the socket is readable and leaves the reading to on_postproc. A user pointer whose
// memory lacks the tag is ignored.
void on_socket_ready(unsigned, int, unsigned, void *user) {
  auto *watch = static_cast<SocketWatch *>(user);
  if (watch == nullptr || watch->tag != kSocketTag) {
    return;
  }
  db_adhoc_browse *b = watch->owner;
  watch->ready = true;
  // One pending call serves several readiness events. If it cannot be added, the flag stays false
  // and the next event tries again, with ready still set.
  if (!b->postproc_pending &&
      aud_event_loop_postproc_add(b->loop, &b->postproc_handle, on_postproc, b) == AUD_SUCCESS) {
    b->postproc_pending = true;
  }
}

void on_postproc(aud_event_cause_t, aud_event_loop *, unsigned, void *user) {
  auto *b = static_cast<db_adhoc_browse *>(user);
  // Cleared before the work, so that readiness reported during the pass can book another call.
  b->postproc_pending = false;
  const aud_error_t err = process_ready_sockets(b);
  if (err != AUD_SUCCESS) {
    aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "Error processing fdset: %s\n", error_text(err).c_str());
  }
}

// db_adhoc_browse_process_ready_sockets
aud_error_t process_ready_sockets(db_adhoc_browse *b) {
  static const char *const kFn = "db_adhoc_browse_process_ready_sockets";
  // Resets what the callbacks of this pass write to. The time is read once, so new deadlines and
  // timeouts are measured against the same moment.
  aud_utime_get_for_timing(&b->pass_time);
  b->pass_result = AUD_SUCCESS;
  b->tree_changed = 0;
  if (b->state != DB_ADHOC_STATE_BROWSING || b->connection == nullptr || b->watch.socket < 0) {
    aud_log(log_of(b), AUD_LOGLEVEL_ERROR, "%s: shared DNS-SD socket is invalid", kFn);
    return AUD_ERR_DNSSDFAIL;
  }
  b->in_pass = true;
  if (b->watch.ready) {
    aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: processing shared socket %d\n", kFn, b->watch.socket);
    // Runs the browse and resolve callbacks before it returns. It would block without data to
    // read, hence the test of ready.
    const DNSServiceErrorType err = DNSServiceProcessResult(b->connection);
    aud_log(log_of(b), AUD_LOGLEVEL_DEBUG, "%s: processed shared socket %d with err %d\n", kFn,
            b->watch.socket, err);
    b->watch.ready = false;
    // A failed read ends the pass here, before timeouts, new resolves and the report.
    if (err != kDNSServiceErr_NoError) {
      b->in_pass = false;
      return AUD_ERR_DNSSDFAIL;
    }
  }
  // Timeouts give places back, then the queue fills them. Freeing comes last, after the callbacks
  // and both steps have released their records.
  check_timeouts(b);
  start_pending_resolves(b);
  free_released(b);
  b->in_pass = false;
  // One report covers all changes of the pass, and is sent after the pass is marked as over.
  if (b->tree_changed) {
    db_browse_network_fire_network_changed(b->network);
  }
  // The state is read again because the report may run code that stops the browse. The front
  // resolve has the earliest deadline, so one timer serves them all; with none running it is
  // stopped.
  if (b->state == DB_ADHOC_STATE_BROWSING && !b->running.empty()) {
    aud_timer_event_update_single(b->process_timer, &b->running.front()->deadline, nullptr);
  } else if (b->process_timer != nullptr) {
    aud_timer_event_stop(b->process_timer);
  }
  return b->pass_result;
}

}  // namespace db_adhoc
