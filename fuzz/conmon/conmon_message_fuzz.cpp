// Datagrams as a ConMon channel socket receives them: the receive rules
// (sizes, arrival network, destination kind, duplicate window, kept across
// inputs), then for every delivered message the head accessors, the
// metering reader and the Dizidaza getters, each reading only within the
// body size the head gives, as their callers must.
//
// Input: one selector byte (bit 0 channel, bits 1-2 arrival interface, bit 3
// a group destination), then the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conmon_channels.h"
#include "conmon_dizidaza_messages.h"
#include "conmon_message.h"

namespace {

void require(bool condition) {
  if (!condition)
    std::abort();
}

unsigned touch(const uint8_t *p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i)
    sum += p[i];
  return sum;
}

// The field getters take no size, so each group is read only once the body is long enough to hold
// it: the head, then the 16-bit fields, then the 32-bit ones.
void read_dizidaza(const conmon_message_body_t *body, uint16_t size) {
  if (size < CONMON_DIZIDAZA_BODY_HEAD_SIZE)
    return;
  conmon_dizidaza_get_version(body);
  const uint16_t type = conmon_dizidaza_get_type(body);
  if (size >= CONMON_DIZIDAZA_U16_FIELD_END) {
    conmon_dizidaza_clocking_status_get_clock_state(body);
    conmon_dizidaza_get_lock_status(body);
  }
  if (size >= CONMON_DIZIDAZA_U32_FIELD_END) {
    conmon_dizidaza_srate_get_current(body);
    conmon_dizidaza_srate_pullup_get_current(body);
    conmon_dizidaza_enc_get_current(body);
  }
  if (type == CONMON_DIZIDAZA_INTERFACE_STATUS) {
    const uint16_t n = conmon_dizidaza_interface_status_records_in_body(body, size);
    // The count bounded by the body may fall below the number the message claims, but must not
    // exceed it. The loop runs to the bounded count, so zero reads no record.
    require(n == 0 || n <= conmon_dizidaza_interface_status_num_interfaces(body));
    for (uint16_t i = 0; i < n; ++i) {
      const conmon_dizidaza_interface *r = conmon_dizidaza_interface_status_interface_at_index(body, i);
      require(r != nullptr);
      touch(conmon_dizidaza_interface_get_mac_address(r), 6);
      conmon_dizidaza_interface_get_ip_address(r);
    }
  }
}

// Tries both peak arrays whatever the message type says. A null for either one ends the reading,
// so the parse further down runs only when both were found, and must then succeed.
void read_metering(const conmon_message_body_t *body, uint16_t size) {
  for (int which = 0; which < 2; ++which) {
    uint16_t count = 0;
    const uint8_t *peaks = conmon_metering_message_get_peaks_in_body(body, size, which, &count);
    if (!peaks)
      return;
    // Ending exactly at the body's end is allowed: in a 20-byte body, peaks at offset 4 with a
    // count of 16 pass, while a count of 17 aborts.
    require(peaks + count <= body->data + size);
    touch(peaks, count);
  }
  uint8_t format = 0;
  uint16_t first = 0, second = 0;
  require(conmon_metering_message_parse(body, &format, &first, &second) == AUD_SUCCESS);
  // The unchecked accessors point where the bounded one did.
  require(conmon_metering_message_get_peaks_const(body, 0) ==
          conmon_metering_message_get_peaks_in_body(body, size, 0, nullptr));
}

// The body is touched in full for any vendor, but the typed readers run only under the Dizidaza
// id. Both then get the same body, since neither relies on the other having recognised it.
void on_message(conmon_channel *, const conmon_message_head *head, void *) {
  daved_instance_id id;
  conmon_message_head_get_instance_id(head, &id);
  conmon_message_head_get_seqnum(head);
  conmon_message_head_get_message_class(head);
  const uint16_t size = conmon_message_head_get_body_size(head);
  const conmon_message_body_t *body = conmon_message_head_get_body_const(head);
  touch(body->data, size);
  if (conmon_vendor_id_equals(conmon_message_head_get_vendor_id(head), CONMON_VENDOR_ID_DIZIDAZA)) {
    read_metering(body, size);
    read_dizidaza(body, size);
  }
}

// Both channels share one callback and one pair of networks but differ in mode, so the selector's
// channel bit also chooses between anycast and multicast.
struct Setup {
  conmon_networks networks = {};
  aud_interface interfaces[2] = {};
  conmon_channels *channels = nullptr;
  Setup() {
    networks.num_networks = 2;
    networks.networks[0].interface_index = 40;
    networks.networks[1].interface_index = 62;
    channels = conmon_channels_new(nullptr, nullptr, interfaces, &networks, 0x22, 0);
    conmon_channel *m = conmon_channels_get_channel(channels, CONMON_CHANNEL_TYPE_METERING);
    conmon_channel *s = conmon_channels_get_channel(channels, CONMON_CHANNEL_TYPE_SERIAL);
    conmon_channel_set_mode__for_testing(m, CONMON_CHANNEL_MODE_REMOTE_ANYCAST, 1);
    conmon_channel_set_mode__for_testing(s, CONMON_CHANNEL_MODE_REMOTE_MULTICAST, 0);
    conmon_channel_set_message_callback(m, on_message, nullptr);
    conmon_channel_set_message_callback(s, on_message, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  // Static like the setup, so time runs on from input to input together with the channels' state.
  static aud_utime_t now = {1000, 0};
  if (size < 1)
    return 0;
  const uint8_t selector = data[0];
  size_t length = size - 1;
  if (length > CONMON_CHANNEL_RECV_BUFFER_SIZE)
    length = CONMON_CHANNEL_RECV_BUFFER_SIZE;  // cut by the read
  std::vector<uint8_t> datagram(data + 1, data + 1 + length);

  // The first two indexes belong to the networks in Setup, the last two to neither. Selector 0x0B
  // gives the serial channel, index 62 from (0x0B >> 1) & 3 = 1, and the group destination.
  static const int kIndexes[4] = {40, 62, 1, 9};
  aud_socket_recv_info info = {};
  info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_IFINDEX;
  aud_sockaddr_init(&info.from, AF_INET, "10.40.0.2", 8708);
  aud_sockaddr_init(&info.dest, AF_INET, (selector & 8) ? "224.0.0.232" : "10.40.0.1", 8705);
  info.ifindex = kIndexes[(selector >> 1) & 3];
  conmon_channel *channel = conmon_channels_get_channel(
      setup.channels, (selector & 1) ? CONMON_CHANNEL_TYPE_SERIAL : CONMON_CHANNEL_TYPE_METERING);
  now.usecs += 300000;  // every input a little later, so entries expire as they would
  // One subtraction is enough because the step is under a second: 900000 becomes 1200000, then
  // 200000 with one second carried.
  if (now.usecs >= 1000000) {
    now.usecs -= 1000000;
    ++now.secs;
  }
  // An input of the selector alone still reaches the channel, as a null pointer with length 0.
  conmon_channel_receive_datagram(channel, datagram.empty() ? nullptr : datagram.data(), datagram.size(),
                                  &info, &now);
  return 0;
}
