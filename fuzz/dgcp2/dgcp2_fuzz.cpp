// Any datagram as the ConMon manager client receives it: through the DGCP2
// client's receive checks (size, size field, status, request matching) with
// the client connected and a request awaited, the bodies it delivers read
// as info, options and state; then every heap and manager reader on a copy
// of exactly the datagram's size (the rest of the packet is poisoned).
// The datagram goes to the client's reader from memory; its requests go out
// on a loopback socket, as the manager client's do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aud_env.h"
#include "cmmp.h"
#include "dgcp2_client.h"

#if defined(__SANITIZE_ADDRESS__)
#define DGCP2_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DGCP2_FUZZ_ASAN 1
#endif
#endif
#ifdef DGCP2_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

namespace {

size_t g_sink = 0;

void read_bodies(const dgcp2_message *m) {
  cmm_info info;
  cmm_options options;
  cmm_state state;
  g_sink += cmmp_read_info(m, &info) + cmmp_read_options(m, &options) + cmmp_read_state(m, &state);
  g_sink += options.num_interfaces + state.num_processes + state.current_config.num_interfaces;
}

void on_event(dgcp2_client *, const dgcp2_client_event_info *info) {
  if (info->message != nullptr) {
    read_bodies(info->message);
  }
}

// Every reader at one body offset.
void read_at(const dgcp2_message *m, uint16_t offset) {
  uint32_t u = 0;
  char s[64];
  size_t size = sizeof s;
  wchar_t w[64];
  size_t count = 64;
  uint8_t raw[6];
  dgcp2_array16 a;
  g_sink += dgcp2_heap_read_uint32(m, offset, &u) + u;
  g_sink += dgcp2_heap_read_str(m, offset, s, &size) + size;
  g_sink += dgcp2_heap_read_wcs32(m, offset, w, &count) + count;
  g_sink += dgcp2_heap_read_fixed_raw(m, offset, 6, raw);
  if (dgcp2_heap_get_array16(m, offset, &a) == AUD_SUCCESS && a.count > 0) {
    g_sink += dgcp2_array16_get(&a, static_cast<uint16_t>(a.count - 1));
  }
  cmm_process p;
  cmm_interface itf;
  cmm_config c;
  g_sink += cmmp_read_process(m, offset, &p) + cmmp_read_interface(m, offset, &itf) +
            cmmp_read_config(m, offset, &c);
}

struct Harness {
  aud_env *env = nullptr;
  dgcp2_client *client = nullptr;
  int client_fd = -1;
  int server_fd = -1;
  aud_sockaddr server_address{};
  dgcp2_client_request *request = nullptr;

  Harness() {
    aud_env_new(AUD_ENV_FLAG_OWNS_LOG, &env);
    server_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(server_fd, reinterpret_cast<sockaddr *>(&a), &len);
    server_address.inet.len = sizeof server_address.inet;
    server_address.inet.family = AF_INET;
    server_address.inet.port = a.sin_port;
    server_address.inet.addr = a.sin_addr.s_addr;
    client_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    connect(client_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    client = dgcp2_client_new(env, 0, DGCP2_FORMAT_2, 1);
    dgcp2_client_initialise(client, nullptr, client_fd, 1, 0, nullptr);
    dgcp2_client_set_event_cb(client, on_event);
    // Connect: CONNECT out, status 1 back.
    send_request(DGCP2_OPCODE_CONNECT);
    uint8_t buf[DGCP2_MAX_PACKET_SIZE];
    if (recv(server_fd, buf, sizeof buf, 0) >= 8) {
      buf[2] = 0;
      buf[3] = 20;
      buf[8] = 0;
      buf[9] = 1;
      deliver(buf, 20);
    }
  }

  // False when the one request slot is still taken.
  bool send_request(uint16_t opcode) {
    if (dgcp2_client_allocate_request(client, &request) != AUD_SUCCESS) {
      return false;
    }
    dgcp2_message_init_request(dgcp2_client_request_get_message(request), CMMP_PROTOCOL, opcode);
    if (dgcp2_client_request_send(request) != AUD_SUCCESS) {
      dgcp2_client_request_cancel(request);
    }
    return true;
  }

  void deliver(const uint8_t *data, size_t size) {
    dgcp2_client_receive(client, data, size, &server_address);
  }

  // Keeps a request awaited, so responses have something to match; an
  // answered one is replaced.
  void await_request() {
    if (dgcp2_client_get_state(client) != DGCP2_CLIENT_STATE_CONNECTED ||
        !send_request(CMMP_OPCODE_SET_CONFIG)) {
      return;
    }
    uint8_t drop[DGCP2_MAX_PACKET_SIZE];
    while (recv(server_fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness h;
  h.await_request();
  h.deliver(data, size < DGCP2_MAX_PACKET_SIZE ? size : DGCP2_MAX_PACKET_SIZE);

  static dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  if (size < DGCP2_HEAD_SIZE + DGCP2_HEAD2_SIZE || size > DGCP2_MAX_PACKET_SIZE) {
    return 0;
  }
  uint8_t *packet = dgcp2_message_get_packet(&m);
  std::memcpy(packet, data, size);
  packet[2] = static_cast<uint8_t>(size >> 8);  // the size checked on receipt
  packet[3] = static_cast<uint8_t>(size);
  ASAN_POISON_MEMORY_REGION(packet + size, DGCP2_MAX_PACKET_SIZE - size);
  read_bodies(&m);
  const uint16_t body = dgcp2_message_get_body_size(&m);
  dgcp2_array16 root;
  if (dgcp2_heap_get_array16(&m, 0, &root) == AUD_SUCCESS) {
    for (uint16_t i = 0; i < root.count && i < 8; ++i) {
      read_at(&m, dgcp2_array16_get(&root, i));
    }
  }
  // The root's entries take the readers anywhere in the body; a few fixed
  // offsets serve bodies without one (each string read walks to the body's
  // end, so every fixed offset costs a pass over the input).
  for (uint16_t offset = 0; offset < body && offset < 16; offset = static_cast<uint16_t>(offset + 2)) {
    read_at(&m, offset);
  }
  read_at(&m, static_cast<uint16_t>(body > 2 ? body - 2 : 0));
  ASAN_UNPOISON_MEMORY_REGION(packet + size, DGCP2_MAX_PACKET_SIZE - size);
  return g_sink == static_cast<size_t>(-1);
}
