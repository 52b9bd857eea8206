// The DNS-SD client handle, its service records and queries, and the
// notification of users at the end of each burst of replies.
#include "dnssd_internal.h"

#include "dt_log.h"

#include <algorithm>
#include <cstring>
#include <new>

using dnssd_detail::Notification;
using dnssd_detail::NotifyFn;
using dnssd_detail::ServiceRecord;

namespace {

// A daemon reporting a lower version gets one socket per service record instead of a shared
// connection.
constexpr uint32_t kSharedModeVersion = 1610100;

// Anything but SRV is shown as TXT, which holds because query_reply turns other types away before
// asking.
const char *type_name(uint16_t type) {
  return type == kDNSServiceType_SRV ? "SRV" : "TXT";
}

// Run when a shared service is released, so that no queued call can reach a query that is about to
// be freed.
void remove_notifications(dt_dnssd *h, const ServiceRecord *service) {
  auto gone = [service](const Notification &n) { return n.service == service; };
  h->pending.erase(std::remove_if(h->pending.begin(), h->pending.end(), gone), h->pending.end());
  // The running list may be walked right now: entries are emptied, not moved.
  for (auto &n : h->running) {
    if (n.service == service) {
      n = Notification{};
    }
  }
}

void run_pending(dt_dnssd *h) {
  // A callback can lead back here while the list is being walked. The inner call returns at once
  // and leaves its entries in pending for a later run.
  if (h->running_notifications) {
    return;
  }
  h->running_notifications = true;
  // After the swap, notifications queued by the callbacks go to pending and do not disturb the
  // list being walked.
  h->running.swap(h->pending);
  h->pending.clear();
  for (size_t i = 0; i < h->running.size(); ++i) {
    // The entry is copied and emptied before the call, because the callback may delete its own
    // query and, with it, what the entry points to. Entries emptied by remove_notifications have a
    // null fn and are skipped.
    const Notification n = h->running[i];
    h->running[i] = Notification{};
    if (n.fn != nullptr) {
      n.fn(n.context);
    }
  }
  h->running.clear();
  h->running_notifications = false;
}

void query_notify(void *context);
void release_query_services(Query *q);
void delete_query(Query *q);

// What a burst's end reports for a query whose provider reference failed:
// its records are gone, so the owner hears of the removals and can start
// again.
void drop_records(Query *q, uint16_t rrtype) {
  dt_dnssd_rdata_list &list = rrtype == kDNSServiceType_SRV ? q->srv_list : q->txt_list;
  // The removed flag is raised only if there were records, so a query that had none is not told of
  // a change.
  if (list.count > 0) {
    q->flags |= rrtype == kDNSServiceType_SRV ? DT_DNSSD_QUERY_SRV_REMOVED : DT_DNSSD_QUERY_TXT_REMOVED;
  }
  list.clear();
}

void on_service_socket(unsigned, int fd, unsigned, void *user) {
  auto *service = static_cast<ServiceRecord *>(user);
  if (service == nullptr || service->handle == nullptr) {
    dt_log(DT_LOG_ERROR, "%s(%d,%d,%d,%p): Null context\n", __func__, 0, fd, 0, user);
    return;
  }
  const int own = DNSServiceRefSockFD(service->ref);
  // A mismatch means the event does not belong to the current reference, so nothing is read from
  // it.
  if (fd != own) {
    dt_log(DT_LOG_ERROR, "%s(%d,%d,%d,%p): Mismatch between passed socket (%d) and service ref fd (%d)\n",
           __func__, 0, fd, 0, user, fd, own);
    return;
  }
  const DNSServiceErrorType err = dt_dns_sd_process_result(service->handle, service->ref);
  if (err != kDNSServiceErr_NoError) {
    dt_log(DT_LOG_CRITICAL, "%s(%d,%d,%d,%p): dt_dns_sd_process_result failed: %d\n", __func__, 0, fd, 0,
           user, err);
    // The service record sits inside its query: find the query to tell it.
    dt_dnssd *h = service->handle;
    for (Query *q : h->queries) {
      if (&q->srv == service || &q->txt == service) {
        // The type is saved first because service_release resets the record.
        const uint16_t rrtype = service->rrtype;
        dnssd_detail::service_release(*service);
        drop_records(q, rrtype);
        // The user's callback may delete the query, and the service record with it, so neither is
        // touched after this call.
        query_notify(q);
        return;
      }
    }
    dnssd_detail::service_release(*service);
  }
}

void on_connection_socket(unsigned, int fd, unsigned, void *user) {
  auto *h = static_cast<dt_dnssd *>(user);
  if (h == nullptr) {
    dt_log(DT_LOG_ERROR, "%s(%d,%d,%d,%p): Null context\n", __func__, 0, fd, 0, user);
    return;
  }
  const int own = DNSServiceRefSockFD(h->connection);
  if (fd != own) {
    dt_log(DT_LOG_ERROR, "%s(%d,%d,%d,%p): Mismatch between passed socket (%d) and service ref fd (%d)\n",
           __func__, 0, fd, 0, user, fd, own);
    return;
  }
  const DNSServiceErrorType err = dt_dns_sd_process_result(h, h->connection);
  if (err != kDNSServiceErr_NoError) {
    dt_log(DT_LOG_CRITICAL, "%s(%d,%d,%d,%p): dt_dns_sd_process_result failed: %d\n", __func__, 0, fd, 0,
           user, err);
    // A null callback takes the socket off the loop. This comes before the deallocation, which
    // closes the socket.
    aud_event_loop_socket_update(h->loop, h->connection_fd, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                 AUD_SOCKET_UPDATE_EXISTING);
    // The subordinates end with the connection: detach them first, then
    // tell every query that its records are gone.
    const std::vector<Query *> queries = h->queries;
    for (Query *q : queries) {
      release_query_services(q);
      drop_records(q, kDNSServiceType_SRV);
      drop_records(q, kDNSServiceType_TXT);
    }
    DNSServiceRefDeallocate(h->connection);
    // Cleared before the users are told, so that a query started from a callback gets its own
    // socket and does not try to share the lost connection.
    h->connection = nullptr;
    h->connection_fd = -1;
    for (Query *q : queries) {
      // An earlier callback may have deleted this query, so it is looked up again before the
      // pointer is used.
      if (std::find(h->queries.begin(), h->queries.end(), q) != h->queries.end()) {
        query_notify(q);
      }
    }
  }
}

void query_notify(void *context) {
  auto *q = static_cast<Query *>(context);
  if (q == nullptr) {
    dt_log(DT_LOG_ERROR, "%s: NULL context\n", __func__);
    return;
  }
  if (q->name.empty()) {
    dt_log(DT_LOG_ERROR, "%s: processing query 0x%p with null name\n", __func__, context);
    return;
  }
  // Only the four change bits count here; the in-callback and delete-pending bits share the same
  // field.
  const unsigned changes = q->flags & (DT_DNSSD_QUERY_SRV_ADDED | DT_DNSSD_QUERY_SRV_REMOVED |
                                       DT_DNSSD_QUERY_TXT_ADDED | DT_DNSSD_QUERY_TXT_REMOVED);
  if (changes == 0) {
    return;
  }
  if (q->callback != nullptr) {
    // While this bit is set, dt_dnssd_query_delete only marks the query, so q is still valid when
    // the callback returns.
    q->flags |= DT_DNSSD_QUERY_IN_CALLBACK;
    q->callback(q, q->user, q->flags);
    q->flags &= ~DT_DNSSD_QUERY_IN_CALLBACK;
    // This is where a deletion asked for inside the callback happens. The flags must not be
    // touched afterwards, as q is gone.
    if (q->flags & DT_DNSSD_QUERY_DELETE_PENDING) {
      delete_query(q);
      return;
    }
  }
  // Reported changes are cleared so that the next burst reports only its own. This also happens
  // when there is no callback.
  q->flags &= ~changes;
}

// Called by the DNS-SD library from inside dt_dns_sd_process_result, once per record added or
// removed. It updates the query's list and flags; the user is told later through query_notify.
void query_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType err,
                 const char *fullname, uint16_t rrtype, uint16_t, uint16_t rdlen, const void *rdata,
                 uint32_t ttl, void *context) {
  auto *q = static_cast<Query *>(context);
  if (err != kDNSServiceErr_NoError) {
    dt_log(DT_LOG_WARNING, "%s: error %d\n", __func__, err);
    return;
  }
  if (rrtype != kDNSServiceType_SRV && rrtype != kDNSServiceType_TXT) {
    dt_log(DT_LOG_ERROR, "%s: unexpected RR type %u for %s\n", __func__, rrtype, fullname ? fullname : "");
    return;
  }
  // The interface is printed as signed so that the local-only index, which is all ones, shows as
  // -1.
  dt_log(DT_LOG_DEBUG, "%s: '%s', type %s (%u), intf %ld, flags 0x%4.4x %u bytes, ttl %u\n", __func__,
         fullname ? fullname : "", type_name(rrtype), rrtype,
         static_cast<long>(static_cast<int32_t>(ifindex)), flags, rdlen, ttl);
  const bool srv = rrtype == kDNSServiceType_SRV;
  dt_dnssd_rdata_list &list = srv ? q->srv_list : q->txt_list;
  ServiceRecord &service = srv ? q->srv : q->txt;
  const auto *data = static_cast<const uint8_t *>(rdata);
  // Records are matched by their data, so the same data on two interfaces is one record with two
  // interface entries.
  const int index = list.find(data, rdlen);
  const bool add = (flags & kDNSServiceFlagsAdd) != 0;
  const char *name = q->name.c_str();
  if (index < 0) {
    if (add) {
      // New local-only data first takes that interface off the record in slot 0. Only the added
      // flag is raised for this exchange.
      if (ifindex == kDNSServiceInterfaceIndexLocalOnly && !list.slots.empty() && list.slots[0]) {
        list.remove_interface(0, kDNSServiceInterfaceIndexLocalOnly);
      }
      try {
        list.add(data, rdlen, ifindex);
        q->flags |= srv ? DT_DNSSD_QUERY_SRV_ADDED : DT_DNSSD_QUERY_TXT_ADDED;
      } catch (const std::bad_alloc &) {
        dt_log(DT_LOG_ERROR, "%s: failed to add to list: %d\n", __func__, DT_DNSSD_ERR_RECORD_NOMEM);
      }
    } else {
      dt_log(DT_LOG_INFO, "%s: remove of non-existent %s record: '%s', len %u\n", __func__, type_name(rrtype),
             name, rdlen);
    }
  } else {
    dt_dnssd_rdata *record = list.slots[static_cast<size_t>(index)].get();
    // The index for any interface matches whatever interfaces the record has.
    const bool here =
        ifindex == kDNSServiceInterfaceIndexAny ||
        std::find(record->interfaces.begin(), record->interfaces.end(), ifindex) != record->interfaces.end();
    if (here) {
      if (add) {
        dt_log(DT_LOG_DEBUG, "%s: already seen this %s record: '%s', len %u, intf %ld\n", __func__,
               type_name(rrtype), name, rdlen, static_cast<long>(static_cast<int32_t>(ifindex)));
      } else if (list.remove_interface(index, ifindex)) {
        // The user hears of a removal only when remove_interface returns true.
        q->flags |= srv ? DT_DNSSD_QUERY_SRV_REMOVED : DT_DNSSD_QUERY_TXT_REMOVED;
      }
    } else if (add) {
      dt_log(DT_LOG_DEBUG, "%s: seen this %s record on other interface: '%s', len %u, intf %ld\n", __func__,
             type_name(rrtype), name, rdlen, static_cast<long>(static_cast<int32_t>(ifindex)));
      // One more interface for a known record raises no flag, so this alone does not lead to a
      // user callback.
      record->interfaces.push_back(ifindex);
    } else {
      dt_log(DT_LOG_INFO, "%s: remove of non-existent %s record: '%s', len %u, intf %ld\n", __func__,
             type_name(rrtype), name, rdlen, static_cast<long>(static_cast<int32_t>(ifindex)));
    }
  }
  // Called even if this reply changed nothing, because it may be the one that ends a burst with
  // earlier changes. It comes last because the user's callback may delete q.
  dnssd_detail::service_notify_at_burst_end(service, query_notify, q, flags);
}

