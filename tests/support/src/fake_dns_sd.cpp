/*
 * Serves the DNSService* calls from a provider table whose static functions reach the one live
 * fake through g_fake. Starting an operation creates a FakeRef, whose address is the caller's
 * DNSServiceRef, and appends an Op to a log that outlives the reference. Queued replies collect on
 * the reference that owns the eventfd, either the operation's own or its shared connection's, and
 * the write makes that descriptor readable. Processing the reference then runs the callbacks on
 * the caller's thread. Nothing is locked, so the test and the code under test have to share a
 * thread or take turns.
 */
#include "fake_dns_sd.h"

#include "daved_dns_sd_seam.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace daved_test {

namespace {

// The provider table is process-wide, so is the fake that serves it.
FakeDnsSd *g_fake = nullptr;

// One reply for all three callback kinds; the operation's kind decides which fields are used.
struct Reply {
  int op_id = 0;
  DNSServiceFlags flags = 0;
  uint32_t ifindex = 0;
  DNSServiceErrorType error = 0;
  std::string name, regtype, domain, host;
  uint16_t port_net = 0;
  uint16_t rrtype = 0;
  std::vector<uint8_t> data;
};

// What a DNSServiceRef points at: never dereferenced by callers.
struct FakeRef {
  int op_id = 0;
  int fd = -1;  // the connection's for subordinates
  // Null for a connection or an independent operation. Otherwise the connection, which owns the
  // descriptor and the queue.
  FakeRef *primary = nullptr;
  DNSServiceBrowseReply browse = nullptr;
  DNSServiceResolveReply resolve = nullptr;
  DNSServiceQueryRecordReply query = nullptr;
  void *context = nullptr;
  std::vector<Reply> queue;  // primary or independent refs only
  // Read on the primary or independent reference only, like queue.
  DNSServiceErrorType fail_next = 0;
};

}  // namespace

struct FakeDnsSd::Impl {
  const daved_dns_sd_provider *previous = nullptr;
  std::map<int, std::unique_ptr<FakeRef>> refs;  // live, by op id
  // Starts at 1 because 0 in Op::connection means no connection. The first operation is therefore
  // op(0) with id 1.
  int next_id = 1;

  // Finds a reference by comparing addresses and does not dereference the caller's pointer, so one
  // that was already freed comes back as null.
  static FakeRef *of(DNSServiceRef r) {
    if (g_fake == nullptr || r == nullptr) {
      return nullptr;
    }
    for (auto &[id, ref] : g_fake->impl_->refs) {
      if (reinterpret_cast<DNSServiceRef>(ref.get()) == r) {
        return ref.get();
      }
    }
    return nullptr;
  }

