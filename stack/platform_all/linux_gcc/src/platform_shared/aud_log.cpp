// The environment's logger: formatting and the sinks.
#include "aud_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace {

constexpr const char *level_names[] = AUD_LOGLEVEL_STRINGS;
constexpr size_t timestamp_size = 16;  // "Dec 17 10:46:16" and its terminator
constexpr size_t report_size = 512;

// A message as the sinks receive it: its level, its text (not terminated)
// and the time it carries.
struct Message {
  aud_loglevel_t level;
  const char *text;
  size_t len;
  const aud_utime_t *when;
};

void make_timestamp(const aud_utime_t *when, char out[timestamp_size]) {
  aud_utime_t now;
  if (when == nullptr) {
    aud_utime_get_for_reporting(&now);
    when = &now;
  }
  char text[26] = {};
  aud_utime_ctime(when, text);
  // The ctime form is "Wed Dec 17 10:46:16 2025": skipping 4 characters drops the weekday, and the
  // 15 that follow end before the year.
  std::snprintf(out, timestamp_size, "%15.15s", text + 4);
}

const char *code_name(aud_error_t code) {
  const char *name = aud_error_get_name(code);
  return name != nullptr ? name : "?";
}

// A higher threshold lets more through: a sink set to 4 takes levels up to and including 4.
bool passes(const aud_log_t *log, aud_log_sink_t sink, aud_loglevel_t level) {
  return log->thresholds[sink] >= level;
}

// One write per piece under the stream's lock, so that a line from another
// logger on the same stream cannot land inside this one.
void write_stream(FILE *stream, const char *timestamp, const Message &m) {
  // The stream lock is recursive, so the stdio calls below can take it again on this thread.
  flockfile(stream);
  if (timestamp != nullptr) {
    fputs(timestamp, stream);
    fputc(' ', stream);
  }
  fputs(aud_loglevel_to_string(m.level), stream);
  fputc(' ', stream);
  fwrite(m.text, 1, m.len, stream);
  // Reading the last character relies on write_inner() having dropped empty messages.
  if (m.text[m.len - 1] != '\n') {
    fputc('\n', stream);
  }
  fflush(stream);
  funlockfile(stream);
}

// Declared early because the calls form a circle: write_inner(), write_network(),
// send_to_endpoints(), report_send_failure() and back. It ends because the failing endpoint has no
// valid socket during its report, so each nested pass has one endpoint fewer that can fail.
void write_inner(aud_log_t *log, const Message &m);

// A failed send is reported through the logger itself, from a buffer of its
// own: the message buffer still holds the rest of what is being sent.
void report_send_failure(aud_log_t *log, unsigned which, aud_error_t code) {
  aud_log_endpoint &endpoint = log->endpoints[which];
  char text[report_size];
  int n;
  if (code == AUD_ERR_NOTSOCK) {
    // The handle no longer names our socket (it was closed and its number
    // reused elsewhere), so it is forgotten rather than closed.
    int fd = endpoint.socket;
    aud_sockaddr_init_null(&endpoint.destination);
    endpoint.socket = AUD_SOCKET_INVALID;
    n = std::snprintf(text, sizeof text,
                      "aud_log: bad network logging socket %d - network logging disabled: %s (%d)", fd,
                      code_name(code), code);
    // snprintf() returns the length the full text would need, so it is capped at what the buffer
    // holds: 600 becomes 511.
    if (n > 0) {
      write_inner(log,
                  {AUD_LOGLEVEL_ERROR, text, std::min(static_cast<size_t>(n), sizeof text - 1), nullptr});
    }
    return;
  }
  char address[64];
  aud_sockaddr_to_string(&endpoint.destination, address, sizeof address);
  n = std::snprintf(text, sizeof text, "aud_log: network logging to %s (fd %d) failed: %s (%d)", address,
                    endpoint.socket, code_name(code), code);
  if (n > 0) {
    // Set aside so that the report does not go where the failure happened.
    aud_socket_t saved = endpoint.socket;
    endpoint.socket = AUD_SOCKET_INVALID;
    write_inner(log, {AUD_LOGLEVEL_NOTICE, text, std::min(static_cast<size_t>(n), sizeof text - 1), nullptr});
    endpoint.socket = saved;
  }
}

