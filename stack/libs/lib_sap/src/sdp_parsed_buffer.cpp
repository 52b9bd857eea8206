// A stream description: the SDP text as received and the record read from it.
#include <cstring>
#include <new>
#include <string>

#include "sap_sdp.h"

struct sdp_parsed_buffer {
  std::string text;
  sdp_descriptor record;
};

extern "C" {

aud_error_t sdp_parsed_buffer__new(const char *text, size_t length, sdp_parsed_buffer **out) {
  if (text == nullptr || length == 0 || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  *out = nullptr;
  try {
    auto *buffer = new sdp_parsed_buffer{std::string(text, length), {}};
    // The reader cuts its lines in place, so it works on a copy of its own.
    std::string work(text, length);
    aud_error_t err = sdp_descriptor_read(&buffer->record, work.data(), work.size());
    if (err != AUD_SUCCESS) {
      delete buffer;
      return err;
    }
    *out = buffer;
    return AUD_SUCCESS;
  } catch (const std::bad_alloc &) {
    return AUD_ERR_NOMEMORY;
  }
}

void sdp_parsed_buffer__delete(sdp_parsed_buffer *buffer) {
  delete buffer;
}

const sdp_descriptor *sdp_parsed_buffer__get(const sdp_parsed_buffer *buffer) {
  return buffer != nullptr ? &buffer->record : nullptr;
}

const char *sdp_parsed_buffer__text(const sdp_parsed_buffer *buffer, size_t *length) {
  if (buffer == nullptr) {
    if (length != nullptr) {
      *length = 0;
    }
    return nullptr;
  }
  if (length != nullptr) {
    *length = buffer->text.size();
  }
  return buffer->text.data();
}

int sdp_parsed_buffer__compare(const sdp_parsed_buffer *a, const sdp_parsed_buffer *b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? 0 : 1;
  }
  return a->text == b->text ? 0 : 1;
}

}  // extern "C"
