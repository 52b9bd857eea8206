// Records of the DNS-SD client shared by its sources.
#pragma once

#include "dt_dnssd.h"

#include <memory>
#include <string>
#include <vector>

// The query function of the interface hides the struct's plain name.
using Query = struct dt_dnssd_query_service;

struct dt_dnssd_rdata {
  uint32_t serial = 0;
  // The exact interface indexes the record was seen on (0, "any", is never
  // held; the local-only index is). A bit mask would fold the indexes above
  // 30 together, and those are common on Linux.
  std::vector<uint32_t> interfaces;
  std::vector<uint8_t> data;
};

struct dt_dnssd_rdata_list {
  int count = 0;
  int serial_counter = 0;
  std::vector<std::unique_ptr<dt_dnssd_rdata>> slots;  // empty slots null; capacity 4, then 8 more
  int slots_in_use() const;
  int find(const uint8_t *data, uint32_t len) const;
  int add(const uint8_t *data, uint32_t len, uint32_t ifindex);
  // Removes the interface (0: the whole record); true when the record went.
  bool remove_interface(int index, uint32_t ifindex);
  void clear();
};

namespace dnssd_detail {

struct ServiceRecord;
using NotifyFn = void (*)(void *context);

struct Notification {
  NotifyFn fn = nullptr;
  void *context = nullptr;
  ServiceRecord *service = nullptr;
};

struct ServiceRecord {
  dt_dnssd *handle = nullptr;
  DNSServiceRef ref = nullptr;
  bool shared = false;
  int fd = -1;  // watched descriptor (non-shared)
  uint16_t rrtype = 0;
  NotifyFn pending_fn = nullptr;  // non-shared mode
  void *pending_context = nullptr;
};

// Releases a service record: notifications, watch, reference.
aud_error_t service_release(ServiceRecord &service);
// Asks to be notified at the end of the current burst; then, when the reply
// ends the burst, runs what waits.
int service_notify_at_burst_end(ServiceRecord &service, NotifyFn fn, void *context, DNSServiceFlags flags);

}  // namespace dnssd_detail

struct dt_dnssd_query_service {
  dt_dnssd *owner = nullptr;  // null once the handle has let go of it
  std::string name;
  dnssd_detail::ServiceRecord srv;
  dnssd_detail::ServiceRecord txt;
  dt_dnssd_rdata_list srv_list;
  dt_dnssd_rdata_list txt_list;
  unsigned flags = 0;
  dt_dnssd_query_service_fn callback = nullptr;
  void *user = nullptr;
};

struct dt_dnssd {
  aud_event_loop *loop = nullptr;
  DNSServiceRef connection = nullptr;
  int connection_fd = -1;
  DNSServiceFlags flags = 0;
  std::vector<dnssd_detail::Notification> pending;
  std::vector<dnssd_detail::Notification> running;
  bool running_notifications = false;
  std::vector<Query *> queries;
};
