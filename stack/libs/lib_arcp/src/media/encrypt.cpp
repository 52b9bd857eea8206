// Encryption state of media channel and flow elements.
#include "arcp_media.h"

extern "C" {

uint8_t arcp_media_encryption_state(uint8_t value) {
  return value == 1 || value == 2 ? value : 0;
}

}  // extern "C"
