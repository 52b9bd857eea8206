// The registrations and subscriptions the application makes on its ConMon
// client, made again whenever the client reports it is ready again: control
// messages when the local side is ready; the status and metering channels
// (remote) with a subscription of each for the target device, and the status
// of every device, when the remote side is ready. It records what arrives.
// new_app_conmon_client makes the client as the application configures it.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "conmon_client.h"
#include "conmon_message.h"

namespace conmon_e2e {

struct Arrival {
  uint16_t channel_type = 0;
  std::string sender;  // as the client names it
  uint16_t seqnum = 0;
  std::array<uint8_t, 8> vendor{};  // the head's vendor id
  std::vector<uint8_t> body;
};

// The application's ConMon client on a dapi: the local server at
// 127.0.0.1:server_port, the metering channel on.
inline aud_error_t new_app_conmon_client(dapi *api, const char *name, uint16_t server_port,
                                         conmon_client **out) {
  conmon_client_config *config = conmon_client_config_new(name);
  aud_sockaddr address = {};
  aud_sockaddr_init(&address, AF_INET, "127.0.0.1", server_port);
  conmon_client_config_set_server_address(config, &address);
  conmon_client_config_set_metering_channel_enabled(config, 1);
  const aud_error_t made = conmon_client_new_dapi(api, config, out);
  conmon_client_config_delete(config);
  return made;
}

class AppRegistrations {
 public:
  explicit AppRegistrations(std::string target) : target_(std::move(target)) {}

  // Installs the callbacks on the client (its context is this object).
  void attach(conmon_client *client) {
    client_ = client;
    conmon_client_set_context(client, this);
    conmon_client_set_event_callback(client, &AppRegistrations::on_event);
    conmon_client_set_subscriptions_changed_callback(client, &AppRegistrations::on_subscriptions);
  }

  int local_setups = 0, remote_setups = 0;
  std::vector<aud_error_t> results;  // every response, in order
  std::vector<aud_error_t> setup_errors;
  std::vector<Arrival> arrivals;
  int subscription_changes = 0;
  std::vector<uint32_t> events;

  size_t arrivals_of(uint16_t type) const {
    size_t n = 0;
    for (const Arrival &a : arrivals)
      n += a.channel_type == type;
    return n;
  }
  bool all_succeeded() const {
    for (aud_error_t r : results)
      if (r != AUD_SUCCESS)
        return false;
    return setup_errors.empty();
  }

 private:
  static AppRegistrations *of(conmon_client *client) {
    return static_cast<AppRegistrations *>(conmon_client_context(client));
  }
  void check(aud_error_t e) {
    if (e != AUD_SUCCESS)
      setup_errors.push_back(e);
  }
  static void on_event(const conmon_client_event *event) {
    AppRegistrations *app = of(event->client);
    app->events.push_back(event->flags);
    if ((event->flags & CONMON_CLIENT_EVENT_FLAG_LOCAL_READY) &&
        conmon_client_is_local_ready(event->client)) {
      ++app->local_setups;
      conmon_client_request_id id = nullptr;
      app->check(conmon_client_register_control_messages(event->client, on_response, &id, on_control));
    }
    if ((event->flags & CONMON_CLIENT_EVENT_FLAG_REMOTE_READY) &&
        conmon_client_is_remote_ready(event->client)) {
      ++app->remote_setups;
      conmon_client_request_id id = nullptr;
      conmon_client *c = event->client;
      app->check(conmon_client_register_monitoring_messages(c, on_response, nullptr, 2, 1, on_monitoring));
      app->check(conmon_client_register_monitoring_messages(c, on_response, nullptr, 1, 1, on_monitoring));
      app->check(conmon_client_subscribe(c, on_response, &id, 2, app->target_.c_str()));
      app->check(conmon_client_subscribe(c, on_response, &id, 1, app->target_.c_str()));
      conmon_client_subscribe_global(c, on_response, &id, 2);
    }
  }
  static void on_response(conmon_client *client, conmon_client_request_id, aud_error_t result) {
    of(client)->results.push_back(result);
  }
  static void on_control(conmon_client *, const conmon_message_head *, const conmon_message_body_t *) {}
  static void on_monitoring(conmon_client *client, uint16_t type, uint16_t, const conmon_message_head *head,
                            const conmon_message_body_t *body) {
    daved_instance_id id = {};
    conmon_message_head_get_instance_id(head, &id);
    const char *name = conmon_client_device_name_for_instance_id(client, &id);
    Arrival a;
    a.channel_type = type;
    a.sender = name ? name : "";
    a.seqnum = conmon_message_head_get_seqnum(head);
    std::memcpy(a.vendor.data(), conmon_message_head_get_vendor_id(head), a.vendor.size());
    const uint16_t total = conmon_message_head_get_total_size(head);
    const auto *b = reinterpret_cast<const uint8_t *>(body);
    a.body.assign(b, b + (total > CONMON_MESSAGE_HEAD_SIZE ? total - CONMON_MESSAGE_HEAD_SIZE : 0));
    of(client)->arrivals.push_back(a);
  }
  static void on_subscriptions(conmon_client *client, unsigned count,
                               const conmon_client_subscription *const *) {
    of(client)->subscription_changes += static_cast<int>(count);
  }

  std::string target_;
  conmon_client *client_ = nullptr;
};

// A ConMon message from a device: the 24-byte head (class, total, seqnum, the device's instance id, vendor
// "Dizidaza") and the body.
inline std::vector<uint8_t> device_message(uint64_t device_id, uint16_t process_id, uint16_t seqnum,
                                           const std::vector<uint8_t> &body,
                                           uint16_t message_class = 0xFFFF) {
  std::vector<uint8_t> m(CONMON_MESSAGE_HEAD_SIZE, 0);
  const uint16_t total = static_cast<uint16_t>(CONMON_MESSAGE_HEAD_SIZE + body.size());
  const uint16_t words[] = {message_class, total, seqnum, process_id};
  for (int i = 0; i < 4; ++i) {
    m[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    m[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  for (int i = 0; i < 8; ++i)
    m[8 + i] = static_cast<uint8_t>(device_id >> (56 - 8 * i));
  std::memcpy(&m[16], "Dizidaza", 8);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace conmon_e2e
