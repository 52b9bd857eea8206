// The ConMon client driven as the application drives it: on the ready events
// it registers for control messages, for the status and metering channels,
// subscribes one device's status and metering and every device's status, and
// records what is delivered with the sender's name as the client gives it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "conmon_client.h"

namespace daved_test {

struct DeliveredMessage {
  uint16_t channel = 0;
  std::string sender;            // by the client's naming, "(null)" when unknown
  std::vector<uint8_t> message;  // head and body, as long as the head says
  uint16_t seq() const { return static_cast<uint16_t>(message[4] << 8 | message[5]); }
  // Bytes 2-3 of the body (the Dizidaza message type; byte 3 the vendor type).
  uint16_t body_word1() const {
    return message.size() >= 28 ? static_cast<uint16_t>(message[26] << 8 | message[27]) : 0;
  }
  bool vendor_is(const char *id) const { return std::memcmp(&message[16], id, 8) == 0; }
};

class ApplicationFlow {
 public:
  explicit ApplicationFlow(std::string target) : target_(std::move(target)) {}

  // Installs the event callback; the client's context must stay free for it.
  void attach(conmon_client *client) {
    client_ = client;
    conmon_client_set_context(client, this);
    conmon_client_set_event_callback(client, on_event);
  }

  std::vector<DeliveredMessage> delivered;
  std::vector<aud_error_t> results;
  int local_setups = 0;
  int remote_setups = 0;

  size_t count(uint16_t channel, const std::string &sender) const {
    size_t n = 0;
    for (const auto &d : delivered)
      n += d.channel == channel && d.sender == sender;
    return n;
  }

  aud_error_t query(const std::string &device, uint16_t type) {
    conmon_message_body_t body = {};
    const uint8_t bytes[] = {0x07, 0x39, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    std::memcpy(body.data, bytes, sizeof bytes);
    return conmon_client_send_control_message(client_, on_response, nullptr, device.c_str(), 0xFFFF,
                                              CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr);
  }

 private:
  static ApplicationFlow *of(conmon_client *client) {
    return static_cast<ApplicationFlow *>(conmon_client_context(client));
  }
  static void on_response(conmon_client *client, conmon_client_request_id, aud_error_t r) {
    of(client)->results.push_back(r);
  }
  static void on_control(conmon_client *, const conmon_message_head *, const conmon_message_body_t *) {}
  static void on_message(conmon_client *client, uint16_t channel, uint16_t, const conmon_message_head *head,
                         const conmon_message_body_t *) {
    daved_instance_id id = {};
    conmon_message_head_get_instance_id(head, &id);
    const char *name = conmon_client_device_name_for_instance_id(client, &id);
    const auto *bytes = reinterpret_cast<const uint8_t *>(head);
    of(client)->delivered.push_back(
        {channel, name ? name : "(null)",
         std::vector<uint8_t>(bytes, bytes + 24 + conmon_message_head_get_body_size(head))});
  }
  static void on_event(const conmon_client_event *event) {
    conmon_client *client = conmon_client_event_get_client(event);
    ApplicationFlow *self = of(client);
    const uint32_t flags = conmon_client_event_get_flags(event);
    if ((flags & CONMON_CLIENT_EVENT_FLAG_LOCAL_READY) && conmon_client_is_local_ready(client)) {
      ++self->local_setups;
      conmon_client_register_control_messages(client, on_response, nullptr, on_control);
    }
    if ((flags & CONMON_CLIENT_EVENT_FLAG_REMOTE_READY) && conmon_client_is_remote_ready(client)) {
      ++self->remote_setups;
      for (uint16_t channel : {CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_TYPE_METERING})
        conmon_client_register_monitoring_messages(client, on_response, nullptr, channel, 1, on_message);
      for (uint16_t channel : {CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_TYPE_METERING})
        conmon_client_subscribe(client, on_response, nullptr, channel, self->target_.c_str());
      conmon_client_subscribe_global(client, on_response, nullptr, CONMON_CHANNEL_TYPE_STATUS);
    }
  }

  std::string target_;
  conmon_client *client_ = nullptr;
};

}  // namespace daved_test
