/*
 * The utility libraries' logger.
 *
 * A process-wide logger with a fixed configuration: messages of level
 * DT_LOG_WARNING and more severe go to the standard error stream as one
 * line each, "Dec 17 10:46:16 Warning: <message>"; less severe ones are
 * dropped. It allocates per message and takes the stream's lock for each
 * line, so any thread may call it.
 *
 *   dt_log(DT_LOG_ERROR, "%s: bad record %u\n", __func__, index);
 */
#ifndef DT_LOG_H
#define DT_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Larger is more severe. */
enum {
  DT_LOG_NONE = 0,
  DT_LOG_DEBUG = 1,
  DT_LOG_INFO = 2,
  DT_LOG_NOTICE = 3,
  DT_LOG_WARNING = 4,
  DT_LOG_ERROR = 5,
  DT_LOG_CRITICAL = 6,
  DT_LOG_FATAL = 7
};

void dt_log(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Writes a ready text; it is never read as a format. */
void dt_log_str(unsigned level, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* DT_LOG_H */