// Also fits a query that was only partly started: service_release returns early for a record
// without a handle.
void release_query_services(Query *q) {
  dnssd_detail::service_release(q->srv);
  dnssd_detail::service_release(q->txt);
}

void delete_query(Query *q) {
  // The services go first, so that neither the library nor a queued notification can still call
  // back with this query.
  release_query_services(q);
  // The owner is null once the handle has let go of the query; the handle may be freed by then, so
  // its list is left alone.
  if (q->owner != nullptr) {
    auto &list = q->owner->queries;
    list.erase(std::remove(list.begin(), list.end(), q), list.end());
  }
  delete q;
}

// Starts one long-lived record query for SRV or TXT. On a shared connection the replies arrive
// through on_connection_socket; otherwise the service gets its own socket, watched with
// on_service_socket.
int start_service(dt_dnssd *h, Query *q, ServiceRecord &service, uint16_t rrtype) {
  service.handle = h;
  service.rrtype = rrtype;
  service.shared = h->connection != nullptr;
  DNSServiceFlags flags = kDNSServiceFlagsLongLivedQuery;
  if (service.shared) {
    flags |= kDNSServiceFlagsShareConnection;
    // With the share flag the library expects the connection's reference here and replaces it with
    // one for this query.
    service.ref = h->connection;
  }
  const DNSServiceErrorType err =
      DNSServiceQueryRecord(&service.ref, flags, kDNSServiceInterfaceIndexAny, q->name.c_str(), rrtype,
                            kDNSServiceClass_IN, query_reply, q);
  if (err != kDNSServiceErr_NoError) {
    // In shared mode the field may still hold the connection itself. Clearing it keeps
    // service_release from deallocating the connection under the other queries.
    service.ref = nullptr;
    dt_log(DT_LOG_ERROR, "%s(%p, \"%s\",%u,%p,%p): failed to create query: %d\n", __func__,
           static_cast<void *>(h), q->name.c_str(), rrtype, reinterpret_cast<void *>(q->callback), q->user,
           err);
    return DT_DNSSD_ERR_SERVICE;
  }
  if (!service.shared) {
    service.fd = DNSServiceRefSockFD(service.ref);
    // The loop keeps the address of the service record, so the record must stay in place while it
    // is watched. It is part of the separately allocated query, which does not move.
    if (aud_event_loop_socket_update(h->loop, service.fd, AUD_SOCKET_EVENT_READ, on_service_socket, &service,
                                     AUD_SOCKET_UPDATE_NEW) != AUD_SUCCESS) {
      dt_log(DT_LOG_ERROR, "%s(%p, \"%s\",%u,%p,%p): failed to add service as event\n", __func__,
             static_cast<void *>(h), q->name.c_str(), rrtype, reinterpret_cast<void *>(q->callback), q->user);
      // Everything is undone here, and the cleared reference and descriptor make a later
      // service_release skip both steps.
      DNSServiceRefDeallocate(service.ref);
      service.ref = nullptr;
      service.fd = -1;
      return DT_DNSSD_ERR_EVENT;
    }
  }
  return 0;
}

}  // namespace

