// The DNS-SD calls: references, shared connections and the delivery of
// replies on the caller's thread. Every call goes through the provider table
// so tests can put a scripted provider in the engine's place.
#include "daved_dns_sd.h"
#include "daved_dns_sd_seam.h"
#include "dns_wire.h"
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using daved::mdns::OpKind;
using daved::mdns::OpSpec;
using daved::mdns::Reply;
using daved::mdns::ReplyChannel;
using daved::mdns::WireName;

// The object behind a DNSServiceRef: either one operation (a browse, resolve or query) or a
// connection that several operations share. start_op and engine_create_connection build it and
// enter it in g_refs and g_live; release_one takes it out of both before deleting it. Callers hold
// the bare pointer, so entry points check it with is_live before reading a field.
struct _DNSServiceRef_t {
  // Tags the operation in the engine and in its replies, so a reply finds its reference by number
  // and not by an address that a later allocation could reuse.
  uint64_t id = 0;
  // A connection runs no operation: its kind keeps the default and its callbacks stay null, so
  // this flag has to be tested before kind is acted on.
  bool connection = false;
  OpKind kind = OpKind::query;
  // Set only on an operation started with kDNSServiceFlagsShareConnection. It is not owned, yet it
  // stays valid, because freeing a connection frees its subordinates first.
  _DNSServiceRef_t *primary = nullptr;
  std::vector<_DNSServiceRef_t *> subordinates;
  // Subordinates hold their connection's channel, so one descriptor and one
  // DNSServiceProcessResult call serve them all.
  std::shared_ptr<ReplyChannel> channel;
  daved::mdns::Engine *engine = nullptr;
  // Of the three callbacks only the one that matches kind is set, and deliver relies on that.
  DNSServiceBrowseReply browse_cb = nullptr;
  DNSServiceResolveReply resolve_cb = nullptr;
  DNSServiceQueryRecordReply query_cb = nullptr;
  void *context = nullptr;
};

namespace {

// Live references by id: a reply for an id no longer here is dropped, so a
// callback may free any reference without a later delivery touching it.
std::mutex g_refs_mutex;
std::unordered_map<uint64_t, _DNSServiceRef_t *> g_refs;
// The same references by address, so a check costs no search of them all
// (a browse that resolves every instance of a large network holds many).
std::unordered_set<const _DNSServiceRef_t *> g_live;
// Ids only grow, so the id of a freed reference does not pass to a later operation and a late
// reply cannot reach the wrong callback.
std::atomic<uint64_t> g_next_id{1};

// The engine version answered for "DaemonVersion"; clients need at least
// 1610100 for shared connections.
constexpr uint32_t kEngineVersion = 2000000;

// Looked up by address: a freed reference must not be read to find out.
bool is_live(const _DNSServiceRef_t *ref) {
  std::lock_guard<std::mutex> lock(g_refs_mutex);
  return ref != nullptr && g_live.count(ref) != 0;
}

// The lock is released before the pointer is returned and used. A callback can therefore start or
// free operations, which take the same non-recursive mutex, without deadlock.
_DNSServiceRef_t *find_live(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_refs_mutex);
  auto it = g_refs.find(id);
  return it == g_refs.end() ? nullptr : it->second;
}

// A null or empty domain counts as local. Anything else is compared in wire form and not as text,
// so a trailing dot makes no difference.
bool is_local_domain(const char *domain) {
  if (domain == nullptr || domain[0] == '\0') {
    return true;
  }
  WireName name;
  WireName local;
  return daved::mdns::name_from_text(domain, name) && daved::mdns::name_from_text("local.", local) &&
         daved::mdns::names_equal(name, local);
}

// "_service._udp" or "_service._tcp", a trailing dot allowed.
bool parse_base_type(std::string_view text, WireName &out) {
  if (!daved::mdns::name_from_text(text, out)) {
    return false;
  }
  const auto labels = daved::mdns::labels_of(out);
  // The first label needs the underscore and at least one more octet. Exactly two labels are
  // accepted, so a subtype spelled out as "_printer._sub._http._tcp" (four labels) fails here;
  // engine_browse takes subtypes after a comma instead.
  if (labels.size() != 2 || labels[0].size() < 2 || labels[0][0] != '_') {
    return false;
  }
  // Lowercased first because the comparison is by octets: "_TCP" has to match "_tcp".
  const WireName proto = daved::mdns::lower(daved::mdns::name_from_labels({labels[1]}));
  return proto == daved::mdns::name_from_labels({"_udp"}) || proto == daved::mdns::name_from_labels({"_tcp"});
}

