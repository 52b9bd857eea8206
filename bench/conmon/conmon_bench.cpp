// ConMon receive paths without the system calls: a metering datagram from
// the receive buffer to the handler (size checks, network match, duplicate
// window, metering reader), and validating and reading the IPC messages the
// client gets most: a CONNECT response and a 1100-byte MONITORING_MESSAGE.
// Allocations inside the timed loops are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "conmon_channels.h"
#include "conmon_ipc.h"
#include "conmon_message.h"

namespace {

// Counts calls of operator new in the whole program, so a benchmark takes the difference between
// two readings. Memory taken directly with malloc() is not seen.
std::atomic<long> g_allocations{0};

}  // namespace

// Kept out of line: inlined, GCC pairs the free() below with the call of
// operator new and warns of a mismatch that is not there.
[[gnu::noinline]] void *operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must return a valid pointer even for size 0, so
  // one byte is requested instead.
  if (void *p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void *p) noexcept {
  std::free(p);
}
// The sized form is replaced too, so that both forms release with free() what came from malloc().
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept {
  std::free(p);
}

namespace {

// For the fields of a ConMon message, which are big-endian: 0x1234 is stored as 0x12, 0x34.
void put_be16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// For the fields of an IPC message, which are in host byte order. memcpy works at any alignment;
// the caller keeps at + 2 within the buffer.
void h16(std::vector<uint8_t> &m, size_t at, uint16_t v) {
  std::memcpy(&m[at], &v, 2);
}

unsigned g_peaks = 0;

// Adds up the peaks of both sets of a metering message, as an application's handler would read
// them. Messages of another vendor are left alone, and a set without peaks adds nothing.
void on_metering(conmon_channel *, const conmon_message_head *head, void *) {
  const conmon_message_body_t *body = conmon_message_head_get_body_const(head);
  const uint16_t size = conmon_message_head_get_body_size(head);
  if (!conmon_vendor_id_equals(conmon_message_head_get_vendor_id(head), CONMON_VENDOR_ID_DIZIDAZA))
    return;
  for (int which = 0; which < 2; ++which) {
    uint16_t n = 0;
    const uint8_t *peaks = conmon_metering_message_get_peaks_in_body(body, size, which, &n);
    for (uint16_t i = 0; peaks && i < n; ++i)
      g_peaks += peaks[i];
  }
}

void BM_MeteringDatagramToHandler(benchmark::State &state) {
  conmon_networks networks = {};
  networks.num_networks = 2;
  networks.networks[0].interface_index = 40;
  networks.networks[1].interface_index = 62;
  aud_interface interfaces[2] = {};
  conmon_channels *channels = conmon_channels_new(nullptr, nullptr, interfaces, &networks, 0x02, 0);
  conmon_channel *metering = conmon_channels_get_channel(channels, CONMON_CHANNEL_TYPE_METERING);
  conmon_channel_set_mode__for_testing(metering, CONMON_CHANNEL_MODE_REMOTE_ANYCAST, 1);
  // The mode and the handler are in place before the first datagram is passed in, since the loop
  // calls the receive function directly, without a socket.
  conmon_channel_set_message_callback(metering, on_metering, nullptr);

  // Format 1: 8 inputs and 8 outputs, the size of a preamplifier's metering.
  uint8_t datagram[24 + 3 + 16] = {};
  put_be16(datagram + 2, sizeof datagram);
  std::memcpy(datagram + 8, "\x00\x1d\xc1\xff\xfe\x01\x02\x03", 8);
  std::memcpy(datagram + 16, "Dizidaza", 8);
  datagram[24] = 1;
  datagram[25] = 8;
  datagram[26] = 8;
  aud_socket_recv_info info = {};
  // The flags name the parts of info that are filled in: sender, destination and interface index.
  info.flags = AUD_SOCKET_RECV_INFO_FROM | AUD_SOCKET_RECV_INFO_DEST | AUD_SOCKET_RECV_INFO_IFINDEX;
  aud_sockaddr_init(&info.from, AF_INET, "10.10.0.5", 8708);
  aud_sockaddr_init(&info.dest, AF_INET, "10.10.0.1", 40000);
  aud_utime_t now = {1000, 0};
  uint16_t seq = 0;
  // Read after the setup, so that the allocations made for the channels do not count.
  const long before = g_allocations.load();
  for (auto _ : state) {
    put_be16(datagram + 4, ++seq);
    info.ifindex = (seq & 1) ? 40 : 62;  // alternate networks, every message new
    now.usecs = (now.usecs + 10000) % 1000000;
    benchmark::DoNotOptimize(
        conmon_channel_receive_datagram(metering, datagram, sizeof datagram, &info, &now));
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(double(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
  conmon_channels_delete(channels);
}
BENCHMARK(BM_MeteringDatagramToHandler);

std::vector<uint8_t> connect_response() {
  std::vector<uint8_t> m(360, 0);
  h16(m, 0, 0x1503);
  h16(m, 2, 360);
  h16(m, 6, CONMON_IPC_OPCODE_CONNECT);
  h16(m, 8, CONMON_IPC_STATUS_RESPONSE);
  std::memcpy(&m[12], "host-device", 11);
  std::memcpy(&m[44], "Host device long name", 21);
  // The values at 312 and 314 fit the message's length: 324 + 36 = 360. The last two writes, at
  // 324 and 332, fall into that final block.
  h16(m, 310, 1);
  h16(m, 312, 36);
  h16(m, 314, 324);
  h16(m, 324, 3);
  h16(m, 332, 1);
  return m;
}

void BM_ValidateAndReadConnectResponse(benchmark::State &state) {
  const std::vector<uint8_t> m = connect_response();
  conmon_ipc_connect_response_data data;
  const long before = g_allocations.load();
  for (auto _ : state) {
    // The reader is given no length, so it may only run on a message that conmon_ipc_validate()
    // has accepted with the real size.
    if (conmon_ipc_validate(m.data(), m.size()) == 0) {
      conmon_ipc_read_connect_response_data(m.data(), &data);
    }
    benchmark::DoNotOptimize(data);
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(double(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ValidateAndReadConnectResponse);

void BM_ValidateAndReadMonitoringMessage(benchmark::State &state) {
  std::vector<uint8_t> m(1100, 0);
  h16(m, 0, 0x1503);
  h16(m, 2, 1100);
  h16(m, 6, CONMON_IPC_EVENT_MONITORING_MESSAGE);
  h16(m, 8, CONMON_IPC_STATUS_EVENT);
  h16(m, 10, CONMON_CHANNEL_TYPE_STATUS);
  h16(m, 12, 1);
  std::memcpy(&m[16], "mic-1", 5);
  // The first 48 bytes belong to the IPC message; the ConMon message it carries fills the rest.
  // That one states its own length in big-endian order: 1100 - 48 = 1052, stored as 0x04, 0x1c.
  put_be16(&m[48 + 2], 1100 - 48);
  std::memcpy(&m[48 + 16], "KestovAu", 8);
  conmon_ipc_channel_message msg;
  const long before = g_allocations.load();
  for (auto _ : state) {
    if (conmon_ipc_validate(m.data(), m.size()) == 0) {
      conmon_ipc_read_channel_message(m.data(), &msg);
    }
    benchmark::DoNotOptimize(msg);
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(double(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ValidateAndReadMonitoringMessage);

}  // namespace

BENCHMARK_MAIN();
