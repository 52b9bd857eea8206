/*
 * Pins down the error codes' texts, names and descriptions, and the mapping from errno values to
 * codes. Valid codes run from AUD_SUCCESS to AUD_ERR_DATATOOLONG, and the lookups answer null
 * outside that range. A system error takes its text and number from errno at the time of the call.
 */
#include "aud_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

TEST(AudError, MessagesFollowTheirForm) {
  aud_errbuf_t buf;
  EXPECT_STREQ("success", aud_error_message(AUD_SUCCESS, buf));
  EXPECT_STREQ("invalid state: (0x0005=INVALIDSTATE)", aud_error_message(AUD_ERR_INVALIDSTATE, buf));
  EXPECT_STREQ("data too long: (0x0035=DATATOOLONG)", aud_error_message(AUD_ERR_DATATOOLONG, buf));
  // The last code is 0x35, which is 53, so 54 is the first without an entry; both lookups give
  // null and the message prints that as (null).
  EXPECT_STREQ("(null): (0x0036=(null))", aud_error_message(54, buf));
}

TEST(AudError, SystemMessageDescribesCurrentErrno) {
  // The failed open leaves ENOENT, number 2, in errno, hence 0x0002 below. Whatever runs between
  // here and aud_error_message must leave errno alone.
  ASSERT_EQ(-1, open("/nonexistent/daved-error-test", O_RDONLY));
  aud_errbuf_t buf;
  const std::string expected = std::string("System error: ") + std::strerror(ENOENT) + ": (0x0002)";
  EXPECT_EQ(expected, aud_error_message(AUD_ERR_SYSTEM, buf));
}

TEST(AudError, NamesAndDescriptionsCoverExactlyTheTable) {
  // A code added after AUD_ERR_DATATOOLONG needs this bound moved, and the checks on 54 as well.
  for (aud_error_t code = 0; code <= AUD_ERR_DATATOOLONG; ++code) {
    EXPECT_NE(nullptr, aud_error_get_name(code)) << code;
    EXPECT_NE(nullptr, aud_error_get_description(code)) << code;
  }
  EXPECT_STREQ("INVALIDPARAMETER", aud_error_get_name(AUD_ERR_INVALIDPARAMETER));
  EXPECT_STREQ("DNS-SD system failed", aud_error_get_description(AUD_ERR_DNSSDFAIL));
  EXPECT_EQ(nullptr, aud_error_get_name(54));
  EXPECT_EQ(nullptr, aud_error_get_name(-1));
  EXPECT_EQ(nullptr, aud_error_get_description(54));
}

TEST(AudError, SystemErrorsMapFirstMatchWins) {
  // On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so those rows repeat a
  // number there. The last two rows show that an errno without a code of its own, or a negative
  // one, becomes AUD_ERR_SYSTEM.
  const struct {
    int sys;
    aud_error_t code;
  } cases[] = {
      {0, AUD_SUCCESS},
      {EWOULDBLOCK, AUD_ERR_TIMEDOUT},
      {EAGAIN, AUD_ERR_TIMEDOUT},
      {ETIMEDOUT, AUD_ERR_TIMEDOUT},
      {EEXIST, AUD_ERR_ALREADY},
      {EPERM, AUD_ERR_ACCES},
      {ENOTSUP, AUD_ERR_NOTSUPPORTED},
      {EOPNOTSUPP, AUD_ERR_NOTSUPPORTED},
      {ENAMETOOLONG, AUD_ERR_DATATOOLONG},
      {ECONNREFUSED, AUD_ERR_CONNREFUSED},
      {EPIPE, AUD_ERR_SYSTEM},
      {-7, AUD_ERR_SYSTEM},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.code, aud_error_from_system_error(c.sys)) << c.sys;
  }
}

TEST(AudError, SystemDescriptionIsTheSystemsText) {
  EXPECT_STREQ(std::strerror(EINVAL), aud_system_error_get_description(EINVAL));
  errno = EBADF;
  EXPECT_EQ(EBADF, aud_system_error_get_last());
}

}  // namespace