namespace dnssd_detail {

// Stops one service: drops its waiting notification, takes its own socket off the loop, frees the
// reference and resets the record. A failure to remove the socket is logged and returned, but the
// release still goes on.
aud_error_t service_release(ServiceRecord &service) {
  dt_dnssd *h = service.handle;
  aud_error_t result = AUD_SUCCESS;
  if (h == nullptr) {
    return result;
  }
  if (service.shared) {
    remove_notifications(h, &service);
  } else {
    service.pending_fn = nullptr;
    service.pending_context = nullptr;
    if (h->loop == nullptr) {
      result = AUD_ERR_INVALIDSTATE;
    } else if (service.fd >= 0) {
      // The socket has to leave the loop before the reference is freed, since that closes the
      // descriptor and its number could then be reused.
      result = aud_event_loop_socket_update(h->loop, service.fd, AUD_SOCKET_EVENT_READ, nullptr, nullptr,
                                            AUD_SOCKET_UPDATE_EXISTING);
      if (result != AUD_SUCCESS) {
        aud_errbuf_t buf;
        dt_log(DT_LOG_ERROR, "%s(%p): Failed to delete event for socket %d: %s (%d)\n", __func__,
               static_cast<void *>(&service), service.fd, aud_error_message(result, buf), result);
      }
    }
  }
  if (service.ref != nullptr) {
    DNSServiceRefDeallocate(service.ref);
  }
  // The reset clears the handle, so releasing the same record again does nothing.
  service = ServiceRecord{};
  return result;
}

// Puts off fn until a reply arrives without the more-coming flag. A service with its own socket
// keeps one waiting call in its record; on a shared connection a burst can mix several queries, so
// the calls wait in the handle's list.
int service_notify_at_burst_end(ServiceRecord &service, NotifyFn fn, void *context, DNSServiceFlags flags) {
  dt_dnssd *h = service.handle;
  if (h == nullptr) {
    return 0;
  }
  const bool ends = (flags & kDNSServiceFlagsMoreComing) == 0;
  if (!service.shared) {
    service.pending_fn = fn;
    service.pending_context = context;
    if (ends) {
      const NotifyFn f = service.pending_fn;
      void *c = service.pending_context;
      // Cleared before the call because f may delete the query that holds this record.
      service.pending_fn = nullptr;
      service.pending_context = nullptr;
      f(c);
    }
    return 0;
  }
  // One entry per query is enough, as the flags collect the changes. If an SRV and then a TXT
  // record are added in one burst, the callback runs once, with both added flags set.
  const bool queued = std::any_of(h->pending.begin(), h->pending.end(),
                                  [&](const Notification &n) { return n.fn == fn && n.context == context; });
  if (!queued) {
    try {
      h->pending.push_back(Notification{fn, context, &service});
    } catch (const std::bad_alloc &) {
      return DT_DNSSD_ERR_NOMEM;
    }
  }
  if (ends) {
    // This runs the waiting calls of every query on the connection, not just this one.
    run_pending(h);
  }
  return 0;
}

}  // namespace dnssd_detail

