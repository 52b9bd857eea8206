// Replies of a unicast DNS server, read item by item as the lookup driver reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dt_dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static dt_dns_message message;
  alignas(8) static uint8_t scratch[2 * DT_DNS_MESSAGE_SIZE];
  if (size > DT_DNS_MESSAGE_SIZE) {
    size = DT_DNS_MESSAGE_SIZE;
  }
  dt_nssupport_set_scratch(&message, scratch, sizeof scratch);
  dt_nssupport_init_message(&message);
  if (size > 0) {
    std::memcpy(message.buffer, data, size);
  }
  const uint8_t *pos = message_parse_head(&message, message.buffer, size);
  size_t sink = 0;
  while (pos != nullptr && (pos = message_parse_next(&message, pos, 0)) != nullptr) {
    if (message.resource != nullptr) {
      sink += std::strlen(message.resource->name);
      if (message.resource->type == DT_DNS_RR_SRV) {
        sink += std::strlen(message.resource->rr.srv.target);
      }
    }
  }
  return sink == static_cast<size_t>(-1);
}