void send_to_endpoints(aud_log_t *log, const char *data, size_t len, bool failed[AUD_LOG_NETWORK_ENDPOINTS]) {
  for (unsigned i = 0; i < AUD_LOG_NETWORK_ENDPOINTS; ++i) {
    aud_log_endpoint &endpoint = log->endpoints[i];
    if (failed[i] || !aud_socket_is_valid(endpoint.socket)) {
      continue;
    }
    // Passes the length in and brings the number of bytes sent back, so it is set afresh for each
    // endpoint.
    size_t sent = len;
    aud_error_t result = aud_socket_sendto(endpoint.socket, data, &sent, &endpoint.destination);
    // No datagram built here is empty, so a success that sent nothing is treated as a failure.
    if (result == AUD_SUCCESS && sent == 0) {
      result = AUD_ERR_FAULT;
    }
    if (result != AUD_SUCCESS) {
      // One report per message and endpoint, not one per datagram.
      failed[i] = true;
      report_send_failure(log, i, result);
    }
  }
}

// Only the first datagram carries a header: the timestamp if wanted, then a space, the first
// letter of the level's name and another space. That is 18 bytes with a timestamp and 3 without.
// The rest of a long text follows as bare pieces: with a limit of 1000, a stamped text of 2000
// bytes would be split into 982, 1000 and 18.
void write_network(aud_log_t *log, const char *timestamp, const Message &m) {
  char datagram[AUD_LOG_DATAGRAM_MAX];
  size_t head = 0;
  if (timestamp != nullptr) {
    head = std::strlen(timestamp);
    std::memcpy(datagram, timestamp, head);
  }
  datagram[head++] = ' ';
  datagram[head++] = aud_loglevel_to_string(m.level)[0];
  datagram[head++] = ' ';
  size_t first = std::min(m.len, sizeof datagram - head);
  std::memcpy(datagram + head, m.text, first);
  // Shared by all pieces of this message, so an endpoint that fails on one gets none of the later
  // ones.
  bool failed[AUD_LOG_NETWORK_ENDPOINTS] = {};
  send_to_endpoints(log, datagram, head + first, failed);
  for (size_t offset = first; offset < m.len; offset += AUD_LOG_DATAGRAM_MAX) {
    send_to_endpoints(log, m.text + offset, std::min<size_t>(AUD_LOG_DATAGRAM_MAX, m.len - offset), failed);
  }
}

void write_inner(aud_log_t *log, const Message &m) {
  if (m.len == 0) {
    return;
  }
  char timestamp[timestamp_size] = {};
  // Made once, so that the sinks which want a timestamp all show the same one.
  if (log->timestamp_flags != 0) {
    make_timestamp(m.when, timestamp);
  }
  auto stamp_for = [&](int flag) -> const char * {
    return (log->timestamp_flags & flag) ? timestamp : nullptr;
  };

  if (passes(log, AUD_LOG_SINK_STDOUT, m.level)) {
    write_stream(stdout, stamp_for(AUD_LOG_TIMESTAMP_STDOUT), m);
  }
  if (passes(log, AUD_LOG_SINK_STDERR, m.level)) {
    write_stream(stderr, stamp_for(AUD_LOG_TIMESTAMP_STDERR), m);
  }
  if (log->file != nullptr && passes(log, AUD_LOG_SINK_FILE, m.level)) {
    write_stream(log->file, stamp_for(AUD_LOG_TIMESTAMP_FILE), m);
  }
  if (passes(log, AUD_LOG_SINK_NETWORK, m.level)) {
    write_network(log, stamp_for(AUD_LOG_TIMESTAMP_NETWORK), m);
  }
  if (passes(log, AUD_LOG_SINK_SYSLOG, m.level)) {
    aud_log_to_system(log, stamp_for(AUD_LOG_TIMESTAMP_SYSLOG), m.level, m.text, m.len);
  }
  if (log->callback != nullptr && passes(log, AUD_LOG_SINK_CALLBACK, m.level)) {
    log->callback(log, stamp_for(AUD_LOG_TIMESTAMP_CALLBACK), m.level, m.text, m.len);
  }
}

