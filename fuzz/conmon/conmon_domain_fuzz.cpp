// DDP packets from a Domain Manager into a ConMon client in a managed
// domain: monitoring delivery, subscription status updates, lookup answers
// and response matching. Each input is one packet; when it carries a
// destination extension first, its component id is set to the client's so
// that the demultiplexer hands it on. One client serves every input, as a
// running application's does: a status handler registered, a subscription,
// and a control message waiting for its target's lookup (sent again once
// the last one has been answered or has timed out), so that answers find
// something to match; its own packets are taken and dropped. Every handler touches the
// bytes it is given, so a bad bound shows under the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_time.h"
#include "conmon_client.h"
#include "conmon_message.h"
#include "dapi_core.h"
#include "ddp_packet.h"

namespace {

unsigned g_sink = 0;

void touch(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; ++i)
    g_sink += b[i];
}

struct Harness {
  aud_env *env = nullptr;
  dapi_core core{};
  dapi_ddp_demux *demux = nullptr;
  uint8_t send_buffer[1500] = {};
  dapi_active_domain_info active{};

  Harness() {
    aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
    demux = dapi_ddp_demux__alloc();
    dapi_ddp_demux__init(demux, send_buffer, sizeof send_buffer);
    dapi_ddp_demux__config_set_component_id(demux, 1);
    dapi_ddp_demux__set_get_component(demux, &Harness::endpoint_of, nullptr, this);
    dapi_ddp_demux__set_on_send_packet(demux, &Harness::sent, this);
    const dapi_core_callbacks cb{this,
                                 &Harness::env_kind,
                                 &Harness::demux_of,
                                 &Harness::domain_of,
                                 &Harness::address_of,
                                 &Harness::ddm_state};
    dapi_core_initialise(&core, env, &cb);
    dapi_core_set_component_id_bounds(&core, 1, 0);
    aud_env_set_context(env, &core, nullptr);
    std::memset(active.domain_uuid.data, 0x5A, sizeof active.domain_uuid.data);
    active.domain_policy = 3;
  }

  static int32_t env_kind(void *) { return 2; }
  static dapi_ddp_demux *demux_of(void *self) { return static_cast<Harness *>(self)->demux; }
  static void domain_of(void *self, dapi_active_domain_info *info) {
    *info = static_cast<Harness *>(self)->active;
  }
  static aud_error_t address_of(void *, uint32_t, aud_sockaddr *address) {
    aud_sockaddr_init(address, AF_INET, "10.0.0.5", 4400);
    return AUD_SUCCESS;
  }
  static uint32_t ddm_state(void *) { return DAPI_DDM_CONNECTION_STATE_CONNECTED; }
  static dapi_ddp_component *endpoint_of(void *self, uint16_t id) {
    return dapi_component_get_ddp_component(
        dapi_core_component_with_id(&static_cast<Harness *>(self)->core, id));
  }
  static aud_error_t sent(void *, const uint8_t *bytes, size_t length) {
    touch(bytes, length);
    return AUD_SUCCESS;
  }
};

conmon_client_request_id g_control = nullptr;  // the control message waiting, or null

void on_response(conmon_client *, conmon_client_request_id id, aud_error_t result) {
  g_sink += static_cast<unsigned>(result);
  if (id == g_control) {
    g_control = nullptr;
  }
}

void on_monitoring(conmon_client *client, uint16_t, uint16_t, const conmon_message_head *head,
                   const conmon_message_body_t *body) {
  touch(head, CONMON_MESSAGE_HEAD_SIZE);
  touch(body, conmon_message_head_get_body_size(head));
  daved_instance_id id = {};
  conmon_message_head_get_instance_id(head, &id);
  if (const char *name = conmon_client_device_name_for_instance_id(client, &id))
    touch(name, std::strlen(name));
}

void on_subscriptions(conmon_client *, unsigned count, const conmon_client_subscription *const *changed) {
  for (unsigned i = 0; i < count; ++i) {
    touch(changed[i], sizeof *changed[i]);
    touch(changed[i]->device_name, std::strlen(changed[i]->device_name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *h = new Harness();
  if (size < 8 || size > 65535)
    return 0;
  static conmon_client *client = [] {
    conmon_client_config *config = conmon_client_config_new("fuzz");
    conmon_client *made = nullptr;
    if (conmon_client_new_env(h->env, config, &made) != AUD_SUCCESS) {
      std::abort();
    }
    conmon_client_config_delete(config);
    conmon_client_set_subscriptions_changed_callback(made, on_subscriptions);
    conmon_client_register_monitoring_messages(made, on_response, nullptr, 2, 1, on_monitoring);
    conmon_client_request_id id = nullptr;
    conmon_client_subscribe(made, on_response, &id, 2, "dravel-01");
    return made;
  }();
  const uint16_t component = dapi_component_get_id(conmon_client_get_component(client));
  if (g_control == nullptr) {
    conmon_message_body_t body = {};
    body.data[1] = 0x81;
    if (conmon_client_send_control_message(client, on_response, &g_control, "dravel-01", 0xFFFF,
                                           CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr) != AUD_SUCCESS) {
      g_control = nullptr;
    }
  }

  // An exact-size copy (aligned as the allocator aligns), addressed to the client's component.
  std::vector<uint8_t> exact(data, data + size);
  if (size >= 16 && exact[7] == 8 && exact[8] == 8 && exact[9] == 0x40) {
    exact[14] = static_cast<uint8_t>(component >> 8);
    exact[15] = static_cast<uint8_t>(component);
  }
  ddp_packet_read_info read;
  if (ddp_packet_init_read(&read, exact.data(), exact.size()) == AUD_SUCCESS)
    dapi_ddp_demux__process_inbound_packet(h->demux, &read);
  // The queue pass that a resolved lookup schedules, then everything due at the deadline.
  aud_event_loop_postprocess_now(h->env->loop, nullptr);
  const aud_utime_t later = {3, 0};
  aud_utime_test_advance_timing(&later);
  aud_utime_t now;
  aud_utime_get_for_timing(&now);
  aud_event_loop_process_timers_and_polls(h->env->loop, &now, nullptr);
  aud_event_loop_postprocess_now(h->env->loop, nullptr);
  return 0;
}
