// Receiving a datagram with its destination, arrival interface and TTL.
//
// Linux has no IP_RECVDSTADDR or IP_RECVIF: IP_PKTINFO carries the arrival
// interface's index and the packet's destination address, the interface's
// name is looked up from the index, and the TTL arrives as an int in an
// IP_TTL control message.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "aud_socket.h"
#include "aud_sockaddr_system.h"

namespace {

// If the control messages need more than this, the kernel sets MSG_CTRUNC and none of them is
// used.
constexpr size_t control_room = 1024;

// The flag is set only when a name was really copied. Without a buffer, or when the index no
// longer has a name, it stays clear.
void copy_interface_name(aud_socket_recv_info &info, int index) {
  char name[IF_NAMESIZE] = {};
  if (info.ifname == nullptr || info.ifname_size <= 0 ||
      if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
    return;
  }
  // A long name is cut to fit: "wlan0" with room for 4 copies "wlan", and the terminator then
  // makes it "wla".
  size_t len = std::min(std::strlen(name) + 1, static_cast<size_t>(info.ifname_size));
  std::memcpy(info.ifname, name, len);
  info.ifname[len - 1] = '\0';
  info.flags |= AUD_SOCKET_RECV_INFO_IFNAME;
}

}  // namespace

extern "C" aud_error_t aud_socket_recv_destination(aud_socket_t sock, void *buf, size_t *len,
                                                   aud_socket_recv_info *info) {
  if (!aud_socket_is_valid(sock) || buf == nullptr || len == nullptr || info == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The flags carry the request in and the answer out. They are cleared before receiving, so a
  // failure claims no field as filled.
  const int asked = info->flags;
  info->flags = 0;

  aud_platform::SystemAddress sender;
  iovec data{buf, *len};
  // The CMSG macros read headers straight from this buffer, so it needs their alignment.
  alignas(cmsghdr) unsigned char control[control_room];
  msghdr msg{};
  if (asked & AUD_SOCKET_RECV_INFO_FROM) {
    msg.msg_name = sender.get();
    msg.msg_namelen = sizeof sender.storage;
  }
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;

  ssize_t got = recvmsg(sock, &msg, 0);
  if (got < 0) {
    return aud_error_from_system_error(errno);
  }
  *len = static_cast<size_t>(got);
  if (asked & AUD_SOCKET_RECV_INFO_FROM) {
    aud_platform::from_system(sender.get(), msg.msg_namelen, info->from);
    info->flags |= AUD_SOCKET_RECV_INFO_FROM;
  }
  // The datagram has already been taken from the socket, so this is still a success; the flags
  // show that only the sender may be known.
  if (msg.msg_controllen < sizeof(cmsghdr) || (msg.msg_flags & MSG_CTRUNC)) {
    return AUD_SUCCESS;
  }

  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // A length below the header's own would make the payload subtraction wrap to a huge value.
    if (c->cmsg_len < CMSG_LEN(0)) {
      break;
    }
    if (c->cmsg_level != IPPROTO_IP) {
      continue;
    }
    const size_t payload = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_type == IP_TTL && (asked & AUD_SOCKET_RECV_INFO_TTL) && payload >= sizeof(int)) {
      int ttl = 0;
      // Copied because the payload need not be aligned for its type.
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      info->ttl = static_cast<uint8_t>(std::clamp(ttl, 0, 255));
      info->flags |= AUD_SOCKET_RECV_INFO_TTL;
    } else if (c->cmsg_type == IP_PKTINFO && payload >= sizeof(in_pktinfo)) {
      in_pktinfo pktinfo;
      std::memcpy(&pktinfo, CMSG_DATA(c), sizeof pktinfo);
      if (asked & AUD_SOCKET_RECV_INFO_DEST) {
        // IP_PKTINFO carries no port, so the destination's port is set to 0.
        aud_sockaddr_init_inet(&info->dest, pktinfo.ipi_addr.s_addr, 0);
        info->flags |= AUD_SOCKET_RECV_INFO_DEST;
      }
      if (asked & AUD_SOCKET_RECV_INFO_IFINDEX) {
        info->ifindex = pktinfo.ipi_ifindex;
        info->flags |= AUD_SOCKET_RECV_INFO_IFINDEX;
      }
      if (asked & AUD_SOCKET_RECV_INFO_IFNAME) {
        copy_interface_name(*info, pktinfo.ipi_ifindex);
      }
    }
  }
  return AUD_SUCCESS;
}
