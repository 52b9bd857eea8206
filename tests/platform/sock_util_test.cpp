/*
 * Sends one buffer over loopback UDP and checks that it arrives as consecutive datagrams of at
 * most the segment size, with the length argument reporting the bytes sent.
 */
#include "dt_sock_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DtSockUtil, SendsConsecutiveSegments) {
  aud_sockaddr any{}, to{};
  aud_socket_t rx = AUD_SOCKET_INVALID, tx = AUD_SOCKET_INVALID;
  // Port 0 lets the system pick a free port, so the receiver's real address has to be read back
  // before sending.
  ASSERT_EQ(AUD_SUCCESS, aud_sockaddr_init(&any, AF_INET, "127.0.0.1", 0));
  ASSERT_EQ(AUD_SUCCESS, aud_socket_bind_datagram(&rx, &any));
  ASSERT_EQ(AUD_SUCCESS, aud_socket_bind_datagram(&tx, &any));
  ASSERT_EQ(AUD_SUCCESS, aud_socket_get_name(rx, &to));

  const std::string text = "0123456789abcdefghij";  // 20 bytes: 8 + 8 + 4
  size_t len = text.size();
  ASSERT_EQ(AUD_SUCCESS, dt_sendto_segments(tx, text.data(), &len, &to, 8));
  EXPECT_EQ(text.size(), len);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    char buf[64];
    size_t n = sizeof buf;
    // Each receive takes one datagram, so the boundaries show.
    ASSERT_EQ(AUD_SUCCESS, aud_socket_recv(rx, buf, &n));
    got.emplace_back(buf, n);
  }
  EXPECT_EQ((std::vector<std::string>{"01234567", "89abcdef", "ghij"}), got);

  // A failing send reports what went out before it.
  aud_socket_t closed = AUD_SOCKET_INVALID;
  // The length is both input and output, so it is set again.
  len = text.size();
  EXPECT_NE(AUD_SUCCESS, dt_sendto_segments(closed, text.data(), &len, &to, 8));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dt_sendto_segments(tx, text.data(), &len, &to, 0));
  aud_socket_close(&rx);
  aud_socket_close(&tx);
}

}  // namespace