extern "C" {

int dt_dnssd_new_with_size(aud_event_loop *loop, dt_dnssd **out, int flags, size_t) {
  if (out == nullptr) {
    return DT_DNSSD_ERR_OTHER;
  }
  // The out parameter is written only on success; each failure below frees the handle before
  // returning.
  auto *h = new (std::nothrow) dt_dnssd();
  if (h == nullptr) {
    return DT_DNSSD_ERR_NOMEM;
  }
  h->loop = loop;
  if (flags & DT_DNSSD_FLAG_SHARED) {
    uint32_t version = 0;
    uint32_t size = sizeof version;
    if (DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size) != kDNSServiceErr_NoError) {
      dt_log(DT_LOG_ERROR, "%s: failed to get DNS-SD version\n", __func__);
      delete h;
      return DT_DNSSD_ERR_SERVICE;
    }
    if (version < kSharedModeVersion) {
      // The call still succeeds without sharing. Use dt_dnssd_is_shared to find out which mode was
      // chosen.
      dt_log(DT_LOG_NOTICE, "%s: shared mode not supported - initialising as non-shared mDNS connection\n",
             __func__);
    } else {
      const DNSServiceErrorType err = DNSServiceCreateConnection(&h->connection);
      if (err != kDNSServiceErr_NoError) {
        dt_log(DT_LOG_ERROR, "%s: failed to initialise DNS-SD connection: %d\n", __func__, err);
        delete h;
        return DT_DNSSD_ERR_SERVICE;
      }
      h->connection_fd = DNSServiceRefSockFD(h->connection);
      const aud_error_t r = aud_event_loop_socket_update(loop, h->connection_fd, AUD_SOCKET_EVENT_READ,
                                                         on_connection_socket, h, AUD_SOCKET_UPDATE_NEW);
      if (r != AUD_SUCCESS) {
        aud_errbuf_t buf;
        dt_log(DT_LOG_ERROR, "%s: could not add to event loop: %s (%d)\n", __func__,
               aud_error_message(r, buf), r);
        DNSServiceRefDeallocate(h->connection);
        delete h;
        return DT_DNSSD_ERR_NOMEM;
      }
      // Set only after the connection is open and watched. It stays set when the connection is
      // later lost, so dt_dnssd_stop_processing tests the connection as well.
      h->flags = kDNSServiceFlagsShareConnection;
    }
  }
  *out = h;
  return 0;
}

