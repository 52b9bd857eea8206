/*
 * The environment's logger.
 *
 * Every component logs through aud_log() on its environment's logger, each
 * message beginning with the function's name and ": ". The logger writes to
 * several sinks (standard output, standard error, a file, two UDP endpoints,
 * the system log and a callback), each with its own threshold: a message of
 * level L reaches a sink whose threshold is L or higher (smaller levels are
 * more severe). A new logger has every threshold at AUD_LOGLEVEL_NONE, so it
 * stays silent until the host raises one:
 *
 *   aud_log_t *log = aud_log_new();
 *   aud_log_set_threshold(log, AUD_LOG_SINK_STDERR, AUD_LOGLEVEL_WARNING);
 *   aud_log(log, AUD_LOGLEVEL_ERROR, "%s: bind failed: %d\n", __func__, err);
 *   aud_log_delete(log);
 *
 * A logger reuses one text buffer for every message and takes no lock: it
 * belongs to the thread that steps its environment.
 */
#ifndef AUD_LOG_H
#define AUD_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "aud_socket.h"
#include "aud_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Smaller is more severe. */
typedef int aud_loglevel_t;
enum {
  AUD_LOGLEVEL_NONE = 0,
  AUD_LOGLEVEL_CRITICAL = 1,
  AUD_LOGLEVEL_ERROR = 2,
  AUD_LOGLEVEL_WARNING = 3,
  AUD_LOGLEVEL_NOTICE = 4,
  AUD_LOGLEVEL_INFO = 5,
  AUD_LOGLEVEL_DEBUG = 6,
  AUD_LOGLEVEL_VERBOSE = 7
};

/* Initialiser of a table of the level names, indexed by level. */
#define AUD_LOGLEVEL_STRINGS \
  { "None", "Critical", "Error", "Warning", "Notice", "Info", "Debug", "Verbose" }

/* The thresholds of a logger, in the order the record keeps them. */
typedef enum aud_log_sink {
  AUD_LOG_SINK_OVERALL = 0, /* the highest of the others; not set directly */
  AUD_LOG_SINK_NETWORK = 1,
  AUD_LOG_SINK_STDOUT = 2,
  AUD_LOG_SINK_STDERR = 3,
  AUD_LOG_SINK_FILE = 4,
  AUD_LOG_SINK_SYSLOG = 5,
  AUD_LOG_SINK_CALLBACK = 6,
  AUD_LOG_SINK_COUNT = 7
} aud_log_sink_t;

/* Which sinks get a timestamp (AUD_LOG_TIMESTAMP_DEFAULT at creation). */
enum {
  AUD_LOG_TIMESTAMP_NETWORK = 1,
  AUD_LOG_TIMESTAMP_STDOUT = 2,
  AUD_LOG_TIMESTAMP_STDERR = 4,
  AUD_LOG_TIMESTAMP_FILE = 8,
  AUD_LOG_TIMESTAMP_SYSLOG = 16,
  AUD_LOG_TIMESTAMP_CALLBACK = 32,
  AUD_LOG_TIMESTAMP_DEFAULT = 14
};

#define AUD_LOG_BUFFER_SIZE 16384
/* Largest network-sink datagram. */
#define AUD_LOG_DATAGRAM_MAX 1458
#define AUD_LOG_NETWORK_ENDPOINTS 2

typedef struct aud_log aud_log_t;

/* timestamp is null unless the callback sink's timestamp flag is set. */
typedef void (*aud_log_callback_fn)(aud_log_t *log, const char *timestamp, aud_loglevel_t level,
                                    const char *message, size_t len);

typedef struct aud_log_endpoint {
  aud_sockaddr destination;
  aud_socket_t socket;
} aud_log_endpoint;

struct aud_log {
  int thresholds[AUD_LOG_SINK_COUNT];
  int timestamp_flags;
  FILE *file;
  aud_log_endpoint endpoints[AUD_LOG_NETWORK_ENDPOINTS];
  char *buffer;
  size_t buffer_size;
  int buffer_is_host_owned;
  aud_log_callback_fn callback;
  void *callback_context;
};

/* Null when out of memory. */
aud_log_t *aud_log_new(void);
void aud_log_delete(aud_log_t *log);

void aud_log(aud_log_t *log, aud_loglevel_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void aud_vlog(aud_log_t *log, aud_loglevel_t level, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
/* when: the time to stamp the message with; null is now. */
void aud_vlog_timestamp(aud_log_t *log, aud_loglevel_t level, const aud_utime_t *when, const char *fmt,
                        va_list args) __attribute__((format(printf, 4, 0)));
/* Writes a ready text; it is never read as a format. */
void aud_log_str(aud_log_t *log, aud_loglevel_t level, const char *text);

/* "Undef" for a level outside the table. */
const char *aud_loglevel_to_string(aud_loglevel_t level);

/* The system-log sink. */
void aud_log_to_system(aud_log_t *log, const char *timestamp, aud_loglevel_t level, const char *text,
                       size_t len);

/* Host settings */

/* Sets one sink's threshold; the overall threshold follows the highest. */
aud_error_t aud_log_set_threshold(aud_log_t *log, aud_log_sink_t sink, aud_loglevel_t level);
/* AUD_LOGLEVEL_NONE for a null logger or an unknown sink. */
aud_loglevel_t aud_log_get_threshold(const aud_log_t *log, aud_log_sink_t sink);
aud_error_t aud_log_set_timestamp_flags(aud_log_t *log, int flags);
/* The file stays the host's: the logger writes to it and never closes it. */
aud_error_t aud_log_set_file(aud_log_t *log, FILE *file);
/*
 * Sends the network sink's datagrams to destination (an IPv4 address) from a
 * socket the logger opens and owns; a null destination turns the endpoint off.
 */
aud_error_t aud_log_set_network_endpoint(aud_log_t *log, unsigned which, const aud_sockaddr *destination);
/*
 * Formats into the host's buffer (which stays the host's) instead of one the
 * logger allocates; a null buffer or a size of 0 goes back to the logger's own.
 */
aud_error_t aud_log_set_buffer(aud_log_t *log, char *buffer, size_t size);
aud_error_t aud_log_set_callback(aud_log_t *log, aud_log_callback_fn callback, void *context);
void *aud_log_get_callback_context(const aud_log_t *log);

#ifdef __cplusplus
}
#endif

#endif /* AUD_LOG_H */
