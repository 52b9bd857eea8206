// Inside of the domain handler, shared by its state machine, its channel
// dialects and its domain lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "daved_domain_handler.h"
#include "daved_runtime.h"

struct aud_env;
struct aud_timer_event;
struct dapi_auth;
struct tls_tcp_client;
struct ddm_client_url_discovery;
typedef struct json_t json_t;

// Internal states.
enum ddh_internal_state : unsigned {
  DDH_INTERNAL_NO_DDM = 0,
  DDH_INTERNAL_DISCOVERING = 1,
  DDH_INTERNAL_DDM_KNOWN = 2,
  DDH_INTERNAL_IDENTIFYING = 3,
  DDH_INTERNAL_IDENTIFIED = 4,
  DDH_INTERNAL_LOGGING_IN = 5,
  DDH_INTERNAL_CHANNEL_CONNECTING = 8,
  DDH_INTERNAL_HELLO_SENT = 9,
  DDH_INTERNAL_CREDENTIALS_SENT = 10,
  DDH_INTERNAL_LIST_PAGING = 11,
  DDH_INTERNAL_CONNECTED = 12
};

// Channel frame types.
enum ddh_frame_type : unsigned {
  DDH_FRAME_V1_TOKEN = 1,
  DDH_FRAME_DDP = 2,
  DDH_FRAME_V1_DOMAIN_LIST = 3,
  DDH_FRAME_V1_OPENING = 5,
  DDH_FRAME_KEEPALIVE = 6,
  DDH_FRAME_JSON = 7
};

// Sync words of the Domain Manager channel.
constexpr uint32_t DDH_RECEIVE_SYNC = 0xB91A3725u;
constexpr uint32_t DDH_SEND_SYNC = 0xB91A3726u;

struct ddh_changes {
  daved_domain_handler *handler;
  uint32_t flags;
  aud_error_t error;
};

struct ddh_page_range {
  uint16_t first;
  uint16_t last;
};

struct ddh_uuid_hash {
  size_t operator()(const daved_domain_uuid &uuid) const noexcept;
};
struct ddh_uuid_equal {
  bool operator()(const daved_domain_uuid &a, const daved_domain_uuid &b) const noexcept;
};

// Positions in the list of available domains by UUID (the first entry of
// each) and by domain id, so that a version-1 page and a look-up cost in
// proportion to the page, not to the list. Kept by the list operations of
// ddh_domains.cpp, the only code that changes the list.
struct ddh_available_index {
  std::unordered_map<daved_domain_uuid, size_t, ddh_uuid_hash, ddh_uuid_equal> by_uuid;
  std::multimap<uint16_t, size_t> by_id;
};

struct daved_domain_handler {
  aud_env *env = nullptr;
  dapi *owner = nullptr;
  int connect_requested = 0;
  unsigned state = DDH_INTERNAL_NO_DDM;
  daved_sockets sockets{};
  daved_domain_info_extended current{};
  std::vector<daved_domain_info_extended> available;
  ddh_available_index available_index;
  std::vector<daved_domain_info_extended> received;
  int include_adhoc = 1;
  int default_to_adhoc = 1;
  ddm_client_url_discovery *discovery = nullptr;
  dapi_auth *auth = nullptr;
  tls_tcp_client *tls = nullptr;
  std::vector<char> saved_username;
  std::vector<char> saved_password;
  uint16_t service_protocol_version = 0;
  int32_t keepalive_interval = DDH_DEFAULT_KEEPALIVE_INTERVAL_S;
  aud_timer_event *keepalive_timer = nullptr;
  aud_timer_event *channel_open_timer = nullptr;
  ddh_changes_fn event_fn = nullptr;
  void *context = nullptr;
  ddh_callbacks callbacks{};
  int suppress = 0;
  ddh_changes pending{};
  // Set while the handler itself closes the channel, so that the channel's
  // own report of the closing is not taken for a loss.
  int closing_channel = 0;
};

// State machine (daved_domain_handler_standalone.cpp).
void ddh_to_internal_state(daved_domain_handler *h, unsigned state);
void ddh_set_error(daved_domain_handler *h, aud_error_t error);
void ddh_notify(daved_domain_handler *h);
void ddh_call_active_domain_changed(daved_domain_handler *h);
unsigned ddh_public_state(const daved_domain_handler *h);

// Channel dialects (ddh_channel.cpp).
void ddh_channel_opened(daved_domain_handler *h);
void handle_tls_tcp_client_message(tls_tcp_client *client, unsigned type, const uint8_t *payload,
                                   uint32_t length, void *user);
void send_json_message(tls_tcp_client *client, json_t *message);

// Domain lists (ddh_domains.cpp).
void ddh_reset_received_list(daved_domain_handler *h);
// Makes `list` the available list as it stands (no change flag).
void ddh_assign_available(daved_domain_handler *h, std::vector<daved_domain_info_extended> list);
void set_available_domains(daved_domain_handler *h, const ddh_page_range *range);
void ddh_refresh_current_domain(daved_domain_handler *h);
// Builds a record from one JSON domain item; false (with the item's message
// printed) when the item is not valid.
bool ddh_domain_from_json(json_t *item, daved_domain_info_extended *out);
// The domain policy from a policy-flags word.
uint32_t ddh_domain_policy_from_flags(uint32_t flags);
const daved_domain_info_extended *ddh_find_available(const daved_domain_handler *h,
                                                     const daved_domain_uuid *uuid);
