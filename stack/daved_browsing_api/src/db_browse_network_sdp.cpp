// Session descriptions in the browse result tree.
#include "db_browse_network_internal.h"

using namespace db_tree;

namespace {

// Two descriptions can stand for the same source just when the network index and the origin
// address both agree. Name, session id and version are left to the callers to compare.
bool sdp_same_origin(const db_browse_sdp_descriptor *held, uint32_t net, const sdp_descriptor *d) {
  const sdp_descriptor *h = sdp_parsed_buffer__get(held->sdp);
  return held->network == net && h->origin_address == d->origin_address;
}

// Later entries move down by one, so a caller looping over the array must stop after this call.
// The descriptor is freed after the report, which still reads it.
void remove_sdp_at(db_browse_network *network, uint32_t at, int *changed) {
  db_browse_sdp_descriptor *sdp = network->sdps[at];
  erase_at(network->sdps, network->num_sdps, at);
  report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, sdp, DB_NODE_CHANGE_REMOVED);
  free_sdp(sdp);
  set_changed(changed);
}

}  // namespace

extern "C" {

// On success the tree keeps the sdp pointer itself, not a copy, so the caller must not delete it.
// On every error return it was not stored and still belongs to the caller.
aud_error_t db_browse_network_add_sdp_on_network(db_browse_network *network, uint32_t net, const char *name,
                                                 sdp_parsed_buffer *sdp, int *changed) {
  const sdp_descriptor *d = sdp_parsed_buffer__get(sdp);
  if (network == nullptr || name == nullptr || d == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  int32_t replace = -1;
  // The first pass looks for the same name and origin, whatever the session id. Here an equal
  // version counts as known: against a held version 5, an incoming 5 ends with AUD_ERR_DONE and a
  // 6 replaces it.
  for (uint32_t i = 0; i < network->num_sdps && replace < 0; ++i) {
    const db_browse_sdp_descriptor *held = network->sdps[i];
    if (sdp_same_origin(held, net, d) && std::strcmp(held->name, name) == 0) {
      // A newer description of the same name and origin (a Domain Manager's
      // update) takes the old one's place; anything else is already known.
      if (d->session_version <= sdp_parsed_buffer__get(held->sdp)->session_version) {
        return AUD_ERR_DONE;
      }
      replace = static_cast<int32_t>(i);
    }
  }
  // The second pass runs if the first found nothing, and matches the session id instead of the
  // name. An equal version does replace here, because the same session has arrived under a
  // different name: against a held 5, a 5 is taken and a 4 is refused.
  for (uint32_t i = 0; i < network->num_sdps && replace < 0; ++i) {
    const db_browse_sdp_descriptor *held = network->sdps[i];
    const sdp_descriptor *h = sdp_parsed_buffer__get(held->sdp);
    if (sdp_same_origin(held, net, d) && h->session_id == d->session_id) {
      if (h->session_version > d->session_version) {
        return AUD_ERR_DONE;
      }
      replace = static_cast<int32_t>(i);
    }
  }
  // Only an addition needs room; a replacement reuses its slot and leaves the count alone.
  if (replace < 0 && !make_room(network->sdps, network->num_sdps, network->max_sdps, kInitialSdps)) {
    return AUD_ERR_NOMEMORY;
  }
  // Counts the terminating zero, so "abc" gives 4, and name_size stores that value too.
  const size_t name_size = std::strlen(name) + 1;
  auto *descriptor = alloc_ok() ? new (std::nothrow) db_browse_sdp_descriptor{} : nullptr;
  char *name_copy = descriptor != nullptr && alloc_ok() ? new (std::nothrow) char[name_size] : nullptr;
  // Covers both failures, since deleting a null descriptor does nothing. No entry has been touched
  // yet, so the tree still holds what it held.
  if (name_copy == nullptr) {
    delete descriptor;
    return AUD_ERR_NOMEMORY;
  }
  std::memcpy(name_copy, name, name_size);
  descriptor->network = net;
  descriptor->name = name_copy;
  descriptor->name_size = static_cast<uint32_t>(name_size);
  descriptor->sdp = sdp;
  if (replace >= 0) {
    db_browse_sdp_descriptor *old = network->sdps[replace];
    network->sdps[replace] = descriptor;
    // The comparison needs both descriptions, so it must come before the old one is freed. If they
    // are equal, no node report is made, but changed is still set below.
    const bool differs = sdp_parsed_buffer__compare(old->sdp, sdp) != 0;
    free_sdp(old);
    if (differs) {
      report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, descriptor, DB_NODE_CHANGE_MODIFIED);
    }
  } else {
    network->sdps[network->num_sdps++] = descriptor;
    report(network, DB_NODE_TYPE_SDP_DESCRIPTOR, descriptor, DB_NODE_CHANGE_ADDED);
  }
  set_changed(changed);
  return AUD_SUCCESS;
}

// Tries up to three matches, from the strictest to the loosest, and removes at most one
// description. Name and key may each be null, but not both.
aud_error_t db_browse_network_remove_sdp_on_network(db_browse_network *network, uint32_t net,
                                                    const char *name, const db_browse_sdp_session_key *key,
                                                    int *changed) {
  if (network == nullptr || (name == nullptr && key == nullptr)) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Name plus origin identifies the entry even if its session id differs from the key's. No
  // version is checked on this path.
  if (name != nullptr && key != nullptr) {
    for (uint32_t i = 0; i < network->num_sdps; ++i) {
      const db_browse_sdp_descriptor *held = network->sdps[i];
      if (held->network == net && std::strcmp(held->name, name) == 0 &&
          sdp_parsed_buffer__get(held->sdp)->origin_address == key->origin_address) {
        remove_sdp_at(network, i, changed);
        return AUD_SUCCESS;
      }
    }
  }
  if (key != nullptr) {
    for (uint32_t i = 0; i < network->num_sdps; ++i) {
      const db_browse_sdp_descriptor *held = network->sdps[i];
      const sdp_descriptor *h = sdp_parsed_buffer__get(held->sdp);
      if (held->network == net && h->session_id == key->session_id &&
          h->origin_address == key->origin_address) {
        // A withdrawal older than the held description is ignored: with version 7 held, a key with
        // 6 reports no match, while 7 or 8 removes it.
        if (h->session_version > key->session_version) {
          return DB_BROWSE_ERR_NO_SDP;
        }
        remove_sdp_at(network, i, changed);
        return AUD_SUCCESS;
      }
    }
    // With a key given, the search never falls back to the name alone, which could hit a
    // description from another origin.
    return DB_BROWSE_ERR_NO_SDP;
  }
  // Reached with a name and no key: the first entry with that name on this network goes, whatever
  // its origin.
  for (uint32_t i = 0; i < network->num_sdps; ++i) {
    if (network->sdps[i]->network == net && std::strcmp(network->sdps[i]->name, name) == 0) {
      remove_sdp_at(network, i, changed);
      return AUD_SUCCESS;
    }
  }
  return DB_BROWSE_ERR_NO_SDP;
}

}  // extern "C"
