// Domain records, the list of available domains and the current domain.
#include <jansson.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "aud_string.h"
#include "daved_domain_info.h"
#include "ddh_internal.h"
#include "dt_text_util.h"

namespace {

// Turns received domain records into the list in h->available and keeps the current domain in line
// with it. Records collect in h->received, set_available_domains replaces the list or merges a
// page into it, and ddh_refresh_current_domain must follow to update or replace h->current. The
// two maps in h->available_index store positions in the list, not records, so code that moves or
// removes entries has to rebuild them. Changes are noted in h->pending.flags.
constexpr const char *k_item_fn = "handle_tls_tcp_client_message";
constexpr size_t k_max_cap_bytes = 4;

bool uuid_equal(const daved_domain_uuid &a, const daved_domain_uuid &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Exactly 2 x bytes hexadecimal digits.
bool decode_caps(const char *hex, size_t bytes, uint8_t *out) {
  if (std::strlen(hex) != 2 * bytes) {
    return false;
  }
  // The digits are checked first, so the converter is never given other characters.
  for (size_t i = 0; i < 2 * bytes; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) {
      return false;
    }
  }
  // The whole buffer is cleared, not just the decoded part, so bytes past the count read as 0. A
  // count of 0 with an empty string is valid and skips the conversion.
  std::memset(out, 0, k_max_cap_bytes);
  return bytes == 0 || dt_hex_to_bytes(hex, out, bytes) == bytes;
}

void copy_text(char *dst, size_t size, const char *src) {
  aud_strlcpy(dst, src != nullptr ? src : "", size);
}

// Several entries may share an id, and by_id keeps a pair for each of them, while by_uuid leads to
// a single position.
void index_entry(ddh_available_index &index, const daved_domain_info_extended &d, size_t pos) {
  index.by_uuid.emplace(d.info.uuid, pos);  // the first entry of a UUID stays the one found
  index.by_id.emplace(d.info.id, pos);
}

// Walking from the front makes by_uuid point to the lowest position when a UUID occurs twice.
void reindex(daved_domain_handler *h) {
  auto &index = h->available_index;
  index.by_uuid.clear();
  index.by_id.clear();
  for (size_t pos = 0; pos < h->available.size(); ++pos) {
    index_entry(index, h->available[pos], pos);
  }
}

// Removes only the pair for this position, since other entries may have the same id. It returns
// straight after the erase because that iterator is no longer valid.
void unindex_id(ddh_available_index &index, uint16_t id, size_t pos) {
  auto [first, last] = index.by_id.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second == pos) {
      index.by_id.erase(it);
      return;
    }
  }
}

// The ad-hoc domain belongs to every list, whatever page names its id or
// its UUID.
bool kept_adhoc(const daved_domain_handler *h, const daved_domain_info_extended &d) {
  return h->include_adhoc && d.info.id == DAVED_DOMAIN_ID_ADHOC && daved_domain_uuid_is_adhoc(&d.info.uuid);
}

// Puts a received domain in the place of the entry at `pos`.
bool replace_entry(daved_domain_handler *h, size_t pos, const daved_domain_info_extended &r) {
  daved_domain_info_extended &d = h->available[pos];
  // An identical record counts as no change, so a page that repeats known domains raises no
  // list-change flag.
  if (daved_domain_info_equals(&d, &r)) {
    return false;
  }
  auto &index = h->available_index;
  // The maps are updated before the record is overwritten, because the old id and UUID are needed
  // to find the old keys.
  if (d.info.id != r.info.id) {
    unindex_id(index, d.info.id, pos);
    index.by_id.emplace(r.info.id, pos);
  }
  if (!uuid_equal(d.info.uuid, r.info.uuid)) {
    // The UUID key may belong to another entry with the same UUID. It is erased only when it
    // points here, or that entry could no longer be found.
    if (auto it = index.by_uuid.find(d.info.uuid); it != index.by_uuid.end() && it->second == pos) {
      index.by_uuid.erase(it);
    }
    index.by_uuid.emplace(r.info.uuid, pos);
  }
  d = r;
  return true;
}

