// Operating-system error numbers and their mapping onto the stack's codes.
#include "aud_error.h"

#include <cerrno>
#include <cstring>

namespace {

// Pairs one errno value with one stack code. Several errno values may share a code, as EPERM and
// EACCES both give AUD_ERR_ACCES, so a code can't be turned back into a single errno.
struct PosixRow {
  aud_error_t code;
  int sys;
};

// Scanned in order; the first row whose errno matches wins. On Linux some
// names share a number (EAGAIN/EWOULDBLOCK, ENOTSUP/EOPNOTSUPP), so later
// duplicates never change the result.
constexpr PosixRow posix_map[] = {
    {AUD_SUCCESS, 0},
    {AUD_ERR_INVALIDPARAMETER, EINVAL},
    {AUD_ERR_NOMEMORY, ENOMEM},
    {AUD_ERR_INTERRUPTED, EINTR},
    {AUD_ERR_NOTSUPPORTED, ENOTSUP},
    {AUD_ERR_TIMEDOUT, ETIMEDOUT},
    {AUD_ERR_TIMEDOUT, EAGAIN},
    {AUD_ERR_TIMEDOUT, EWOULDBLOCK},
    {AUD_ERR_NOTFOUND, ENOENT},
    {AUD_ERR_RANGE, ERANGE},
    {AUD_ERR_ACCES, EPERM},
    {AUD_ERR_ACCES, EACCES},
    {AUD_ERR_ADDRINUSE, EADDRINUSE},
    {AUD_ERR_ADDRNOTAVAIL, EADDRNOTAVAIL},
    {AUD_ERR_AFNOSUPPORT, EAFNOSUPPORT},
    {AUD_ERR_ALREADY, EALREADY},
    {AUD_ERR_ALREADY, EEXIST},
    {AUD_ERR_BADF, EBADF},
    {AUD_ERR_CONNABORTED, ECONNABORTED},
    {AUD_ERR_CONNREFUSED, ECONNREFUSED},
    {AUD_ERR_CONNRESET, ECONNRESET},
    {AUD_ERR_DESTADDRREQ, EDESTADDRREQ},
    {AUD_ERR_FAULT, EFAULT},
    {AUD_ERR_HOSTUNREACH, EHOSTUNREACH},
    {AUD_ERR_INPROGRESS, EINPROGRESS},
    {AUD_ERR_ISCONN, EISCONN},
    {AUD_ERR_MFILE, EMFILE},
    {AUD_ERR_MSGSIZE, EMSGSIZE},
    {AUD_ERR_NETDOWN, ENETDOWN},
    {AUD_ERR_NETRESET, ENETRESET},
    {AUD_ERR_NETUNREACH, ENETUNREACH},
    {AUD_ERR_NOBUFS, ENOBUFS},
    {AUD_ERR_NODATA, ENODATA},
    {AUD_ERR_NODEV, ENODEV},
    {AUD_ERR_NOPROTOOPT, ENOPROTOOPT},
    {AUD_ERR_NOTCONN, ENOTCONN},
    {AUD_ERR_NOTSOCK, ENOTSOCK},
    {AUD_ERR_PROTONOSUPPORT, EPROTONOSUPPORT},
    {AUD_ERR_PROTOTYPE, EPROTOTYPE},
    {AUD_ERR_SHUTDOWN, ESHUTDOWN},
    {AUD_ERR_SOCKTNOSUPPORT, ESOCKTNOSUPPORT},
    {AUD_ERR_DATATOOLONG, ENAMETOOLONG},
    {AUD_ERR_NOTSUPPORTED, EOPNOTSUPP},
};

}  // namespace

// errno is per thread and later library calls may overwrite it, so call this straight after the
// failure, on the same thread.
extern "C" int aud_system_error_get_last(void) {
  return errno;
}

// Takes an errno value, not a stack code. The text belongs to the C library and a later strerror
// call may overwrite it, so callers must neither free nor keep it.
extern "C" const char *aud_system_error_get_description(int err) {
  return std::strerror(err);
}

// A linear scan: 0 gives AUD_SUCCESS and EACCES gives AUD_ERR_ACCES.
extern "C" aud_error_t aud_error_from_system_error(int err) {
  for (const PosixRow &row : posix_map) {
    if (row.sys == err) {
      return row.code;
    }
  }
  // An errno without a row, such as EPIPE, ends here. The number itself is dropped, so its text
  // can be had only while errno still holds it.
  return AUD_ERR_SYSTEM;
}
