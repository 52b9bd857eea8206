// One device message of any vendor, size and content, from a listed or an
// unlisted sender, against a pending request, through the connection's
// decoder; the same bytes through the metering reader.
//
// Input: byte 0 selects the vendor (bits 0-1: the maker's, Dizidaza's, or
// the next 8 bytes), bit 2 an unlisted sender; bytes 1-2 the pending
// request's first word; the rest is the body, copied to a buffer of exactly
// its size.
#include "DavedControl.h"
#include "MeteringLevels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static DavedControl connection;
  static DavedControl *control = [] {
    KestovAudioDevice d;
    d.name = "sim-sferon-1";
    connection.devices.emplace(d.name, d);
    return &connection;
  }();
  if (size < 3) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  conmon_vendor_id_t vendor = kKestovVendorId;
  std::size_t at = 3;
  if ((flags & 3) == 1) {
    vendor = *CONMON_VENDOR_ID_DIZIDAZA;
  } else if ((flags & 3) >= 2 && size >= at + sizeof vendor.data) {
    std::memcpy(vendor.data, data + at, sizeof vendor.data);
    at += sizeof vendor.data;
  }
  auto &client = control->networkInfo.vendorClient;
  client.expectedReplyHead[0] = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  client.expectedReplyHead[1] = 2;
  client.expectedReplyDevice = "sim-sferon-1";
  const std::vector<std::uint8_t> body(data + at, data + size);
  const std::uint8_t *bytes = body.empty() ? nullptr : body.data();
  control->applyDeviceMessage((flags & 4) ? "sim-stranger" : "sim-sferon-1", &vendor, bytes, body.size());
  control->applyMeteringBody(bytes, body.size());
  return 0;
}