// A version-1 page: its domains replace the listed entries of the same UUID
// (or, failing that, an entry of the same id inside the page's range) or are
// appended; entries inside the range that the page does not confirm go.
// Costs in proportion to the page and the entries in its range; only a
// removal rebuilds the list.
bool apply_page(daved_domain_handler *h, const ddh_page_range &range) {
  auto &index = h->available_index;
  const auto in_range = [&](uint16_t id) { return id >= range.first && id <= range.last; };
  // Holds positions rather than ids. They stay valid during the first loop, which only overwrites
  // in place or appends.
  std::unordered_set<size_t> confirmed;
  bool changed = false;
  for (const auto &r : h->received) {
    // A position equal to the list size means that no entry has been found yet, and the record
    // will be appended.
    size_t pos = h->available.size();
    if (auto it = index.by_uuid.find(r.info.uuid); it != index.by_uuid.end()) {
      pos = it->second;
      if (kept_adhoc(h, h->available[pos])) {
        continue;
      }
    } else if (in_range(r.info.id)) {
      auto [first, last] = index.by_id.equal_range(r.info.id);
      for (auto it = first; it != last; ++it) {
        // Entries already confirmed are passed over, so two new domains with one id do not
        // overwrite each other. If the list has one entry with id 5 and the page brings two new
        // UUIDs with id 5, the first takes its place and the second is appended.
        if (confirmed.count(it->second) == 0 && !kept_adhoc(h, h->available[it->second]) &&
            (pos == h->available.size() || it->second < pos)) {
          pos = it->second;  // the first such entry in the list
        }
      }
    }
    if (pos == h->available.size()) {
      h->available.push_back(r);
      index_entry(index, r, pos);
      changed = true;
    } else if (replace_entry(h, pos, r)) {
      changed = true;
    }
    confirmed.insert(pos);
  }
  std::unordered_set<size_t> gone;
  // by_id is ordered, so only ids inside the range are visited. Positions are collected first
  // because removal shifts them. With ids 5, 12 and 30 listed and a page for 10 to 20 that lacks
  // 12, position 1 goes and 30 moves from position 2 to 1.
  for (auto it = index.by_id.lower_bound(range.first); it != index.by_id.end() && it->first <= range.last;
       ++it) {
    if (confirmed.count(it->second) == 0 && !kept_adhoc(h, h->available[it->second])) {
      gone.insert(it->second);
    }
  }
  if (!gone.empty()) {
    size_t kept = 0;
    for (size_t pos = 0; pos < h->available.size(); ++pos) {
      if (gone.count(pos) == 0) {
        // Survivors move forward in order. kept never passes pos, so no entry is overwritten
        // before it has been read.
        h->available[kept++] = h->available[pos];
      }
    }
    h->available.resize(kept);
    reindex(h);
    changed = true;
  }
  return changed;
}

}  // namespace

size_t ddh_uuid_hash::operator()(const daved_domain_uuid &uuid) const noexcept {
  // FNV-1a over the 16 bytes.
  uint64_t hash = 0xcbf29ce484222325u;
  for (const uint8_t b : uuid.data) {
    hash = (hash ^ b) * 0x100000001b3u;
  }
  return static_cast<size_t>(hash);
}

// Compares the same bytes that the hash reads, so equal UUIDs have equal hashes, as an unordered
// map requires.
bool ddh_uuid_equal::operator()(const daved_domain_uuid &a, const daved_domain_uuid &b) const noexcept {
  return uuid_equal(a, b);
}

