// Reading the Domain Manager's address out of a DNS-SD query's SRV results.
#pragma once

#include "aud_error.h"
#include "ddm_discovery.h"
#include "dt_dnssd.h"

extern "C" {

/*
 * result_flags must carry the SRV-added bit (else AUD_ERR_INVALIDSTATE); the
 * first SRV result gives port and host (no SRV result or an empty host:
 * AUD_ERR_NODATA; an unreadable result: AUD_ERR_INVALIDDATA).
 */
aud_error_t ddm_discovery_mdns_parse_query_results(struct dt_dnssd_query_service *query,
                                                   unsigned result_flags, ddm_discovery_mdns_result *out);
}
