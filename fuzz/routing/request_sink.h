// Where a fuzzed routing device's requests go: a datagram socket of our own
// on loopback, only ever drained.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace routing_fuzz {

struct Sink {
  int fd = -1;
  uint16_t port = 0;  // host order

  Sink() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
      __builtin_trap();
    }
    port = ntohs(sin.sin_port);
  }
  void drain() const {
    uint8_t buf[1500];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
};

}  // namespace routing_fuzz