extern "C" {

const daved_domain_info DAVED_DOMAIN_INFO_INTERNAL_NONE = {};

// Clearing the record first leaves its texts empty and its policy id 0. The UUID of all 0xFF bytes
// is the pattern daved_domain_uuid_is_adhoc tests for.
void daved_domain_info_extended_init_adhoc(daved_domain_info_extended *domain) {
  if (domain == nullptr) {
    return;
  }
  std::memset(domain, 0, sizeof *domain);
  std::memset(&domain->info.uuid, 0xFF, sizeof domain->info.uuid);
  domain->info.id = DAVED_DOMAIN_ID_ADHOC;
  domain->domain_policy = DAVED_DOMAIN_ADHOC_POLICY;
  domain->access_permissions = DAVED_DOMAIN_ADHOC_ACCESS;
}

int daved_domain_uuid_is_adhoc(const daved_domain_uuid *uuid) {
  if (uuid == nullptr) {
    return 0;
  }
  const auto *b = reinterpret_cast<const uint8_t *>(uuid);
  for (size_t i = 0; i < sizeof *uuid; ++i) {
    if (b[i] != 0xFF) {
      return 0;
    }
  }
  return 1;
}

// A null pointer counts as no domain here, whereas daved_domain_uuid_is_adhoc answers 0 for it.
int daved_domain_uuid_is_none(const daved_domain_uuid *uuid) {
  if (uuid == nullptr) {
    return 1;
  }
  const auto *b = reinterpret_cast<const uint8_t *>(uuid);
  for (size_t i = 0; i < sizeof *uuid; ++i) {
    if (b[i] != 0) {
      return 0;
    }
  }
  return 1;
}

// The id is tested before the permission bits. No domain grants nothing, and the ad-hoc domain
// grants every kind except the highest, whatever its stored bits say. Other domains read bit kind
// + 1, and kinds above the highest are allowed, which also keeps the shift within the known bits.
int daved_domain_info_extended_has_write_permission(const daved_domain_info_extended *domain, unsigned kind) {
  if (domain == nullptr || domain->info.id == DAVED_DOMAIN_ID_NONE) {
    return 0;
  }
  if (domain->info.id == DAVED_DOMAIN_ID_ADHOC) {
    return kind != DAVED_DOMAIN_PERMISSION_KIND_MAX;
  }
  if (kind <= DAVED_DOMAIN_PERMISSION_KIND_MAX) {
    return (domain->access_permissions & (1u << (kind + 1))) != 0;
  }
  return 1;
}

// Compares field by field instead of the raw memory, so bytes after a text's NUL or padding
// between fields cannot make equal records differ. Two null pointers are equal.
int daved_domain_info_equals(const daved_domain_info_extended *a, const daved_domain_info_extended *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return uuid_equal(a->info.uuid, b->info.uuid) && std::strcmp(a->info.name, b->info.name) == 0 &&
         std::strcmp(a->info.role_name, b->info.role_name) == 0 && a->info.id == b->info.id &&
         a->info.access_policy_id == b->info.access_policy_id &&
         std::strcmp(a->info.ptp_v1_subdomain_name, b->info.ptp_v1_subdomain_name) == 0 &&
         a->access_permissions == b->access_permissions && a->domain_policy == b->domain_policy;
}

}  // extern "C"

uint32_t ddh_domain_policy_from_flags(uint32_t f) {
  // Bits 1 and 2 of the wire flags are the other way round from the domain policy.
  return (f & 0x1u) | ((f & 0x4u) >> 1) | ((f & 0x2u) << 1) | (f & 0x8u);
}

// The result points into h->available, so it must not be used after the list has changed. Null
// means the UUID is not listed.
const daved_domain_info_extended *ddh_find_available(const daved_domain_handler *h,
                                                     const daved_domain_uuid *uuid) {
  auto it = h->available_index.by_uuid.find(*uuid);
  return it != h->available_index.by_uuid.end() ? &h->available[it->second] : nullptr;
}

void ddh_assign_available(daved_domain_handler *h, std::vector<daved_domain_info_extended> list) {
  h->available = std::move(list);
  reindex(h);
}

// The ad-hoc domain goes in first, so it leads a full list whatever the service sends.
void ddh_reset_received_list(daved_domain_handler *h) {
  h->received.clear();
  if (h->include_adhoc) {
    daved_domain_info_extended adhoc;
    daved_domain_info_extended_init_adhoc(&adhoc);
    h->received.push_back(adhoc);
  }
}

