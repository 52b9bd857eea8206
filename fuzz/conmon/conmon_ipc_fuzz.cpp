// Datagrams from the local ConMon server: the validator, then every reader
// of the message's opcode at the version in its own header, on an
// exact-size copy so that any read past the received bytes shows. The
// readers' promises (terminated names, at most two networks and endpoints)
// are checked as they go.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conmon_client_subscriptions.h"
#include "conmon_common.h"
#include "conmon_ipc.h"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check_name(const char *name, size_t size) {
  require(std::memchr(name, 0, size) != nullptr);
}

// Touches every byte the reader handed out, so ASan sees a bad bound.
unsigned touch(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += b[i];
  return sum;
}

void read_subscriptions(const uint8_t *m) {
  uint16_t kind = 0, count = 0;
  require(conmon_ipc_read_subscription_changes(m, &kind, &count) == AUD_SUCCESS);
  for (uint16_t i = 0; i <= count; ++i) {
    conmon_client_subscription s;
    const aud_error_t r = conmon_ipc_read_subscription_change(m, i, &s);
    require((r == AUD_SUCCESS) == (i < count));
    if (r != AUD_SUCCESS)
      break;
    check_name(s.device_name, sizeof s.device_name);
    require(s.addresses.count <= CONMON_MAX_ENDPOINTS);
    conmon_client_subscription_update_sockaddrs(&s);
    char text[48];
    conmon_endpoint_addresses_to_string(&s.addresses, text, sizeof text);
    check_name(text, sizeof text);
    require(conmon_endpoint_addresses_compare(&s.addresses, &s.addresses) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The link reads into a buffer of this size; anything longer arrives cut.
  if (size > CONMON_IPC_MAX_MESSAGE_SIZE)
    size = CONMON_IPC_MAX_MESSAGE_SIZE;
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t *m = copy.data();
  const uint16_t reason = conmon_ipc_validate(m, size);
  conmon_ipc_status_to_string(reason);
  if (reason != 0) {
    return 0;
  }
  conmon_ipc_status_to_error(conmon_ipc_get_status(m));
  conmon_ipc_status_to_string(conmon_ipc_get_status(m));

  switch (conmon_ipc_get_opcode(m)) {
    case CONMON_IPC_OPCODE_CONNECT: {
      conmon_ipc_connect_response_data d;
      if (conmon_ipc_read_connect_response_data(m, &d) == AUD_SUCCESS) {
        check_name(d.device_name, sizeof d.device_name);
        check_name(d.long_name, sizeof d.long_name);
        require(d.networks.num_networks <= CONMON_MAX_NETWORKS);
      }
      break;
    }
    case CONMON_IPC_EVENT_NETWORKS: {
      conmon_networks n;
      if (conmon_ipc_read_networks_changed(m, &n) == AUD_SUCCESS) {
        require(n.num_networks <= CONMON_MAX_NETWORKS);
      }
      break;
    }
    case CONMON_IPC_OPCODE_DEVICE_NAME:
    case CONMON_IPC_EVENT_DEVICE_NAME: {
      char name[DAVED_NAME_SIZE];
      if (conmon_ipc_read_device_name(m, name) == AUD_SUCCESS)
        check_name(name, sizeof name);
      break;
    }
    case CONMON_IPC_EVENT_LONG_NAME: {
      char name[CONMON_LONG_NAME_SIZE];
      if (conmon_ipc_read_long_name(m, name) == AUD_SUCCESS)
        check_name(name, sizeof name);
      break;
    }
    case CONMON_IPC_EVENT_CHANNEL_MESSAGE:
    case CONMON_IPC_EVENT_MONITORING_MESSAGE: {
      conmon_ipc_channel_message msg;
      if (conmon_ipc_read_channel_message(m, &msg) == AUD_SUCCESS) {
        check_name(msg.sender_name, sizeof msg.sender_name);
        touch(msg.head, CONMON_MESSAGE_HEAD_SIZE);
        touch(msg.body, msg.body_size);
      }
      break;
    }
    case CONMON_IPC_OPCODE_SUBSCRIBE:
    case CONMON_IPC_EVENT_SUBSCRIPTIONS:
      read_subscriptions(m);
      break;
    default:
      break;
  }
  return 0;
}