  // Each write adds 1 to the eventfd's counter, and one read takes the whole sum: three queued
  // replies make it 3, and a single process_result clears it and delivers all three.
  static void signal(FakeRef *target) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(target->fd, &one, sizeof one);
  }

  // Common path of every start: takes an injected error, links a shared connection, registers the
  // reference, logs the Op, then calls the test's hook. A failed start uses up no id and leaves no
  // Op.
  static DNSServiceErrorType start(DNSServiceRef *sdRef, Op op, FakeRef proto) {
    if (sdRef == nullptr) {
      return kDNSServiceErr_BadParam;
    }
    if (!g_fake->start_errors.empty()) {
      const DNSServiceErrorType e = g_fake->start_errors.front();
      // An entry is used up even when it is kDNSServiceErr_NoError, which lets a test fail a later
      // call: {NoError, Unknown} lets the first operation succeed and fails the second.
      g_fake->start_errors.erase(g_fake->start_errors.begin());
      if (e != kDNSServiceErr_NoError) {
        return e;
      }
    }
    FakeRef *primary = nullptr;
    if (op.flags & kDNSServiceFlagsShareConnection) {
      // With ShareConnection, *sdRef is input as well as output: it comes in holding the
      // connection's reference and leaves holding the new operation's.
      primary = of(*sdRef);
      // A reference that itself shares a connection cannot serve as one, so the links are one
      // level deep.
      if (primary == nullptr || primary->primary != nullptr) {
        return kDNSServiceErr_BadReference;
      }
      op.connection = primary->op_id;
    }
    auto ref = std::make_unique<FakeRef>(std::move(proto));
    ref->primary = primary;
    // Nonblocking, so process_result returns at once when nothing was signalled.
    ref->fd = primary != nullptr ? primary->fd : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    op.id = g_fake->impl_->next_id++;
    ref->op_id = op.id;
    *sdRef = reinterpret_cast<DNSServiceRef>(ref.get());
    g_fake->impl_->refs[op.id] = std::move(ref);
    g_fake->ops_.push_back(op);
    // Runs last, when *sdRef is set and the id is registered, so the hook can already queue
    // replies for op.id. It gets the local copy, which stays valid if the hook starts more
    // operations and ops_ reallocates.
    if (g_fake->on_start) {
      g_fake->on_start(op);
    }
    return kDNSServiceErr_NoError;
  }

  static DNSServiceErrorType create_connection(DNSServiceRef *sdRef) {
    if (g_fake->create_connection_error != kDNSServiceErr_NoError) {
      return g_fake->create_connection_error;
    }
    Op op;
    op.kind = Kind::connection;
    // start_errors is meant for browse, resolve and query. It is set aside here so that opening a
    // connection does not use up an entry.
    const auto saved = g_fake->start_errors;
    g_fake->start_errors.clear();
    const DNSServiceErrorType e = start(sdRef, op, FakeRef{});
    g_fake->start_errors = saved;
    return e;
  }

  static DNSServiceErrorType browse(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t ifindex,
                                    const char *regtype, const char *domain, DNSServiceBrowseReply cb,
                                    void *ctx) {
    Op op;
    op.kind = Kind::browse;
    op.flags = flags;
    op.ifindex = ifindex;
    // A browse has no instance name, so name and regtype both carry the service type.
    op.name = regtype != nullptr ? regtype : "";
    op.regtype = op.name;
    op.domain = domain != nullptr ? domain : "";
    FakeRef r;
    r.browse = cb;
    r.context = ctx;
    return start(sdRef, op, std::move(r));
  }

  static DNSServiceErrorType resolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t ifindex,
                                     const char *name, const char *regtype, const char *domain,
                                     DNSServiceResolveReply cb, void *ctx) {
    Op op;
    op.kind = Kind::resolve;
    op.flags = flags;
    op.ifindex = ifindex;
    op.name = name != nullptr ? name : "";
    op.regtype = regtype != nullptr ? regtype : "";
    op.domain = domain != nullptr ? domain : "";
    FakeRef r;
    r.resolve = cb;
    r.context = ctx;
    return start(sdRef, op, std::move(r));
  }

  static DNSServiceErrorType query_record(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t ifindex,
                                          const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply cb, void *ctx) {
    Op op;
    op.kind = Kind::query;
    op.flags = flags;
    op.ifindex = ifindex;
    op.name = fullname != nullptr ? fullname : "";
    op.rrtype = rrtype;
    op.rrclass = rrclass;
    FakeRef r;
    r.query = cb;
    r.context = ctx;
    return start(sdRef, op, std::move(r));
  }

  static DNSServiceErrorType process_result(DNSServiceRef sdRef) {
    FakeRef *ref = of(sdRef);
    // Only the owner of the descriptor can be processed; replies of a sharing operation arrive
    // through its connection.
    if (ref == nullptr || ref->primary != nullptr) {
      return kDNSServiceErr_BadReference;
    }
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(ref->fd, &v, sizeof v);
    // An injected failure leaves the queue as it is, and a later call delivers those replies.
    if (ref->fail_next != kDNSServiceErr_NoError) {
      const DNSServiceErrorType e = ref->fail_next;
      ref->fail_next = kDNSServiceErr_NoError;
      return e;
    }
    std::vector<Reply> batch;
    // Swapped out before any callback runs: replies that a callback queues wait for the next call,
    // and a callback may free this very reference, since ref is not used past this point.
    batch.swap(ref->queue);
    for (const Reply &r : batch) {
      // Looked up again for each reply because the callback before it may have freed the
      // operation.
      auto it = g_fake->impl_->refs.find(r.op_id);
      if (it == g_fake->impl_->refs.end()) {
        continue;  // freed by an earlier callback
      }
      FakeRef *t = it->second.get();
      const auto handle = reinterpret_cast<DNSServiceRef>(t);
      // Exactly one callback is set for an operation. A connection has none, so a reply queued on
      // its own id is dropped.
      if (t->browse != nullptr) {
        t->browse(handle, r.flags, r.ifindex, r.error, r.name.c_str(), r.regtype.c_str(), r.domain.c_str(),
                  t->context);
      } else if (t->resolve != nullptr) {
        t->resolve(handle, r.flags, r.ifindex, r.error, r.name.c_str(), r.host.c_str(), r.port_net,
                   static_cast<uint16_t>(r.data.size()), r.data.data(), t->context);
      } else if (t->query != nullptr) {
        // The class is fixed to IN and the time to live to 120 seconds; a test cannot script them.
        t->query(handle, r.flags, r.ifindex, r.error, r.name.c_str(), r.rrtype, kDNSServiceClass_IN,
                 static_cast<uint16_t>(r.data.size()), r.data.data(), 120, t->context);
      }
    }
    return kDNSServiceErr_NoError;
  }

  static int ref_sock_fd(DNSServiceRef sdRef) {
    FakeRef *ref = of(sdRef);
    return ref != nullptr ? ref->fd : -1;
  }

  static void release(int op_id) {
    auto &refs = g_fake->impl_->refs;
    auto it = refs.find(op_id);
    if (it == refs.end()) {
      return;
    }
    // Sharing operations use the connection's descriptor, so only its owner closes it.
    if (it->second->primary == nullptr) {
      ::close(it->second->fd);
    }
    // The log entry stays and is only marked dead, so tests can still examine operations that were
    // stopped.
    for (auto &op : g_fake->ops_) {
      if (op.id == op_id) {
        op.alive = false;
      }
    }
    refs.erase(it);
  }

  static void ref_deallocate(DNSServiceRef sdRef) {
    FakeRef *ref = of(sdRef);
    if (ref == nullptr) {
      // Null is ignored, but a stale or doubly freed reference throws, which makes the mistake in
      // the code under test visible.
      if (sdRef != nullptr) {
        throw std::logic_error("DNSServiceRefDeallocate of a reference that is not alive");
      }
      return;
    }
    const int id = ref->op_id;
    if (ref->primary == nullptr) {
      // Freeing a connection ends its operations too. Their ids are collected first because
      // release() erases from the map this loop walks.
      std::vector<int> subs;
      for (auto &[sid, r] : g_fake->impl_->refs) {
        if (r->primary == ref) {
          subs.push_back(sid);
        }
      }
      for (int s : subs) {
        release(s);
      }
    }
    release(id);
  }

  static DNSServiceErrorType reconfirm(DNSServiceFlags, uint32_t ifindex, const char *fullname,
                                       uint16_t rrtype, uint16_t rrclass, uint16_t, const void *) {
    // Only recorded for the test to look at; no reply or removal follows from it.
    g_fake->reconfirms_.push_back({ifindex, fullname != nullptr ? fullname : "", rrtype, rrclass});
    return kDNSServiceErr_NoError;
  }

  static DNSServiceErrorType get_property(const char *property, void *result, uint32_t *size) {
    if (g_fake->get_property_error != kDNSServiceErr_NoError) {
      return g_fake->get_property_error;
    }
    // The daemon version is the only property known. The caller's buffer must hold at least 4
    // bytes, and the size is set to the 4 written.
    if (property == nullptr || result == nullptr || size == nullptr || *size < 4 ||
        std::strcmp(property, kDNSServiceProperty_DaemonVersion) != 0) {
      return kDNSServiceErr_BadParam;
    }
    std::memcpy(result, &g_fake->daemon_version, 4);
    *size = 4;
    return kDNSServiceErr_NoError;
  }

  void push(int op_id, Reply r) {
    auto it = refs.find(op_id);
    if (it == refs.end()) {
      throw std::logic_error("reply queued for an operation that is not alive");
    }
    // The reply goes into the queue of the descriptor's owner but keeps its operation's id, by
    // which process_result finds the callback. For operation 2 on connection 1, it waits in the
    // queue of 1 and carries id 2.
    FakeRef *target = it->second->primary != nullptr ? it->second->primary : it->second.get();
    r.op_id = op_id;
    target->queue.push_back(std::move(r));
    signal(target);
  }
};