void set_available_domains(daved_domain_handler *h, const ddh_page_range *range) {
  bool changed = false;
  // With nothing listed there is nothing to merge, so a first page is stored whole.
  if (range == nullptr || h->available.empty()) {
    // The comparison follows the order of the list: the same domains in a different order count as
    // a change.
    bool same = h->received.size() == h->available.size();
    for (size_t i = 0; same && i < h->received.size(); ++i) {
      same = daved_domain_info_equals(&h->received[i], &h->available[i]) != 0;
    }
    if (!same) {
      ddh_assign_available(h, h->received);
      changed = true;
    }
  } else {
    changed = apply_page(h, *range);
  }
  if (changed) {
    h->pending.flags |= DDH_CHANGE_DOMAIN_LIST;
  }
}

void ddh_refresh_current_domain(daved_domain_handler *h) {
  const daved_domain_info_extended *found = ddh_find_available(h, &h->current.info.uuid);
  if (found != nullptr) {
    // The difference is worked out before the fields are copied, since afterwards they would
    // always match.
    bool differs = found->info.access_policy_id != h->current.info.access_policy_id ||
                   found->domain_policy != h->current.domain_policy ||
                   found->access_permissions != h->current.access_permissions;
    h->current.info.access_policy_id = found->info.access_policy_id;
    h->current.domain_policy = found->domain_policy;
    h->current.access_permissions = found->access_permissions;
    if (differs) {
      ddh_call_active_domain_changed(h);
    }
    return;
  }
  // The current UUID is no longer listed. The replacement is the listed entry with the ad-hoc or
  // the none id, or a zeroed record if there is no such entry.
  const uint16_t fallback_id = h->include_adhoc ? DAVED_DOMAIN_ID_ADHOC : DAVED_DOMAIN_ID_NONE;
  daved_domain_info_extended fallback{};
  auto [first, last] = h->available_index.by_id.equal_range(fallback_id);
  if (first != last) {
    size_t pos = first->second;
    // Pairs with the same id need not be in list order, because replace_entry can add a low
    // position late. The minimum picks the entry that comes first in the list.
    for (auto it = first; it != last; ++it) {
      pos = std::min(pos, it->second);
    }
    fallback = h->available[pos];
  }
  // Both comparisons are made before h->current is overwritten. If it is already zeroed and no
  // fallback is listed, nothing differs, so repeated refreshes report nothing.
  bool uuid_differs = !uuid_equal(fallback.info.uuid, h->current.info.uuid);
  bool policy_id_differs = fallback.info.access_policy_id != h->current.info.access_policy_id;
  if (uuid_differs) {
    h->current = fallback;
    h->pending.flags |= DDH_CHANGE_CURRENT_DOMAIN;
  }
  if (uuid_differs || policy_id_differs) {
    ddh_call_active_domain_changed(h);
  }
}