// Leaves the log without a buffer; aud_vlog_timestamp() allocates one when the next message needs
// it.
void release_buffer(aud_log_t *log) {
  if (!log->buffer_is_host_owned) {
    std::free(log->buffer);
  }
  log->buffer = nullptr;
  log->buffer_size = 0;
  log->buffer_is_host_owned = 0;
}

}  // namespace

extern "C" {

aud_log_t *aud_log_new(void) {
  auto *log = static_cast<aud_log_t *>(std::calloc(1, sizeof(aud_log_t)));
  if (log == nullptr) {
    return nullptr;
  }
  log->timestamp_flags = AUD_LOG_TIMESTAMP_DEFAULT;
  // Zeroed memory will not do here, since 0 is a valid descriptor number.
  for (aud_log_endpoint &endpoint : log->endpoints) {
    aud_sockaddr_init_null(&endpoint.destination);
    endpoint.socket = AUD_SOCKET_INVALID;
  }
  return log;
}

// Closes the network sockets, but not the stream given to aud_log_set_file(); that and a
// host-owned buffer remain the caller's to release.
void aud_log_delete(aud_log_t *log) {
  if (log == nullptr) {
    return;
  }
  for (aud_log_endpoint &endpoint : log->endpoints) {
    aud_socket_close(&endpoint.socket);
  }
  release_buffer(log);
  std::free(log);
}

void aud_log(aud_log_t *log, aud_loglevel_t level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  aud_vlog_timestamp(log, level, nullptr, fmt, args);
  va_end(args);
}

void aud_vlog(aud_log_t *log, aud_loglevel_t level, const char *fmt, va_list args) {
  aud_vlog_timestamp(log, level, nullptr, fmt, args);
}

void aud_vlog_timestamp(aud_log_t *log, aud_loglevel_t level, const aud_utime_t *when, const char *fmt,
                        va_list args) {
  // The overall threshold is the highest of all sinks, so a message that no sink would take is
  // dropped before the cost of formatting it.
  if (log == nullptr || fmt == nullptr || level > log->thresholds[AUD_LOG_SINK_OVERALL]) {
    return;
  }
  if (log->buffer == nullptr) {
    log->buffer = static_cast<char *>(std::malloc(AUD_LOG_BUFFER_SIZE));
    if (log->buffer == nullptr) {
      return;
    }
    log->buffer_size = AUD_LOG_BUFFER_SIZE;
  }
  int n = std::vsnprintf(log->buffer, log->buffer_size, fmt, args);
  if (n <= 0) {
    return;
  }
  // vsnprintf() returns the untruncated length. With a 100-byte buffer and a text of 250, the
  // sinks get the 99 characters that fit.
  size_t len = std::min(static_cast<size_t>(n), log->buffer_size - 1);
  write_inner(log, {level, log->buffer, len, when});
}

// Hands the text to the sinks in place, without the message buffer, so it is not cut to the buffer
// size and a % in it has no meaning.
void aud_log_str(aud_log_t *log, aud_loglevel_t level, const char *text) {
  if (log == nullptr || text == nullptr || level > log->thresholds[AUD_LOG_SINK_OVERALL]) {
    return;
  }
  write_inner(log, {level, text, std::strlen(text), nullptr});
}

// Never returns null, even for a level out of range; write_network() relies on that when it takes
// the first character.
const char *aud_loglevel_to_string(aud_loglevel_t level) {
  if (level < 0 || static_cast<size_t>(level) >= std::size(level_names)) {
    return "Undef";
  }
  return level_names[level];
}

// The overall entry is derived and cannot be set directly. It is worked out again from every sink,
// because lowering one may lower the maximum: with sinks at 3 and 5 it is 5, and once the 5 drops
// to 2 it is 3.
aud_error_t aud_log_set_threshold(aud_log_t *log, aud_log_sink_t sink, aud_loglevel_t level) {
  if (log == nullptr || sink <= AUD_LOG_SINK_OVERALL || sink >= AUD_LOG_SINK_COUNT) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  log->thresholds[sink] = level;
  int highest = AUD_LOGLEVEL_NONE;
  for (int s = AUD_LOG_SINK_OVERALL + 1; s < AUD_LOG_SINK_COUNT; ++s) {
    highest = std::max(highest, log->thresholds[s]);
  }
  log->thresholds[AUD_LOG_SINK_OVERALL] = highest;
  return AUD_SUCCESS;
}

aud_loglevel_t aud_log_get_threshold(const aud_log_t *log, aud_log_sink_t sink) {
  if (log == nullptr || sink < AUD_LOG_SINK_OVERALL || sink >= AUD_LOG_SINK_COUNT) {
    return AUD_LOGLEVEL_NONE;
  }
  return log->thresholds[sink];
}

aud_error_t aud_log_set_timestamp_flags(aud_log_t *log, int flags) {
  if (log == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  log->timestamp_flags = flags;
  return AUD_SUCCESS;
}

// The stream stays the caller's and must remain open while it is set; null turns the file sink
// off.
aud_error_t aud_log_set_file(aud_log_t *log, FILE *file) {
  if (log == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  log->file = file;
  return AUD_SUCCESS;
}

// A null destination closes the endpoint's socket and switches the endpoint off. A new destination
// for an active endpoint reuses the socket it has.
aud_error_t aud_log_set_network_endpoint(aud_log_t *log, unsigned which, const aud_sockaddr *destination) {
  if (log == nullptr || which >= AUD_LOG_NETWORK_ENDPOINTS) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  aud_log_endpoint &endpoint = log->endpoints[which];
  if (destination == nullptr) {
    aud_socket_close(&endpoint.socket);
    aud_sockaddr_init_null(&endpoint.destination);
    return AUD_SUCCESS;
  }
  if (destination->any.family != AF_INET) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!aud_socket_is_valid(endpoint.socket)) {
    aud_error_t result = aud_socket_init_datagram(&endpoint.socket, AF_INET);
    if (result != AUD_SUCCESS) {
      // Keeps the endpoint marked as unused, so that senders skip it and a later call tries again.
      endpoint.socket = AUD_SOCKET_INVALID;
      return result;
    }
  }
  endpoint.destination = *destination;
  return AUD_SUCCESS;
}

// The caller's buffer must stay valid until it is replaced or the log is deleted. Null or a size
// of 0 goes back to a buffer the logger allocates itself.
aud_error_t aud_log_set_buffer(aud_log_t *log, char *buffer, size_t size) {
  if (log == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  release_buffer(log);
  if (buffer != nullptr && size > 0) {
    log->buffer = buffer;
    log->buffer_size = size;
    log->buffer_is_host_owned = 1;
  }
  return AUD_SUCCESS;
}

aud_error_t aud_log_set_callback(aud_log_t *log, aud_log_callback_fn callback, void *context) {
  if (log == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  log->callback = callback;
  log->callback_context = context;
  return AUD_SUCCESS;
}

// The callback is not handed its context as an argument; it gets it from the log pointer through
// this call.
void *aud_log_get_callback_context(const aud_log_t *log) {
  return log != nullptr ? log->callback_context : nullptr;
}

}  // extern "C"