namespace {

// Filled by position, so the entries must stay in the order of the provider struct's fields.
const daved_dns_sd_provider kFakeProvider = {
    FakeDnsSd::Impl::create_connection, FakeDnsSd::Impl::browse,         FakeDnsSd::Impl::resolve,
    FakeDnsSd::Impl::query_record,      FakeDnsSd::Impl::process_result, FakeDnsSd::Impl::ref_sock_fd,
    FakeDnsSd::Impl::ref_deallocate,    FakeDnsSd::Impl::reconfirm,      FakeDnsSd::Impl::get_property,
};

}  // namespace

FakeDnsSd::FakeDnsSd() : impl_(std::make_unique<Impl>()) {
  // Thrown before g_fake is touched, so the fake already in place keeps working.
  if (g_fake != nullptr) {
    throw std::logic_error("one FakeDnsSd at a time");
  }
  // Set before the provider goes in, because the provider functions use g_fake without checking
  // it. The destructor undoes the two in reverse order for the same reason.
  g_fake = this;
  impl_->previous = daved_dns_sd_set_provider(&kFakeProvider);
}

FakeDnsSd::~FakeDnsSd() {
  for (auto &[id, ref] : impl_->refs) {
    // Closes each descriptor once. References the code under test did not free go with impl_,
    // without an error; live_refs() shows them beforehand.
    if (ref->primary == nullptr) {
      ::close(ref->fd);
    }
  }
  daved_dns_sd_set_provider(impl_->previous);
  g_fake = nullptr;
}