// On false the record may be partly filled and must be thrown away. Jansson's type checks accept
// null, so a missing member fails like one of the wrong type.
bool ddh_domain_from_json(json_t *item, daved_domain_info_extended *out) {
  std::memset(out, 0, sizeof *out);
  json_t *id16 = json_object_get(item, "id16");
  if (!json_is_integer(id16)) {
    std::fprintf(stderr, "%s: Domain id16 was not an integer.\n", k_item_fn);
    return false;
  }
  out->info.id = static_cast<uint16_t>(json_integer_value(id16));

  json_t *uuid = json_object_get(item, "uuid");
  if (!json_is_string(uuid) || json_string_length(uuid) != 32 ||
      daved_domain_uuid_from_hex(json_string_value(uuid), &out->info.uuid) != AUD_SUCCESS) {
    std::fprintf(stderr, "%s: Domain uuid was not hexadecimal.\n", k_item_fn);
    return false;
  }
  json_t *name = json_object_get(item, "name");
  if (!json_is_string(name) || json_string_length(name) > DAVED_DOMAIN_NAME_SIZE - 1 ||
      std::strlen(json_string_value(name)) != json_string_length(name)) {
    std::fprintf(stderr, "%s: Domain name was not valid.\n", k_item_fn);
    return false;
  }
  copy_text(out->info.name, sizeof out->info.name, json_string_value(name));

  json_t *ptp = json_object_get(item, "ptpV1SubdomainName");
  if (!json_is_string(ptp) || json_string_length(ptp) > DAVED_DOMAIN_PTP_V1_SUBDOMAIN_NAME_SIZE - 1 ||
      std::strlen(json_string_value(ptp)) != json_string_length(ptp)) {
    std::fprintf(stderr, "%s: Domain Ptp V1 Subdomain Name was not valid.\n", k_item_fn);
    return false;
  }
  copy_text(out->info.ptp_v1_subdomain_name, sizeof out->info.ptp_v1_subdomain_name, json_string_value(ptp));

  json_t *role = json_object_get(item, "roleName");
  // The role is optional: if it is absent, the cleared record leaves it empty. Policy flags and
  // access policy likewise fall back to 0.
  if (json_is_string(role)) {
    copy_text(out->info.role_name, sizeof out->info.role_name, json_string_value(role));
  }
  json_t *policy_flags = json_object_get(item, "policyFlags");
  uint32_t flags =
      json_is_integer(policy_flags) ? static_cast<uint32_t>(json_integer_value(policy_flags)) : 0;
  json_t *access_policy = json_object_get(item, "accessPolicy");
  out->info.access_policy_id =
      json_is_integer(access_policy) ? static_cast<uint32_t>(json_integer_value(access_policy)) : 0;

  json_t *mask = json_object_get(item, "capabilityMask");
  if (!json_is_object(mask)) {
    std::fprintf(stderr, "%s: Domain capability mask was not valid.\n", k_item_fn);
    return false;
  }
  json_t *cap_count = json_object_get(mask, "capCount");
  json_t *caps = json_object_get(mask, "caps");
  json_t *valid_caps = json_object_get(mask, "validCaps");
  if (!json_is_integer(cap_count) || !json_is_string(caps) || !json_is_string(valid_caps)) {
    std::fprintf(stderr, "%s: Domain capability mask subprops were not valid.\n", k_item_fn);
    return false;
  }
  // A mask holds at most four bytes; a larger count cannot be decoded.
  json_int_t count = json_integer_value(cap_count);
  uint8_t set_bytes[k_max_cap_bytes];
  uint8_t valid_bytes[k_max_cap_bytes];
  // The range is tested before the cast to size_t, where a negative count would turn into a huge
  // one.
  if (count < 0 || count > static_cast<json_int_t>(k_max_cap_bytes) ||
      !decode_caps(json_string_value(caps), static_cast<size_t>(count), set_bytes)) {
    std::fprintf(stderr, "%s: Domain capability mask caps could not be parsed.\n", k_item_fn);
    return false;
  }
  if (!decode_caps(json_string_value(valid_caps), static_cast<size_t>(count), valid_bytes)) {
    std::fprintf(stderr, "%s: Domain capability mask valid caps could not be parsed.\n", k_item_fn);
    return false;
  }

  out->domain_policy = ddh_domain_policy_from_flags(flags);
  uint32_t access = out->info.access_policy_id == 3 ? 0xFFFFFFFFu : 0;
  access |= 1u;
  for (unsigned k = 0; k <= DAVED_DOMAIN_PERMISSION_KIND_MAX; ++k) {
    // Kinds beyond the supplied bytes keep their starting value. A count of 0 therefore leaves all
    // bits set under policy 3, and only bit 0 under other ids.
    if (k / 8 >= static_cast<unsigned>(count)) {
      break;
    }
    // Kind k is bit k % 8 of byte k / 8, so kind 9 is bit 1 of byte 1. Suppose policy 0, caps "05"
    // and validCaps "07": kinds 0 and 2 are granted and kind 1 is refused, which gives 1 | 2 | 8 =
    // 0xB.
    if (valid_bytes[k / 8] & (1u << (k % 8))) {
      if (set_bytes[k / 8] & (1u << (k % 8))) {
        access |= 1u << (k + 1);
      } else {
        access &= ~(1u << (k + 1));
      }
    }
  }
  out->access_permissions = access;
  return true;
}
