// IPC header words and status values.
#include "conmon_bytes.h"
#include "conmon_ipc.h"

#include <cstring>

using conmon_bytes::load_host16;
using conmon_bytes::store_host16;

// The layouts the client compares and copies whole.
static_assert(sizeof(conmon_network) == 104, "a network record is 104 bytes");
// A changed member or different padding stops the build here instead of silently shifting what is
// copied.
static_assert(sizeof(conmon_networks) == 212, "the network list is 212 bytes");
static_assert(sizeof(conmon_endpoint_addresses) == 20, "endpoint addresses are 20 bytes");

namespace {

// Gives a byte pointer, so that the field offsets below count in bytes. Null is not checked, here
// or in the getters.
const uint8_t *bytes_of(const void *message) {
  return static_cast<const uint8_t *>(message);
}

}  // namespace

extern "C" {

// Like the getters below, reads the word without checking any length: the caller must already hold
// enough bytes to cover the field.
uint16_t conmon_ipc_get_version(const void *message) {
  return load_host16(bytes_of(message) + CONMON_IPC_OFFSET_VERSION);
}

uint16_t conmon_ipc_get_length(const void *message) {
  return load_host16(bytes_of(message) + CONMON_IPC_OFFSET_LENGTH);
}

uint16_t conmon_ipc_get_seqnum(const void *message) {
  return load_host16(bytes_of(message) + CONMON_IPC_OFFSET_SEQNUM);
}

uint16_t conmon_ipc_get_opcode(const void *message) {
  return load_host16(bytes_of(message) + CONMON_IPC_OFFSET_OPCODE);
}

uint16_t conmon_ipc_get_status(const void *message) {
  return load_host16(bytes_of(message) + CONMON_IPC_OFFSET_STATUS);
}

// Touches the sequence number alone, so a header that is already written can be renumbered without
// being rebuilt.
void conmon_ipc_set_seqnum(void *message, uint16_t seqnum) {
  store_host16(static_cast<uint8_t *>(message) + CONMON_IPC_OFFSET_SEQNUM, seqnum);
}

// The buffer must hold at least CONMON_IPC_HEADER_SIZE bytes. The length is stored as given,
// neither computed nor checked against the buffer.
void conmon_ipc_write_header(void *buffer, uint16_t version, uint16_t length, uint16_t seqnum,
                             uint16_t opcode, uint16_t status) {
  uint8_t *b = static_cast<uint8_t *>(buffer);
  // Clearing comes first, so header bytes that none of the five fields cover are zero and not
  // leftovers of the buffer.
  std::memset(b, 0, CONMON_IPC_HEADER_SIZE);
  store_host16(b + CONMON_IPC_OFFSET_VERSION, version);
  store_host16(b + CONMON_IPC_OFFSET_LENGTH, length);
  store_host16(b + CONMON_IPC_OFFSET_SEQNUM, seqnum);
  store_host16(b + CONMON_IPC_OFFSET_OPCODE, opcode);
  store_host16(b + CONMON_IPC_OFFSET_STATUS, status);
}

// Compares the whole status word, whereas conmon_ipc_status_to_string masks it first.
aud_error_t conmon_ipc_status_to_error(uint16_t status) {
  switch (status) {
    case CONMON_IPC_STATUS_REQUEST:
    case CONMON_IPC_STATUS_RESPONSE:
    case CONMON_IPC_STATUS_EVENT:
      return AUD_SUCCESS;
    case CONMON_IPC_STATUS_INVALID_VERSION:
      return AUD_ERR_VERSION;
    // These four share one error, so a caller that must tell them apart needs the status itself.
    case CONMON_IPC_STATUS_INVALID_SIZE:
    case CONMON_IPC_STATUS_INVALID_OPCODE:
    case CONMON_IPC_STATUS_INVALID_STATUS:
    case CONMON_IPC_STATUS_INVALID_DATA:
      return AUD_ERR_INVALIDDATA;
    case CONMON_IPC_STATUS_INTERNAL_ERROR:
      return AUD_ERR_SYSTEM;
    case CONMON_IPC_STATUS_NOT_SUPPORTED:
      return AUD_ERR_NOTSUPPORTED;
    case CONMON_IPC_STATUS_TIMEOUT:
      return AUD_ERR_TIMEDOUT;
    case CONMON_IPC_STATUS_INVALID_STATE:
      return AUD_ERR_INVALIDSTATE;
    case CONMON_IPC_STATUS_NO_BUFFERS:
      return AUD_ERR_NOBUFS;
    case CONMON_IPC_STATUS_NOT_FOUND:
      return AUD_ERR_NOTFOUND;
    // An unknown status counts as a failure, never as success.
    default:
      return AUD_ERR_SYSTEM;
  }
}

// Limits the stored count to CONMON_MAX_NETWORKS, so a loop over the result stays within that
// limit even if the record claims more.
uint16_t conmon_networks_count(const conmon_networks *networks) {
  return networks->num_networks < CONMON_MAX_NETWORKS ? networks->num_networks
                                                      : uint16_t{CONMON_MAX_NETWORKS};
}

}  // extern "C"
