/*
 * Error codes of the Daved stack.
 *
 * Every operation of the stack that can fail returns an aud_error_t: 0 is
 * success, every other value a failure. The codes have short names and
 * description texts, which end up in the application's log, and operating
 * system error numbers map onto them. Turn a code into one line of text with
 * aud_error_message():
 *
 *   aud_errbuf_t buf;
 *   printf("open failed: %s\n", aud_error_message(result, buf));
 */
#ifndef AUD_ERROR_H
#define AUD_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int aud_error_t;

enum {
  AUD_SUCCESS = 0,
  AUD_ERR_DONE = 1,
  AUD_ERR_SYSTEM = 2,
  AUD_ERR_INVALIDPARAMETER = 3,
  AUD_ERR_INVALIDDATA = 4,
  AUD_ERR_INVALIDSTATE = 5,
  AUD_ERR_NOMEMORY = 6,
  AUD_ERR_INTERRUPTED = 7,
  AUD_ERR_TRUNCATED = 8,
  AUD_ERR_NOTSUPPORTED = 9,
  AUD_ERR_TIMEDOUT = 10,
  AUD_ERR_NOTFOUND = 11,
  AUD_ERR_DNSSDFAIL = 12,
  AUD_ERR_RANGE = 13,
  AUD_ERR_POLICY = 14,
  AUD_ERR_VERSION = 15,
  AUD_ERR_CANCELLED = 16,
  AUD_ERR_CLOSING = 17,
  AUD_ERR_ACCES = 18,
  AUD_ERR_ADDRINUSE = 19,
  AUD_ERR_ADDRNOTAVAIL = 20,
  AUD_ERR_AFNOSUPPORT = 21,
  AUD_ERR_ALREADY = 22,
  AUD_ERR_BADF = 23,
  AUD_ERR_CONNABORTED = 24,
  AUD_ERR_CONNREFUSED = 25,
  AUD_ERR_CONNRESET = 26,
  AUD_ERR_DESTADDRREQ = 27,
  AUD_ERR_FAULT = 28,
  AUD_ERR_HOSTUNREACH = 29,
  AUD_ERR_INPROGRESS = 30,
  AUD_ERR_ISCONN = 31,
  AUD_ERR_MFILE = 32,
  AUD_ERR_MSGSIZE = 33,
  AUD_ERR_NETDOWN = 34,
  AUD_ERR_NETRESET = 35,
  AUD_ERR_NETUNREACH = 36,
  AUD_ERR_NOBUFS = 37,
  AUD_ERR_NODATA = 38,
  AUD_ERR_NODEV = 39,
  AUD_ERR_NOPROTOOPT = 40,
  AUD_ERR_NORECOVERY = 41,
  AUD_ERR_NOTCONN = 42,
  AUD_ERR_NOTINITIALISED = 43,
  AUD_ERR_NOTSOCK = 44,
  AUD_ERR_PROTONOSUPPORT = 45,
  AUD_ERR_PROTOTYPE = 46,
  AUD_ERR_SHUTDOWN = 47,
  AUD_ERR_SOCKTNOSUPPORT = 48,
  AUD_ERR_TRYAGAIN = 49,
  AUD_ERR_NOTRUNNING = 50,
  AUD_ERR_BANDWIDTH_EXCEEDED = 51,
  AUD_ERR_NOT_READY = 52,
  AUD_ERR_DATATOOLONG = 53
};

/* Size of the buffer that aud_error_message() writes, terminator included. */
#define AUD_ERRBUF_SIZE 513
typedef char aud_errbuf_t[AUD_ERRBUF_SIZE];

/* Short name ("INVALIDPARAMETER"), or null for a value the table lacks. */
const char *aud_error_get_name(aud_error_t err);

/* Description ("invalid parameter"), or null for a value the table lacks. */
const char *aud_error_get_description(aud_error_t err);

/*
 * One line of text for the code, written into buf and returned. For
 * AUD_ERR_SYSTEM the text describes the calling thread's current errno, so
 * call it right after the failing call.
 */
char *aud_error_message(aud_error_t err, aud_errbuf_t buf);

/* The calling thread's errno. */
int aud_system_error_get_last(void);

/* The operating system's text for an errno value. */
const char *aud_system_error_get_description(int err);

/* Maps an errno value onto a code; unlisted values give AUD_ERR_SYSTEM. */
aud_error_t aud_error_from_system_error(int err);

#ifdef __cplusplus
}
#endif

#endif /* AUD_ERROR_H */
