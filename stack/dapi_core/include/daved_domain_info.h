/*
 * Domain records of the Domain Manager client.
 *
 * A daved_domain_info names one domain of a managed Daved network: its UUID,
 * access policy id, 16-bit id, name, PTP version-1 subdomain name and role
 * name. The all-zero record means "no domain"; the ad-hoc domain (unmanaged
 * network) has the all-ones UUID and id 0xFFFF. The extended record adds the
 * domain policy flags and the access permission bits that the domain handler
 * keeps for each available domain.
 */
#ifndef DAVED_DOMAIN_INFO_H
#define DAVED_DOMAIN_INFO_H

#include <stdint.h>

#include "daved_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DAVED_DOMAIN_NAME_SIZE 128
#define DAVED_DOMAIN_PTP_V1_SUBDOMAIN_NAME_SIZE 16
#define DAVED_DOMAIN_ROLE_NAME_SIZE 128

/* 16-bit domain ids: 0 none, 0xFFFF the ad-hoc domain. */
#define DAVED_DOMAIN_ID_NONE 0x0000u
#define DAVED_DOMAIN_ID_ADHOC 0xFFFFu

/* Domain policy flags. */
#define DAVED_DOMAIN_POLICY_ADHOC_BROWSING 0x1u
#define DAVED_DOMAIN_POLICY_DDM_BROWSING 0x2u
#define DAVED_DOMAIN_POLICY_SAP 0x4u
#define DAVED_DOMAIN_POLICY_DDM_SDP 0x8u

/* Policy and access bits of the ad-hoc domain. */
#define DAVED_DOMAIN_ADHOC_POLICY 5u
#define DAVED_DOMAIN_ADHOC_ACCESS 0xFFFFFFFFu

/* Highest write-permission kind; kind k is access bit k + 1. */
#define DAVED_DOMAIN_PERMISSION_KIND_MAX 28

typedef struct daved_domain_info {
  daved_domain_uuid uuid;
  uint32_t access_policy_id;
  uint16_t id;
  char name[DAVED_DOMAIN_NAME_SIZE];
  char ptp_v1_subdomain_name[DAVED_DOMAIN_PTP_V1_SUBDOMAIN_NAME_SIZE];
  char role_name[DAVED_DOMAIN_ROLE_NAME_SIZE];
} daved_domain_info;

typedef struct daved_domain_info_extended {
  daved_domain_info info;
  uint32_t domain_policy;
  uint32_t access_permissions;
} daved_domain_info_extended;

/* The all-zero record, returned where no domain matches. */
extern const daved_domain_info DAVED_DOMAIN_INFO_INTERNAL_NONE;

/* The ad-hoc domain: all-ones UUID, id 0xFFFF, policy 5, every access bit. */
void daved_domain_info_extended_init_adhoc(daved_domain_info_extended *domain);

/* 1 for the all-ones UUID of the ad-hoc domain. */
int daved_domain_uuid_is_adhoc(const daved_domain_uuid *uuid);

/* 1 for the all-zero UUID (no domain). */
int daved_domain_uuid_is_none(const daved_domain_uuid *uuid);

/*
 * Write permission of a kind in a domain: 0 for domain id 0; in the ad-hoc
 * domain 1 for every kind but 28; for kinds 0 to 28 access bit k + 1; 1 for
 * any other kind.
 */
int daved_domain_info_extended_has_write_permission(const daved_domain_info_extended *domain, unsigned kind);

/* 1 when every field of both records is equal, else 0. */
int daved_domain_info_equals(const daved_domain_info_extended *a, const daved_domain_info_extended *b);

#ifdef __cplusplus
}
#endif

#endif /* DAVED_DOMAIN_INFO_H */
