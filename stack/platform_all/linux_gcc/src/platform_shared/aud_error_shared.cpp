// The code table and the texts made from it.
#include "aud_error.h"

#include <cerrno>
#include <cstdio>

namespace {

// Ties a code to its short name and its readable text. Both point to string literals, so the
// lookups can hand them out without copying and callers must not free them.
struct ErrorRow {
  aud_error_t code;
  const char *name;
  const char *description;
};

// Ascending by code, closed by a row without texts.
constexpr ErrorRow map[] = {
    {AUD_SUCCESS, "SUCCESS", "success"},
    {AUD_ERR_DONE, "DONE", "operation done"},
    {AUD_ERR_SYSTEM, "SYSTEM", "system-specific error"},
    {AUD_ERR_INVALIDPARAMETER, "INVALIDPARAMETER", "invalid parameter"},
    {AUD_ERR_INVALIDDATA, "INVALIDDATA", "invalid data"},
    {AUD_ERR_INVALIDSTATE, "INVALIDSTATE", "invalid state"},
    {AUD_ERR_NOMEMORY, "NOMEMORY", "out of memory"},
    {AUD_ERR_INTERRUPTED, "INTERRUPTED", "interrupted"},
    {AUD_ERR_TRUNCATED, "TRUNCATED", "message truncated"},
    {AUD_ERR_NOTSUPPORTED, "NOTSUPPORTED", "operation not supported"},
    {AUD_ERR_TIMEDOUT, "TIMEDOUT", "operation timed out"},
    {AUD_ERR_NOTFOUND, "NOTFOUND", "object or item not found"},
    {AUD_ERR_DNSSDFAIL, "DNSSDFAIL", "DNS-SD system failed"},
    {AUD_ERR_RANGE, "RANGE", "data out of range"},
    {AUD_ERR_POLICY, "POLICY", "administrative policy violation"},
    {AUD_ERR_VERSION, "VERSION", "unsupported version"},
    {AUD_ERR_CANCELLED, "CANCELLED", "operation was cancelled"},
    {AUD_ERR_CLOSING, "CLOSING", "resource is closing"},
    {AUD_ERR_ACCES, "ACCES", "access"},
    {AUD_ERR_ADDRINUSE, "ADDRINUSE", "address in use"},
    {AUD_ERR_ADDRNOTAVAIL, "ADDRNOTAVAIL", "address not available"},
    {AUD_ERR_AFNOSUPPORT, "AFNOSUPPORT", "address family not supported"},
    {AUD_ERR_ALREADY, "ALREADY", "operation already in progress"},
    {AUD_ERR_BADF, "BADF", "bad file"},
    {AUD_ERR_CONNABORTED, "CONNABORTED", "connection aborted"},
    {AUD_ERR_CONNREFUSED, "CONNREFUSED", "connection refused"},
    {AUD_ERR_CONNRESET, "CONNRESET", "connection reset"},
    {AUD_ERR_DESTADDRREQ, "DESTADDRREQ", "destination address required"},
    {AUD_ERR_FAULT, "FAULT", "fault"},
    {AUD_ERR_HOSTUNREACH, "HOSTUNREACH", "host unreachable"},
    {AUD_ERR_INPROGRESS, "INPROGRESS", "operation in progress"},
    {AUD_ERR_ISCONN, "ISCONN", "socket already connected"},
    {AUD_ERR_MFILE, "MFILE", "too many open files"},
    {AUD_ERR_MSGSIZE, "MSGSIZE", "message too long"},
    {AUD_ERR_NETDOWN, "NETDOWN", "network down"},
    {AUD_ERR_NETRESET, "NETRESET", "network reset"},
    {AUD_ERR_NETUNREACH, "NETUNREACH", "network unreachable"},
    {AUD_ERR_NOBUFS, "NOBUFS", "no buffers"},
    {AUD_ERR_NODATA, "NODATA", "no data"},
    {AUD_ERR_NODEV, "NODEV", "no such device"},
    {AUD_ERR_NOPROTOOPT, "NOPROTOOPT", "protocol not available"},
    {AUD_ERR_NORECOVERY, "NORECOVERY", "non-recoverable error"},
    {AUD_ERR_NOTCONN, "NOTCONN", "not connected"},
    {AUD_ERR_NOTINITIALISED, "NOTINITIALISED", "not initialised"},
    {AUD_ERR_NOTSOCK, "NOTSOCK", "not a socket"},
    {AUD_ERR_PROTONOSUPPORT, "PROTONOSUPPORT", "unsupported protocol"},
    {AUD_ERR_PROTOTYPE, "PROTOTYPE", "wrong protocol type for socket"},
    {AUD_ERR_SHUTDOWN, "SHUTDOWN", "socket has shut down"},
    {AUD_ERR_SOCKTNOSUPPORT, "SOCKTNOSUPPORT", "socket type not supported"},
    {AUD_ERR_TRYAGAIN, "TRYAGAIN", "try again"},
    {AUD_ERR_NOTRUNNING, "NOTRUNNING", "not running"},
    {AUD_ERR_BANDWIDTH_EXCEEDED, "BANDWIDTH_EXCEEDED", "bandwidth exceeded"},
    {AUD_ERR_NOT_READY, "NOT_READY", "not ready"},
    {AUD_ERR_DATATOOLONG, "DATATOOLONG", "data too long"},
    {0, nullptr, nullptr},
};

// Walks the table from the start and returns a pointer into it, valid for the whole run of the
// program, or null for a code without a row. The name and description lookups both rest on this.
const ErrorRow *find_row(aud_error_t err) {
  for (const ErrorRow &row : map) {
    // Tested before the code is compared, because the closing row carries code 0 and must never be
    // returned as a match.
    if (row.name == nullptr) {
      break;
    }
    if (row.code == err) {
      return &row;
    }
  }
  return nullptr;
}

// Passing a null pointer to %s is undefined behaviour, so the message builder sends every
// looked-up text through here first.
const char *or_null_text(const char *text) {
  return text != nullptr ? text : "(null)";
}

}  // namespace