WireName append_local(const WireName &base) {
  auto labels = daved::mdns::labels_of(base);
  labels.emplace_back("local");
  return daved::mdns::name_from_labels(labels);
}

// The common end of browse, resolve and query: proto brings the kind, callback and context, spec
// brings the question, and this function adds the id, interface, channel and engine. *sdRef is
// written only on success, so after an error the caller still holds what it passed in.
DNSServiceErrorType start_op(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                             OpSpec spec, _DNSServiceRef_t &proto) {
  if (sdRef == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  if (interfaceIndex == kDNSServiceInterfaceIndexLocalOnly) {
    return kDNSServiceErr_Unsupported;  // nothing is registered locally
  }
  _DNSServiceRef_t *primary = nullptr;
  // With this flag *sdRef is an input too: it names the connection to join, and on success it is
  // overwritten with the new operation. The caller must pass a copy of its connection reference or
  // lose the original.
  if (flags & kDNSServiceFlagsShareConnection) {
    primary = *sdRef;
    // The order matters: is_live compares the address only, and primary->connection may be read
    // only once that has succeeded. An operation cannot serve as the primary of another.
    if (!is_live(primary) || !primary->connection) {
      return kDNSServiceErr_BadReference;
    }
  }
  auto ref = std::make_unique<_DNSServiceRef_t>(std::move(proto));
  ref->channel = primary != nullptr ? primary->channel : std::make_shared<ReplyChannel>();
  if (!ref->channel->ok()) {
    return kDNSServiceErr_NoMemory;
  }
  // Each reference holds one engine_acquire, given back by the engine_release in release_one. The
  // checks that can fail come before it, so the error returns have nothing to give back.
  ref->engine = daved::mdns::engine_acquire();
  if (ref->engine == nullptr) {
    return kDNSServiceErr_ServiceNotRunning;
  }
  ref->id = g_next_id++;
  ref->primary = primary;
  spec.id = ref->id;
  spec.ifindex = interfaceIndex;
  spec.channel = ref->channel;
  {
    // Registered before the engine starts the operation: the first reply may come at once from
    // cached records, and engine_process_result drops replies whose id it cannot find.
    std::lock_guard<std::mutex> lock(g_refs_mutex);
    g_refs[ref->id] = ref.get();
    g_live.insert(ref.get());
  }
  if (primary != nullptr) {
    primary->subordinates.push_back(ref.get());
  }
  daved::mdns::engine_start_op(ref->engine, std::move(spec));
  *sdRef = ref.release();
  return kDNSServiceErr_NoError;
}

// A connection gets an id and a place in the tables like an operation, so that is_live accepts it,
// but no engine_start_op: it only lends its channel to later operations.
DNSServiceErrorType engine_create_connection(DNSServiceRef *sdRef) {
  if (sdRef == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  auto ref = std::make_unique<_DNSServiceRef_t>();
  ref->connection = true;
  ref->channel = std::make_shared<ReplyChannel>();
  if (!ref->channel->ok()) {
    return kDNSServiceErr_NoMemory;
  }
  ref->engine = daved::mdns::engine_acquire();
  if (ref->engine == nullptr) {
    return kDNSServiceErr_ServiceNotRunning;
  }
  ref->id = g_next_id++;
  {
    std::lock_guard<std::mutex> lock(g_refs_mutex);
    g_refs[ref->id] = ref.get();
    g_live.insert(ref.get());
  }
  *sdRef = ref.release();
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType engine_browse(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                  void *context) {
  if (regtype == nullptr || callBack == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  if (!is_local_domain(domain)) {
    return kDNSServiceErr_Unsupported;  // this engine speaks multicast DNS only
  }
  const std::string_view text(regtype);
  // For "_http._tcp,_printer" the comma is at 10, so the base type is "_http._tcp" and the subtype
  // "_printer". Without a comma find gives npos, and substr then takes the whole text.
  const size_t comma = text.find(',');
  WireName base;
  if (!parse_base_type(text.substr(0, comma), base)) {
    return kDNSServiceErr_BadParam;
  }
  OpSpec spec;
  spec.kind = OpKind::browse;
  // Kept apart from spec.name, since the two differ for a subtype: the question goes to
  // "_printer._sub._http._tcp.local", but the PTR targets in the answers still end in
  // "_http._tcp.local", which is what browse_instance compares.
  spec.browse_base = append_local(base);
  spec.reply_type = daved::mdns::name_to_text(base);
  if (comma == std::string_view::npos) {
    spec.name = spec.browse_base;
  } else {
    WireName sub;
    const std::string_view subtype = text.substr(comma + 1);
    // Exactly one subtype of exactly one label is accepted; a second comma or an inner dot is a
    // bad parameter.
    if (subtype.find(',') != std::string_view::npos || !daved::mdns::name_from_text(subtype, sub) ||
        daved::mdns::labels_of(sub).size() != 1) {
      return kDNSServiceErr_BadParam;
    }
    auto labels = daved::mdns::labels_of(sub);
    labels.emplace_back("_sub");
    for (auto &l : daved::mdns::labels_of(spec.browse_base)) {
      labels.push_back(l);
    }
    spec.name = daved::mdns::name_from_labels(labels);
    // Each part was valid alone, but the joined name can still exceed the limit, so it is measured
    // again.
    if (spec.name.size() > daved::mdns::kMaxNameOctets) {
      return kDNSServiceErr_BadParam;
    }
  }
  _DNSServiceRef_t proto;
  proto.kind = OpKind::browse;
  proto.browse_cb = callBack;
  proto.context = context;
  return start_op(sdRef, flags, interfaceIndex, std::move(spec), proto);
}

DNSServiceErrorType engine_resolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                   const char *name, const char *regtype, const char *domain,
                                   DNSServiceResolveReply callBack, void *context) {
  if (name == nullptr || regtype == nullptr || callBack == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  const size_t len = std::strlen(name);
  WireName base;
  // The instance name is one label of raw text, measured in octets and not in characters. It is
  // not parsed, so a dot in "Dr. Who" stays part of the label and needs no escape.
  if (len == 0 || len > daved::mdns::kMaxLabelOctets || !parse_base_type(regtype, base)) {
    return kDNSServiceErr_BadParam;
  }
  if (!is_local_domain(domain)) {
    return kDNSServiceErr_Unsupported;
  }
  auto labels = daved::mdns::labels_of(append_local(base));
  labels.insert(labels.begin(), std::string(name, len));
  OpSpec spec;
  spec.kind = OpKind::resolve;
  spec.name = daved::mdns::name_from_labels(labels);
  if (spec.name.size() > daved::mdns::kMaxNameOctets) {
    return kDNSServiceErr_BadParam;
  }
  _DNSServiceRef_t proto;
  proto.kind = OpKind::resolve;
  proto.resolve_cb = callBack;
  proto.context = context;
  return start_op(sdRef, flags, interfaceIndex, std::move(spec), proto);
}

// Unlike browse and resolve, this takes a complete name and does not require it to end in
// "local.". Type and class go to the engine as given; op_wants treats kTypeANY in either as a
// match for anything.
DNSServiceErrorType engine_query_record(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                        const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                        DNSServiceQueryRecordReply callBack, void *context) {
  if (fullname == nullptr || callBack == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  OpSpec spec;
  spec.kind = OpKind::query;
  // A name of one octet is the bare root, which is refused.
  if (!daved::mdns::name_from_text(fullname, spec.name) || spec.name.size() < 2) {
    return kDNSServiceErr_BadParam;
  }
  spec.rrtype = rrtype;
  spec.rrclass = rrclass;
  _DNSServiceRef_t proto;
  proto.kind = OpKind::query;
  proto.query_cb = callBack;
  proto.context = context;
  return start_op(sdRef, flags, interfaceIndex, std::move(spec), proto);
}

// The callback receives the operation's own reference, even when the reply came through a shared
// connection. The strings and data point into the Reply, so they are valid only during the
// callback. The callback may free ref, so nothing here reads it afterwards.
void deliver(_DNSServiceRef_t *ref, const Reply &r, DNSServiceFlags flags) {
  switch (ref->kind) {
    case OpKind::browse:
      ref->browse_cb(ref, flags, r.ifindex, r.error, r.name.c_str(), r.regtype.c_str(), r.domain.c_str(),
                     ref->context);
      break;
    case OpKind::resolve:
      ref->resolve_cb(ref, flags, r.ifindex, r.error, r.name.c_str(), r.host.c_str(), r.port_net,
                      static_cast<uint16_t>(r.data.size()), r.data.data(), ref->context);
      break;
    case OpKind::query:
      ref->query_cb(ref, flags, r.ifindex, r.error, r.name.c_str(), r.rrtype, r.rrclass,
                    static_cast<uint16_t>(r.data.size()), r.data.data(), r.ttl, ref->context);
      break;
  }
}

// Takes everything queued on the channel and calls back on this thread, looking each id up again
// just before its delivery. An empty queue is no error: it returns with no callback made.
DNSServiceErrorType engine_process_result(DNSServiceRef sdRef) {
  if (!is_live(sdRef)) {
    return kDNSServiceErr_BadReference;
  }
  if (sdRef->primary != nullptr) {
    return kDNSServiceErr_BadReference;  // processed through its connection
  }
  // The batch is ours alone: a callback may free sdRef itself.
  const std::vector<Reply> batch = sdRef->channel->take();
  size_t i = 0;
  // Skips replies whose reference is gone. With ids 5, 7, 9 and 7 already freed, the first pass
  // has i = 0 and after = 2, so 5 is told that more is coming; the second has i = 2 and after = 3,
  // the batch size, so 9 is not.
  auto next_live = [&](size_t from) {
    while (from < batch.size() && find_live(batch[from].ref_id) == nullptr) {
      ++from;
    }
    return from;
  };
  i = next_live(0);
  while (i < batch.size()) {
    _DNSServiceRef_t *target = find_live(batch[i].ref_id);
    const size_t after = next_live(i + 1);
    if (target != nullptr && !target->connection) {
      DNSServiceFlags flags = batch[i].flags;
      if (after < batch.size()) {
        flags |= kDNSServiceFlagsMoreComing;
      }
      deliver(target, batch[i], flags);
    }
    // Searched again from after, because the callback just made may have freed the reference found
    // there.
    i = next_live(after);
  }
  return kDNSServiceErr_NoError;
}

int engine_ref_sock_fd(DNSServiceRef sdRef) {
  if (!is_live(sdRef)) {
    return -1;
  }
  // For a subordinate this is the descriptor of its connection.
  return sdRef->channel->fd();
}

// The order is deliberate: leave the tables first so that no reply finds the reference, then drop
// its queued replies and stop the operation while the engine is still held, and only then release
// the engine and delete.
void release_one(_DNSServiceRef_t *ref) {
  {
    std::lock_guard<std::mutex> lock(g_refs_mutex);
    g_refs.erase(ref->id);
    g_live.erase(ref);
  }
  if (!ref->connection) {
    // A shared channel lives on with its connection, so this operation's replies are taken out of
    // it. A private channel is no longer read once its reference is gone.
    if (ref->primary != nullptr) {
      ref->channel->cancel(ref->id);
    }
    daved::mdns::engine_stop_op(ref->engine, ref->id);
  }
  daved::mdns::engine_release();
  delete ref;
}

// Null and already freed references are ignored. Freeing a connection frees its operations as
// well, so their references must not be used afterwards.
void engine_ref_deallocate(DNSServiceRef sdRef) {
  if (!is_live(sdRef)) {
    return;
  }
  if (sdRef->connection) {
    for (auto *sub : sdRef->subordinates) {
      release_one(sub);
    }
    sdRef->subordinates.clear();
  } else if (sdRef->primary != nullptr) {
    // Taken off the connection's list, or freeing the connection later would release this
    // reference a second time.
    auto &subs = sdRef->primary->subordinates;
    subs.erase(std::remove(subs.begin(), subs.end(), sdRef), subs.end());
  }
  release_one(sdRef);
}

// The record data is copied, so the caller's buffer is free on return. Success means only that the
// arguments were well formed, not that such a record was cached.
DNSServiceErrorType engine_reconfirm_record(DNSServiceFlags, uint32_t interfaceIndex, const char *fullname,
                                            uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                            const void *rdata) {
  WireName name;
  if (fullname == nullptr || !daved::mdns::name_from_text(fullname, name) ||
      (rdlen != 0 && rdata == nullptr)) {
    return kDNSServiceErr_BadParam;
  }
  std::vector<uint8_t> data;
  if (rdlen != 0) {
    const auto *p = static_cast<const uint8_t *>(rdata);
    data.assign(p, p + rdlen);
  }
  daved::mdns::engine_reconfirm(interfaceIndex, std::move(name), rrtype, rrclass, std::move(data));
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType engine_get_property(const char *property, void *result, uint32_t *size) {
  if (property == nullptr || result == nullptr || size == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  if (std::strcmp(property, kDNSServiceProperty_DaemonVersion) != 0) {
    return kDNSServiceErr_Unsupported;
  }
  // *size is the buffer's capacity on entry, at least 4 here, and the number of bytes written on
  // return.
  if (*size < sizeof(uint32_t)) {
    return kDNSServiceErr_BadParam;
  }
  std::memcpy(result, &kEngineVersion, sizeof kEngineVersion);
  *size = sizeof kEngineVersion;
  return kDNSServiceErr_NoError;
}

// Initialized by position: the order must follow the fields of daved_dns_sd_provider.
const daved_dns_sd_provider kEngineProvider = {
    engine_create_connection, engine_browse,           engine_resolve,
    engine_query_record,      engine_process_result,   engine_ref_sock_fd,
    engine_ref_deallocate,    engine_reconfirm_record, engine_get_property,
};

std::atomic<const daved_dns_sd_provider *> g_provider{&kEngineProvider};

// Loaded anew for each call, so a swap takes effect with the next one. References should go back
// to the provider that made them: the engine's functions reject an address they did not register.
const daved_dns_sd_provider *provider() {
  return g_provider.load();
}

}  // namespace

extern "C" {

// Null restores the engine. The previous table is returned so that a test can put it back; only
// the pointer is stored, so the table must outlive its use.
const daved_dns_sd_provider *daved_dns_sd_set_provider(const daved_dns_sd_provider *p) {
  return g_provider.exchange(p != nullptr ? p : &kEngineProvider);
}

const daved_dns_sd_provider *daved_dns_sd_engine_provider(void) {
  return &kEngineProvider;
}

int64_t daved_dns_sd_test_next_wakeup_ms(void) {
  return daved::mdns::engine_next_wakeup_ms();
}

// Returns 0 when the engine accepted the call, and -1 when it did not or fn is null.
int daved_dns_sd_test_on_engine_thread(void (*fn)(void *context), void *context) {
  return fn != nullptr &&
                 daved::mdns::engine_run_on_thread([fn, context](daved::mdns::Engine &) { fn(context); })
             ? 0
             : -1;
}

void daved_dns_sd_test_advance_clock(uint64_t microseconds) {
  daved::mdns::engine_advance_clock(microseconds);
}

// This and the entry points below check nothing themselves; arguments reach the provider as
// passed, nulls included.
DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef *sdRef) {
  return provider()->create_connection(sdRef);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                     const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                     void *context) {
  return provider()->browse(sdRef, flags, interfaceIndex, regtype, domain, callBack, context);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      const char *name, const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context) {
  return provider()->resolve(sdRef, flags, interfaceIndex, name, regtype, domain, callBack, context);
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char *fullname, uint16_t rrtype,
                                          uint16_t rrclass, DNSServiceQueryRecordReply callBack,
                                          void *context) {
  return provider()->query_record(sdRef, flags, interfaceIndex, fullname, rrtype, rrclass, callBack, context);
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  return provider()->process_result(sdRef);
}

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return provider()->ref_sock_fd(sdRef);
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  provider()->ref_deallocate(sdRef);
}

DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                              const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                              uint16_t rdlen, const void *rdata) {
  return provider()->reconfirm_record(flags, interfaceIndex, fullname, rrtype, rrclass, rdlen, rdata);
}

DNSServiceErrorType DNSServiceGetProperty(const char *property, void *result, uint32_t *size) {
  return provider()->get_property(property, result, size);
}

}  // extern "C"
