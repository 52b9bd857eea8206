// A scripted DNS-SD provider for unit tests of DNS-SD users (the client
// library, browsing, device addresses). While it lives it replaces the
// multicast DNS engine behind the DNSService* calls: it records every
// operation started, and a test queues the replies the system would send;
// the reference's descriptor becomes readable and the next
// DNSServiceProcessResult delivers them exactly as scripted (flags
// included). Failures of the calls can be injected.
//
//   daved_test::FakeDnsSd fake;
//   ... code under test calls DNSServiceQueryRecord ...
//   auto &op = fake.op(0);
//   fake.queue_record(op.id, kDNSServiceFlagsAdd, 7, kDNSServiceType_SRV, srv_bytes);
//   ... step the event loop: the code under test processes the reply ...
#pragma once

#include "daved_dns_sd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace daved_test {

class FakeDnsSd {
 public:
  enum class Kind { connection, browse, resolve, query };

  struct Op {
    int id = 0;
    Kind kind = Kind::query;
    DNSServiceFlags flags = 0;
    uint32_t ifindex = 0;
    std::string name;  // browse: regtype; resolve: instance; query: full name
    std::string regtype;
    std::string domain;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    int connection = 0;  // the op id of its shared connection, 0 for none
    bool alive = true;
  };

  struct Reconfirm {
    uint32_t ifindex;
    std::string fullname;
    uint16_t rrtype;
    uint16_t rrclass;
  };

  FakeDnsSd();
  ~FakeDnsSd();
  FakeDnsSd(const FakeDnsSd &) = delete;
  FakeDnsSd &operator=(const FakeDnsSd &) = delete;

  // What the calls answer.
  uint32_t daemon_version = 2000000;
  DNSServiceErrorType get_property_error = kDNSServiceErr_NoError;
  DNSServiceErrorType create_connection_error = kDNSServiceErr_NoError;
  // Errors for the next operations started (browse, resolve or query), one
  // per call, in order; an empty list lets them succeed.
  std::vector<DNSServiceErrorType> start_errors;
  // Called when an operation has started, e.g. to queue its answer at once
  // for code that blocks waiting for it.
  std::function<void(const Op &)> on_start;
  // The next DNSServiceProcessResult of a reference fails with this error
  // (once) instead of delivering.
  void fail_next_process(int op_id, DNSServiceErrorType error);

  const std::vector<Op> &ops() const { return ops_; }
  const Op &op(size_t index) const { return ops_.at(index); }
  // Ops of a kind, in start order.
  std::vector<Op> ops_of(Kind kind) const;
  DNSServiceRef ref(int op_id) const;
  size_t live_refs() const;
  const std::vector<Reconfirm> &reconfirms() const { return reconfirms_; }

  // Replies, delivered to the op's callback by the next DNSServiceProcessResult
  // on the op's reference (or its connection).
  void queue_record(int op_id, DNSServiceFlags flags, uint32_t ifindex, uint16_t rrtype,
                    const std::vector<uint8_t> &rdata, DNSServiceErrorType error = kDNSServiceErr_NoError,
                    const std::string &fullname = "");
  void queue_browse(int op_id, DNSServiceFlags flags, uint32_t ifindex, const std::string &instance,
                    const std::string &regtype, DNSServiceErrorType error = kDNSServiceErr_NoError);
  void queue_resolve(int op_id, DNSServiceFlags flags, uint32_t ifindex, const std::string &fullname,
                     const std::string &host, uint16_t port_host_order, const std::vector<uint8_t> &txt,
                     DNSServiceErrorType error = kDNSServiceErr_NoError);

  struct Impl;

 private:
  std::vector<Op> ops_;
  std::vector<Reconfirm> reconfirms_;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace daved_test
