// The two dialects of the Domain Manager channel: version 2 JSON messages
// (hello, handshake, domain list) and version 1 binary messages with domain
// lists carried as DDP packets, possibly in pages.
#include <jansson.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "aud_string.h"
#include "dapi_auth.h"
#include "ddh_internal.h"
#include "ddp_domain.h"
#include "ddp_packet.h"
#include "tls_tcp_client.h"

namespace {

// Runs the conversation with the Domain Manager over one TLS connection. ddh_channel_opened picks
// the dialect from service_protocol_version and starts the login; after that,
// handle_tls_tcp_client_message passes each frame on by its type. h->state decides whether a frame
// is acted on, so one that comes out of turn is dropped. Both dialects end alike: they fill
// h->received, call set_available_domains, then ddh_refresh_current_domain, and the frame handler
// calls ddh_notify last.
constexpr const char *k_message_fn = "handle_tls_tcp_client_message";
constexpr const char *k_list_fn = "dapi_domain_handler_process_domain_list";

// Lets a unique_ptr own a Jansson reference, so early returns release it. Only owned references
// belong in a json_ptr: json_object_get returns a borrowed one, which must not be released here.
struct json_deleter {
  void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

void send_hello(daved_domain_handler *h) {
  json_ptr hello(json_object());
  // json_object_set_new takes over the new value even when it fails, and it fails when given a
  // null value. One check therefore covers both allocation and insertion, and nothing leaks.
  if (!hello || json_object_set_new(hello.get(), "type", json_string("hello")) != 0 ||
      json_object_set_new(hello.get(), "protocolVersion", json_integer(2)) != 0) {
    std::fprintf(stderr, "%s: Failed to allocate json for hello message.\n",
                 "handle_tls_tcp_client_state_changed");
    return;
  }
  send_json_message(h->tls, hello.get());
}

// The token pointer comes from h->auth, so this has to run before dapi_auth__clear_login, as it
// does in handle_json.
void send_handshake(daved_domain_handler *h) {
  const char *token = nullptr;
  uint32_t token_len = 0;
  dapi_auth__get_login_token(h->auth, &token, &token_len);
  json_ptr handshake(json_object());
  if (!handshake || json_object_set_new(handshake.get(), "type", json_string("handshake")) != 0 ||
      json_object_set_new(handshake.get(), "token", json_stringn(token != nullptr ? token : "", token_len)) !=
          0) {
    std::fprintf(stderr, "%s: Failed to allocate json for handshake message.\n", k_message_fn);
    return;
  }
  send_json_message(h->tls, handshake.get());
  // The object's copy of the token is ours; it is not left behind in freed memory.
  json_t *sent_token = json_object_get(handshake.get(), "token");
  if (json_is_string(sent_token)) {
    OPENSSL_cleanse(const_cast<char *>(json_string_value(sent_token)), json_string_length(sent_token));
  }
}

// Jansson's getters accept null and return null, so a missing "error" object, a missing code or a
// code that is not a string all end as AUD_ERR_FAULT, just like an unknown code.
aud_error_t handshake_error_code(json_t *root) {
  json_t *error = json_object_get(root, "error");
  const char *code = json_string_value(json_object_get(error, "code"));
  if (code == nullptr) {
    return AUD_ERR_FAULT;
  }
  if (std::strcmp(code, "invalid-state") == 0) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (std::strcmp(code, "not-authorized") == 0) {
    return AUD_ERR_ACCES;
  }
  if (std::strcmp(code, "token-expired") == 0) {
    return AUD_ERR_NOTCONN;
  }
  return AUD_ERR_FAULT;
}

void handle_json(daved_domain_handler *h, const uint8_t *payload, size_t length) {
  // The text is sent with its terminating NUL; nothing else may follow it,
  // and the text is never read past the frame.
  if (length > 0 && payload[length - 1] == '\0') {
    --length;
  }
  json_error_t err;
  // With flags 0 the parser wants one complete object or array and reports bytes left over after
  // it as an error. The frame "{}" plus NUL has length 3 and is parsed as 2 bytes.
  json_ptr root(json_loadb(reinterpret_cast<const char *>(payload), length, 0, &err));
  if (!root) {
    std::fprintf(stderr, "%s: Error in server response : on line %d : %s\n", k_message_fn, err.line,
                 err.text);
    return;
  }
  const char *type = json_string_value(json_object_get(root.get(), "type"));
  if (type == nullptr) {
    std::fprintf(stderr, "%s: No type for json message).\n", k_message_fn);
    return;
  }
  if (std::strcmp(type, "hello_response") == 0) {
    // The state check makes a repeated hello_response harmless: the login has been cleared by
    // then, and the state has moved on.
    if (h->state == DDH_INTERNAL_HELLO_SENT) {
      send_handshake(h);
      dapi_auth__clear_login(h->auth);
      ddh_to_internal_state(h, DDH_INTERNAL_CREDENTIALS_SENT);
    }
  } else if (std::strcmp(type, "handshake_response") == 0) {
    if (h->state == DDH_INTERNAL_CREDENTIALS_SENT) {
      const char *result = json_string_value(json_object_get(root.get(), "result"));
      // Only an error is acted on. With another result the state stays at CREDENTIALS_SENT, and it
      // is the first domain_list that moves it to CONNECTED.
      if (result != nullptr && std::strcmp(result, "error") == 0) {
        ddh_set_error(h, handshake_error_code(root.get()));
        ddh_to_internal_state(h, DDH_INTERNAL_DDM_KNOWN);
      }
    }
  } else if (std::strcmp(type, "domain_list") == 0) {
    if (h->state == DDH_INTERNAL_CREDENTIALS_SENT || h->state == DDH_INTERNAL_CONNECTED) {
      ddh_to_internal_state(h, DDH_INTERNAL_CONNECTED);
      // The reset comes before the items are looked at, so a message without a domainItems array
      // still gives a valid list: just the ad-hoc domain if it is included, otherwise nothing.
      ddh_reset_received_list(h);
      json_t *items = json_object_get(root.get(), "domainItems");
      if (json_is_array(items)) {
        size_t index;
        json_t *item;
        json_array_foreach(items, index, item) {
          daved_domain_info_extended domain;
          // An item that cannot be parsed is left out and the others are kept.
          if (ddh_domain_from_json(item, &domain)) {
            h->received.push_back(domain);
          }
        }
      }
      // The null range means a full list that replaces the old one. It must be stored before the
      // refresh, which looks the current domain up in h->available.
      set_available_domains(h, nullptr);
      ddh_refresh_current_domain(h);
    }
  } else {
    std::fprintf(stderr, "%s: Unrecognised type for json message (type=%s).\n", k_message_fn, type);
  }
}

bool domain_from_v1_item(const ddp_domain_list_item &item, daved_domain_info_extended *out) {
  std::memset(out, 0, sizeof *out);
  const char *name = item.name != nullptr ? item.name : "";
  // A name needs room for its NUL, so one of DAVED_DOMAIN_NAME_SIZE characters or more makes the
  // function return false, and the caller leaves the item out.
  if (std::strlen(name) >= DAVED_DOMAIN_NAME_SIZE) {
    std::fprintf(stderr, "%s: Domain label was longer than expected and was truncated.\n", k_list_fn);
    return false;
  }
  out->info.id = item.domain_id;
  std::memcpy(&out->info.uuid, &item.uuid, sizeof out->info.uuid);
  aud_strlcpy(out->info.name, name, sizeof out->info.name);
  aud_strlcpy(out->info.ptp_v1_subdomain_name, item.ptp_v1_subdomain, sizeof out->info.ptp_v1_subdomain_name);
  aud_strlcpy(out->info.role_name, item.role_name != nullptr ? item.role_name : "",
              sizeof out->info.role_name);
  out->info.access_policy_id = item.access_policy_id;
  out->domain_policy = ddh_domain_policy_from_flags(item.flags);
  // Kind k is held in bit k + 1, and bit 0 is set for every domain. Policy id 3 starts with all
  // bits set, other ids with bit 0 alone. A valid capability then overrides its bit: under policy
  // 3, kind 2 valid but not set clears bit 3.
  uint32_t access = (out->info.access_policy_id == 3 ? 0xFFFFFFFFu : 0u) | 1u;
  for (unsigned k = 0; k <= DAVED_DOMAIN_PERMISSION_KIND_MAX; ++k) {
    const uint16_t bit = static_cast<uint16_t>(k);
    if (daved_capability_mask_isvalid(&item.capability_mask, bit)) {
      if (daved_capability_mask_isset(&item.capability_mask, bit)) {
        access |= 1u << (k + 1);
      } else {
        access &= ~(1u << (k + 1));
      }
    } else if (k == DAVED_DOMAIN_PERMISSION_KIND_MAX) {
      access &= ~(1u << (k + 1));
    }
  }
  out->access_permissions = access;
  return true;
}

void handle_v1_domain_list(daved_domain_handler *h, const uint8_t *payload, size_t length) {
  ddp_packet_read_info packet;
  if (ddp_packet_init_read(&packet, payload, length) != AUD_SUCCESS) {
    std::fprintf(stderr, "%s: Failed to read domain list packet.\n", k_list_fn);
    return;
  }
  ddp_message_read_info message;
  ddp_domain_list list;
  aud_error_t result = ddp_packet_init_read_first_message(&packet, &message, payload, length);
  if (result == AUD_SUCCESS) {
    result = ddp_domain_list_msg__read(&message, &list);
  }
  if (result != AUD_SUCCESS) {
    std::fprintf(stderr, "%s: Failed to read domain list message: %s (%d)\n", k_list_fn,
                 aud_error_get_description(result), result);
    return;
  }
  // Only the first list after login enters LIST_PAGING. A page that arrives while CONNECTED leaves
  // the state alone, so it is applied and notified by itself.
  if (h->state == DDH_INTERNAL_CREDENTIALS_SENT) {
    ddh_to_internal_state(h, DDH_INTERNAL_LIST_PAGING);
  }
  // A last_id of 0 marks an unpaged list. Otherwise first_id and last_id bound the ids this page
  // speaks for, both included.
  const bool paged = list.last_id != 0;
  const ddh_page_range range = {list.first_id, list.last_id};
  if (!paged) {
    ddh_reset_received_list(h);
  } else {
    // A page starts without the ad-hoc entry, because apply_page protects the one already listed.
    h->received.clear();
  }
  for (uint16_t i = 0; list.item_list != nullptr && i < list.num_items; ++i) {
    ddp_domain_list_item item;
    // Items are read through the message reader, so it has to stay in scope for the whole loop. A
    // failed read ends the loop, but the items read before it are still applied.
    if (ddp_domain_list_item__read(&message, ddp_domain_list_msg__item_ref(&list, i), &item) != AUD_SUCCESS) {
      std::fprintf(stderr, "%s: Failed to read domain item in message.\n", k_list_fn);
      break;
    }
    daved_domain_info_extended domain;
    if (domain_from_v1_item(item, &domain)) {
      h->received.push_back(domain);
    }
  }
  set_available_domains(h, paged ? &range : nullptr);
  // A page reaching 0xFFFE ends the sequence. Pages 1 to 0x7FFF and 0x8000 to 0xFFFE, for example,
  // stay in LIST_PAGING after the first and connect after the second.
  if (!paged || list.last_id >= 0xFFFE) {
    ddh_to_internal_state(h, DDH_INTERNAL_CONNECTED);
  }
  ddh_refresh_current_domain(h);
}

}  // namespace

// Version 2 holds the token back until hello_response arrives. Version 1 has no such reply to wait
// for and sends opening and token together, in that order, clearing the login only after the token
// is queued.
void ddh_channel_opened(daved_domain_handler *h) {
  if (h->service_protocol_version > 1) {
    send_hello(h);
    ddh_to_internal_state(h, DDH_INTERNAL_HELLO_SENT);
    return;
  }
  static const uint8_t opening[4] = {0, 0, 0, 0};
  tls_tcp_client_enqueue_message(h->tls, DDH_FRAME_V1_OPENING, opening, sizeof opening);
  const char *token = nullptr;
  uint32_t token_len = 0;
  dapi_auth__get_login_token(h->auth, &token, &token_len);
  tls_tcp_client_enqueue_message(h->tls, DDH_FRAME_V1_TOKEN, reinterpret_cast<const uint8_t *>(token),
                                 token != nullptr ? token_len : 0);
  dapi_auth__clear_login(h->auth);
  ddh_to_internal_state(h, DDH_INTERNAL_CREDENTIALS_SENT);
}

void handle_tls_tcp_client_message(tls_tcp_client *client, unsigned type, const uint8_t *payload,
                                   uint32_t length, void *user) {
  (void)client;
  auto *h = static_cast<daved_domain_handler *>(user);
  if (h == nullptr || (payload == nullptr && length != 0)) {
    return;
  }
  const uint8_t *bytes = payload;
  switch (type) {
    case DDH_FRAME_DDP:
      if (h->state == DDH_INTERNAL_CONNECTED && h->callbacks.process_inbound_packet != nullptr) {
        // A null payload gets here only with length 0 and counts as aligned, so the copy below
        // never reads from null.
        if (reinterpret_cast<uintptr_t>(bytes) % 4 == 0) {
          h->callbacks.process_inbound_packet(h->owner, bytes, length);
        } else {
          // The DDP readers expect a 4-byte aligned packet.
          std::vector<uint32_t> aligned((length + 3) / 4);
          // The size is rounded up to whole words, so 10 bytes take 3 words, but the callback is
          // still told 10. The copy dies when this block ends, so its address is valid only during
          // the call.
          std::memcpy(aligned.data(), bytes, length);
          h->callbacks.process_inbound_packet(h->owner, reinterpret_cast<const uint8_t *>(aligned.data()),
                                              length);
        }
      }
      break;
    case DDH_FRAME_V1_DOMAIN_LIST:
      if (h->state == DDH_INTERNAL_CREDENTIALS_SENT || h->state == DDH_INTERNAL_LIST_PAGING ||
          h->state == DDH_INTERNAL_CONNECTED) {
        handle_v1_domain_list(h, bytes, length);
      }
      break;
    case DDH_FRAME_JSON:
      handle_json(h, bytes, length);
      break;
    default:
      break;
  }
  // Notification waits until the last page, so listeners are not told of a half-built list during
  // login. In other states it follows each frame, even one that was ignored.
  if (h->state != DDH_INTERNAL_LIST_PAGING) {
    ddh_notify(h);
  }
}

void send_json_message(tls_tcp_client *client, json_t *message) {
  char *text = json_dumps(message, 0);
  if (text == nullptr) {
    const char *type = json_string_value(json_object_get(message, "type"));
    std::fprintf(stderr, "%s: Failed to generate json string for %s message.\n", "send_json_message",
                 type != nullptr ? type : "<unknown>");
    return;
  }
  // The extra byte sends the terminating NUL, which handle_json also accepts on incoming text.
  tls_tcp_client_enqueue_message(client, DDH_FRAME_JSON, reinterpret_cast<const uint8_t *>(text),
                                 std::strlen(text) + 1);
  // A handshake's text holds the login token.
  OPENSSL_cleanse(text, std::strlen(text));
  free(text);
}