// An unknown code gives null rather than a placeholder, so callers that print the result must
// check it, as aud_error_message does through or_null_text.
extern "C" const char *aud_error_get_name(aud_error_t err) {
  const ErrorRow *row = find_row(err);
  return row != nullptr ? row->name : nullptr;
}

// Follows the same null rule as the name lookup. For AUD_ERR_SYSTEM it gives only the general
// text; the errno detail is added by aud_error_message.
extern "C" const char *aud_error_get_description(aud_error_t err) {
  const ErrorRow *row = find_row(err);
  return row != nullptr ? row->description : nullptr;
}

// Writes into the caller's buffer, which must hold AUD_ERRBUF_SIZE bytes, and returns that same
// buffer so the call can be used inside a print statement. snprintf cuts off a text that is too
// long and still terminates it.
extern "C" char *aud_error_message(aud_error_t err, aud_errbuf_t buf) {
  if (buf == nullptr) {
    return nullptr;
  }
  // Success is the one case written without a number in brackets.
  if (err == AUD_SUCCESS) {
    std::snprintf(buf, AUD_ERRBUF_SIZE, "%s", "success");
  } else if (err == AUD_ERR_SYSTEM) {
    // Read errno before anything else can change it.
    const int sys = aud_system_error_get_last();
    // The number shown is the errno value, not the stack code, padded to at least four hex digits:
    // ENOENT, 2 on Linux, ends in (0x0002). It describes errno as it is now, so the message fits
    // the failure only if nothing has changed errno since.
    std::snprintf(buf, AUD_ERRBUF_SIZE, "System error: %s: (0x%04x)",
                  or_null_text(aud_system_error_get_description(sys)), static_cast<unsigned>(sys));
  } else {
    // Gives description, code and name. A code of 0x1234 without a row would still produce a
    // usable line: "(null): (0x1234=(null))".
    std::snprintf(buf, AUD_ERRBUF_SIZE, "%s: (0x%04x=%s)", or_null_text(aud_error_get_description(err)),
                  static_cast<unsigned>(err), or_null_text(aud_error_get_name(err)));
  }
  return buf;
}
