// Texts of the values that log lines show.
#include "conmon_common.h"
#include "conmon_ipc.h"

namespace {

// Indexed by channel type, so the order is fixed: 0 is "control", 8 is "monitoring".
const char *const kChannelTypeNames[CONMON_NUM_CHANNELS] = {
    "control", "metering",  "status",           "broadcast", "local",
    "serial",  "keepalive", "vendor_broadcast", "monitoring"};

// Indexed by the masked status. The lookup takes its bound from the array's size, so a name added
// at the end is found without another change.
const char *const kStatusNames[] = {"Request",        "Response",       "Event",          "Invalid version",
                                    "Invalid size",   "Invalid opcode", "Invalid status", "Invalid data",
                                    "Internal error", "Not Supported",  "Timeout",        "Invalid State",
                                    "No Buffers",     "Not Found"};

}  // namespace

extern "C" {

// Null for an unknown type; callers must handle it before printing.
const char *conmon_channel_type_to_string(uint16_t type) {
  return type < CONMON_NUM_CHANNELS ? kChannelTypeNames[type] : nullptr;
}

// Bits outside the mask are ignored: a masked value of 3 gives "Invalid version", 14 gives null.
const char *conmon_ipc_status_to_string(uint16_t status) {
  const unsigned kind = status & CONMON_IPC_STATUS_MASK;
  return kind < sizeof kStatusNames / sizeof kStatusNames[0] ? kStatusNames[kind] : nullptr;
}

}  // extern "C"
