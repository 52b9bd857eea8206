// Frames of the Domain Manager channel as the domain handler reads them: the
// first byte chooses the frame type (JSON, version-1 domain list page, DDP)
// and the state it arrives in; the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static dapi *api = [] {
    dapi *a = nullptr;
    dapi_new(&a);
    return a;
  }();
  if (api == nullptr || size == 0) {
    return 0;
  }
  static const unsigned types[] = {7, 3, 2, 7};
  static const unsigned states[] = {9, 10, 11, 12};
  const unsigned type = types[data[0] & 3];
  const unsigned state = states[(data[0] >> 2) & 3];
  // An exact copy, so that the sanitizers see any read past the payload.
  std::vector<uint8_t> payload(data + 1, data + size);
  daved_domain_handler_receive_frame_for_testing(dapi_get_domain_handler(api), state, type, payload.data(),
                                                 payload.size());
  return 0;
}
