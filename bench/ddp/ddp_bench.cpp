// Nanoseconds per DDP packet built and per message read with heap resolution.
// (component_ids_bench.cpp adds the component core; benchmark_main supplies main.)
#include "ddp_domain.h"
#include "ddp_lookup.h"
#include "ddp_packet.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// A device-lookup register request to the Domain Manager, as a lookup registry sends it.
void BM_BuildLookupRegisterPacket(benchmark::State &state) {
  uint8_t buf[1500];
  ddp_domain_device_lookup_query query{};
  query.flags = DDP_DEVICE_LOOKUP_FLAG_NAME;
  std::strcpy(query.name, "stage-left-mic");
  uint16_t request_id = 1;
  for (auto _ : state) {
    // Both write infos are set up afresh, so each iteration builds its packet from the start of
    // buf instead of appending to the last one.
    ddp_packet_write_info pw;
    ddp_message_write_info mw;
    ddp_domain_packet_header_init(&pw, buf, sizeof buf, 0);
    ddp_packet_write_add_destination_with_source(&pw, {DDP_DEVICE_ID_DDM, 0}, {0, 2});
    ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_DEVICE_LOOKUP_REGISTER, request_id++);
    ddp_domain_device_lookup_query_register_payload_write(&mw, &query);
    benchmark::DoNotOptimize(pw.length);
    // Makes the bytes written to buf count as used; keeping pw.length alone would not do that.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildLookupRegisterPacket);

// A ConMon control request carrying a 24-byte head and a 64-byte body.
void BM_BuildConmonControlPacket(benchmark::State &state) {
  uint8_t buf[1500];
  uint8_t head[24] = {};
  uint8_t body[64] = {};
  for (auto _ : state) {
    ddp_packet_write_info pw;
    ddp_message_write_info mw;
    ddp_domain_packet_header_init(&pw, buf, sizeof buf, 0);
    ddp_packet_write_add_destination_with_source(&pw, {0x0a000007, 0x10}, {0, 2});
    ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_CONMON_CONTROL, 7);
    ddp_domain_write_conmon_control_payload(&mw, 0, head, sizeof head, body, sizeof body);
    benchmark::DoNotOptimize(pw.length);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildConmonControlPacket);

// A pushed device-lookup update whose record names a host, a routing address and two services.
std::vector<uint8_t> device_update_packet() {
  // A local scratch buffer: the return copies out only the pw.length bytes in use. The heap items
  // are written leaves first, because a record can hold a reference only once the item it points
  // to has been allocated.
  uint8_t buf[1500];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ddp_domain_packet_header_init(&pw, buf, sizeof buf, 0);
  ddp_packet_write_add_destination_with_source(&pw, {9, 2}, {DDP_DEVICE_ID_DDM, 0});
  ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_DEVICE_LOOKUP_UPDATE, 5);
  ddp_message_allocate_payload(&mw, 24);
  std::memset(mw.payload, 0, 24);
  uint8_t *payload = mw.payload;
  payload[16] = 0x00, payload[17] = 0x02, payload[21] = 0x02;  // lookup 0x00020000, record present
  // The allocators hand back references in network byte order. This gives the host value, which
  // put() then writes high byte first: a reference stored as 01 2c becomes 0x012c and goes out as
  // 01 2c again.
  auto be = [](uint16_t ref_be) {
    uint8_t b[2];
    std::memcpy(b, &ref_be, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  };
  auto put = [](uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  };
  uint16_t name, host, route, details, type1, type2, txt, s1, s2, list, record;
  ddp_message_allocate_string(&mw, &name, "stage-left-mic");
  ddp_message_allocate_string(&mw, &host, "stage-left-mic.local");
  // The length is passed explicitly because the literal contains zero bytes: 0x0a000007, then
  // 0x0010, both big-endian.
  ddp_message_allocate_data(&mw, &route, 6, "\x0a\x00\x00\x07\x00\x10");
  uint8_t d[16] = {0x00, 0x19};
  put(d + 2, be(host));
  put(d + 8, be(route));
  d[11] = 1;
  ddp_message_allocate_data(&mw, &details, sizeof d, d);
  ddp_message_allocate_string(&mw, &type1, DDP_LOOKUP_SERVICE_TYPE_ARCP);
  ddp_message_allocate_string(&mw, &type2, DDP_LOOKUP_SERVICE_TYPE_CONMON);
  // 16 counts the trailing space and no terminator; the service entries repeat this length at
  // offset 6, so the two must change together.
  ddp_message_allocate_data(&mw, &txt, 16, "arcp_vers=2.7.4 ");
  uint8_t svc[12] = {0x00, 0x07};
  put(svc + 2, be(type1));
  put(svc + 4, be(txt));
  put(svc + 6, 16);
  put(svc + 8, 4440);
  ddp_message_allocate_data(&mw, &s1, sizeof svc, svc);
  // The second service reuses svc: only the type reference and the number at offset 8 change, so
  // both entries point to the same text.
  put(svc + 2, be(type2));
  put(svc + 8, 8800);
  ddp_message_allocate_data(&mw, &s2, sizeof svc, svc);
  uint8_t l[8] = {0x00, 0x02};
  put(l + 4, be(s1));
  put(l + 6, be(s2));
  ddp_message_allocate_data(&mw, &list, sizeof l, l);
  uint8_t r[8] = {};
  put(r, be(name));
  put(r + 2, 0x3);
  put(r + 4, be(details));
  put(r + 6, be(list));
  ddp_message_allocate_data(&mw, &record, sizeof r, r);
  // The payload was zeroed earlier and its reference to the record is filled in last, when the
  // record's place in the heap is known.
  put(payload + 22, be(record));
  return std::vector<uint8_t>(buf, buf + pw.length);
}

void BM_ReadDeviceUpdateWithHeap(benchmark::State &state) {
  const std::vector<uint8_t> bytes = device_update_packet();
  {
    // Checked once outside the timing, since the timed loop tests no result and would otherwise
    // measure an error path unnoticed. Each read uses what the one before it filled in, so the
    // order of the conditions matters.
    ddp_packet_read_info pr;
    ddp_message_read_info m;
    ddp_domain_lookup_update update;
    ddp_domain_lookup_device device;
    if (ddp_packet_init_read_first_message(&pr, &m, bytes.data(), bytes.size()) != AUD_SUCCESS ||
        ddp_domain_device_lookup_update_payload_read(&m, &update) != AUD_SUCCESS ||
        ddp_domain_lookup_device_read(&m, update.record_ref, &device) != AUD_SUCCESS ||
        device.services_mask != 3) {
      state.SkipWithError("the sample update does not read");
      return;
    }
  }
  for (auto _ : state) {
    ddp_packet_read_info pr;
    ddp_message_read_info m;
    ddp_domain_lookup_update update;
    ddp_domain_lookup_device device;
    ddp_packet_init_read_first_message(&pr, &m, bytes.data(), bytes.size());
    ddp_domain_device_lookup_update_payload_read(&m, &update);
    const aud_error_t r = ddp_domain_lookup_device_read(&m, update.record_ref, &device);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(device.services_mask);
  }
}
BENCHMARK(BM_ReadDeviceUpdateWithHeap);

// The bare message walk with one heap string per message, for packets of 8 messages.
void BM_WalkMessagesResolvingStrings(benchmark::State &state) {
  uint8_t buf[1500];
  ddp_packet_write_info pw;
  ddp_message_write_info mw;
  ddp_domain_packet_header_init(&pw, buf, sizeof buf, 0);
  ddp_packet_write_add_destination_with_source(&pw, {9, 2}, {DDP_DEVICE_ID_DDM, 0});
  // All eight messages go into the one packet, with i as the request id; the packet is built once,
  // and only the walk over it is timed.
  for (uint16_t i = 0; i < 8; ++i) {
    uint16_t ref;
    ddp_packet_allocate_request_head(&pw, &mw, DDP_OP_CONMON_MONITORING, i);
    ddp_message_allocate_payload(&mw, 4);
    ddp_message_allocate_string(&mw, &ref, "device-name");
    // Copied as it is, because the reference is already in network byte order; the walk puts it
    // together again from payload[0] and payload[1].
    std::memcpy(mw.payload, &ref, 2);
  }
  for (auto _ : state) {
    ddp_packet_read_info pr;
    ddp_packet_init_read(&pr, buf, pw.length);
    uint16_t offset = 0;
    ddp_message_read_info m;
    size_t total = 0;
    // offset is both the place to search from and the result: 0 leads to the first message, and
    // each found offset leads to the next. The walk ends as soon as either call returns something
    // other than AUD_SUCCESS.
    while (ddp_packet_next_message_offset(&pr, &offset, offset) == AUD_SUCCESS &&
           ddp_packet_read_message(&pr, &m, offset) == AUD_SUCCESS) {
      // Adding the first character makes the sum depend on every resolved string: 'd' is 100, so
      // eight messages give 800.
      total += ddp_heap_read_string(&m, static_cast<uint16_t>((m.payload[0] << 8) | m.payload[1]))[0];
    }
    benchmark::DoNotOptimize(total);
  }
  // Counts messages, not packets, so the 8 must match the number written in the loop above.
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_WalkMessagesResolvingStrings);

}  // namespace