void FakeDnsSd::fail_next_process(int op_id, DNSServiceErrorType error) {
  // Throws std::out_of_range when the operation is not alive.
  auto &ref = impl_->refs.at(op_id);
  // For an operation on a shared connection the failure hits the whole connection. There is one
  // slot, so a second call before processing replaces the first error.
  FakeRef *target = ref->primary != nullptr ? ref->primary : ref.get();
  target->fail_next = error;
  Impl::signal(target);
}

std::vector<FakeDnsSd::Op> FakeDnsSd::ops_of(Kind kind) const {
  std::vector<Op> out;
  for (const auto &op : ops_) {
    if (op.kind == kind) {
      out.push_back(op);
    }
  }
  return out;
}

DNSServiceRef FakeDnsSd::ref(int op_id) const {
  auto it = impl_->refs.find(op_id);
  return it == impl_->refs.end() ? nullptr : reinterpret_cast<DNSServiceRef>(it->second.get());
}

size_t FakeDnsSd::live_refs() const {
  return impl_->refs.size();
}

void FakeDnsSd::queue_record(int op_id, DNSServiceFlags flags, uint32_t ifindex, uint16_t rrtype,
                             const std::vector<uint8_t> &rdata, DNSServiceErrorType error,
                             const std::string &fullname) {
  Reply r;
  r.flags = flags;
  r.ifindex = ifindex;
  r.error = error;
  r.rrtype = rrtype;
  r.data = rdata;
  // Passed on as given: with the default, the callback sees an empty name and not the name that
  // was queried.
  r.name = fullname;
  impl_->push(op_id, std::move(r));
}

void FakeDnsSd::queue_browse(int op_id, DNSServiceFlags flags, uint32_t ifindex, const std::string &instance,
                             const std::string &regtype, DNSServiceErrorType error) {
  Reply r;
  r.flags = flags;
  r.ifindex = ifindex;
  r.error = error;
  r.name = instance;
  r.regtype = regtype;
  // Browse replies always report this domain, whatever domain the browse asked for.
  r.domain = "local.";
  impl_->push(op_id, std::move(r));
}

void FakeDnsSd::queue_resolve(int op_id, DNSServiceFlags flags, uint32_t ifindex, const std::string &fullname,
                              const std::string &host, uint16_t port_host_order,
                              const std::vector<uint8_t> &txt, DNSServiceErrorType error) {
  Reply r;
  r.flags = flags;
  r.ifindex = ifindex;
  r.error = error;
  r.name = fullname;
  r.host = host;
  // The resolve callback takes the port in network byte order: 4440 (0x1158) is stored as the
  // bytes 0x11, 0x58.
  r.port_net = htons(port_host_order);
  r.data = txt;
  impl_->push(op_id, std::move(r));
}

}  // namespace daved_test
