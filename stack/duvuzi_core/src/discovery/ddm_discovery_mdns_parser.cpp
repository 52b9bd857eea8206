#include "ddm_discovery_mdns_parser.h"

#include <cstring>

extern "C" {

aud_error_t ddm_discovery_mdns_parse_query_results(struct dt_dnssd_query_service *query,
                                                   unsigned result_flags, ddm_discovery_mdns_result *out) {
  if ((result_flags & DT_DNSSD_QUERY_SRV_ADDED) == 0) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (out == nullptr || query == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const dt_dnssd_rdata_list *list = dt_dnssd_query_results_srv(query);
  if (list == nullptr || dt_dnssd_rdata_list_count(list) <= 0) {
    return AUD_ERR_NODATA;
  }
  const dt_dnssd_rdata *record = nullptr;
  // The list may have empty slots; the first record present is the first result.
  for (int i = 0; record == nullptr && i < dt_dnssd_rdata_list_slots(list); ++i) {
    record = dt_dnssd_rdata_list_get(list, i);
  }
  if (record == nullptr) {
    return AUD_ERR_NODATA;
  }
  char host[DDM_DISCOVERY_MDNS_HOST_SIZE];
  int len = dt_dnssd_srv_host(record, host, sizeof host);
  if (len < 0) {
    return AUD_ERR_INVALIDDATA;
  }
  // The wire form ends in the root's dot; host names are used without it.
  if (len > 0 && host[len - 1] == '.') {
    host[--len] = '\0';
  }
  if (len == 0) {
    return AUD_ERR_NODATA;
  }
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->host, host, static_cast<size_t>(len) + 1);
  out->port = dt_dnssd_srv_port(record);
  return AUD_SUCCESS;
}
}