// Reports the present state: it turns to 0 after dt_dnssd_stop_processing or after the connection
// fails.
int dt_dnssd_is_shared(const dt_dnssd *handle) {
  return handle != nullptr && handle->connection != nullptr;
}

int dt_dnssd_stop_processing(dt_dnssd *h) {
  if (h == nullptr) {
    dt_log(DT_LOG_WARNING, "%s: null handle\n", __func__);
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Without sharing there is no common connection to stop, so the queries keep their own sockets
  // until they are deleted or the handle is released.
  if (!(h->flags & kDNSServiceFlagsShareConnection)) {
    return 0;
  }
  if (h->connection == nullptr) {
    dt_log(DT_LOG_WARNING, "%s: null SD ref for handle 0x%p\n", __func__, static_cast<void *>(h));
    return 0;
  }
  const aud_error_t r = aud_event_loop_socket_update(h->loop, h->connection_fd, AUD_SOCKET_EVENT_READ,
                                                     nullptr, nullptr, AUD_SOCKET_UPDATE_EXISTING);
  if (r != AUD_SUCCESS) {
    aud_errbuf_t buf;
    dt_log(DT_LOG_ERROR, "%s(%p): Failed to delete event for socket %d: %s (%d)\n", __func__,
           static_cast<void *>(h), h->connection_fd, aud_error_message(r, buf), r);
  }
  // Changes already queued are delivered while the queries are still attached. It must come before
  // the loop below, because a callback may delete a query and change the list.
  run_pending(h);
  // Subordinates end with the connection: detach them so that no query
  // keeps a reference that is gone.
  for (Query *q : h->queries) {
    release_query_services(q);
    // The queries are not freed here; they still belong to the user, who must call
    // dt_dnssd_query_delete. The null owner keeps that call away from the handle.
    q->owner = nullptr;
  }
  h->queries.clear();
  DNSServiceRefDeallocate(h->connection);
  h->connection = nullptr;
  h->connection_fd = -1;
  return 0;
}

void dt_dnssd_release(dt_dnssd *h) {
  if (h == nullptr) {
    return;
  }
  dt_dnssd_stop_processing(h);
  // Covers the cases where dt_dnssd_stop_processing returned early: a handle that does not share,
  // or one whose connection was already gone. After a full stop the list is empty.
  for (Query *q : h->queries) {
    release_query_services(q);
    q->owner = nullptr;
  }
  h->queries.clear();
  delete h;
}

struct dt_dnssd_query_service *dt_dnssd_query_service(dt_dnssd *h, const char *name,
                                                      dt_dnssd_query_service_fn callback, void *user) {
  if (name == nullptr || name[0] == '\0' || h == nullptr) {
    dt_log(DT_LOG_ERROR, "%s: empty service name\n", __func__);
    return nullptr;
  }
  auto *q = new (std::nothrow) Query();
  if (q != nullptr) {
    try {
      q->name = name;
      // The owner is set after the list takes the query, so if memory runs out a plain delete is
      // enough.
      h->queries.push_back(q);
      q->owner = h;
    } catch (const std::bad_alloc &) {
      delete q;
      q = nullptr;
    }
  }
  if (q == nullptr) {
    dt_log(DT_LOG_ERROR, "%s(\"%s\",%p,%p): failed to allocate memory\n", __func__, name,
           reinterpret_cast<void *>(callback), user);
    return nullptr;
  }
  // Both must be in place before the services start, since replies lead to this callback.
  q->callback = callback;
  q->user = user;
  if (start_service(h, q, q->srv, kDNSServiceType_SRV) != 0 ||
      start_service(h, q, q->txt, kDNSServiceType_TXT) != 0) {
    q->callback = nullptr;
    // If SRV started and TXT did not, this also releases the SRV service and takes the query off
    // the handle's list.
    delete_query(q);
    return nullptr;
  }
  return q;
}

void dt_dnssd_query_delete(struct dt_dnssd_query_service *q) {
  if (q == nullptr) {
    return;
  }
  if (q->flags & DT_DNSSD_QUERY_IN_CALLBACK) {
    // No further user call can happen once this is cleared. The query and its results stay
    // readable until the callback returns, then query_notify frees them.
    q->callback = nullptr;
    q->user = nullptr;
    q->flags |= DT_DNSSD_QUERY_DELETE_PENDING;
    return;
  }
  delete_query(q);
}

const char *dt_dnssd_query_name(const struct dt_dnssd_query_service *q) {
  return q != nullptr ? q->name.c_str() : nullptr;
}

// The list is part of the query: it changes as replies arrive and must not be used after the query
// is deleted.
const dt_dnssd_rdata_list *dt_dnssd_query_results_srv(const struct dt_dnssd_query_service *q) {
  return q != nullptr ? &q->srv_list : nullptr;
}

const dt_dnssd_rdata_list *dt_dnssd_query_results_txt(const struct dt_dnssd_query_service *q) {
  return q != nullptr ? &q->txt_list : nullptr;
}

DNSServiceErrorType dt_dns_sd_process_result(dt_dnssd *, DNSServiceRef ref) {
  // The library waits if nothing has arrived, so call this only when the socket is readable. The
  // reply callbacks run inside this call.
  return DNSServiceProcessResult(ref);
}

}  // extern "C"
