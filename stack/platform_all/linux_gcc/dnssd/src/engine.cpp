#include "engine_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <pthread.h>

namespace daved::mdns {

std::atomic<int64_t> g_clock_offset_us{0};

namespace {

void drain_eventfd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
}

}  // namespace

void poke_eventfd(int fd) {
  const uint64_t one = 1;
  // A full counter is still readable, which is all a wake-up needs.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

ReplyChannel::ReplyChannel() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ReplyChannel::~ReplyChannel() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void ReplyChannel::push(std::vector<Reply> &&replies) {
  if (replies.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_empty = queue_.empty();
  for (auto &r : replies) {
    if (std::find(cancelled_.begin(), cancelled_.end(), r.ref_id) == cancelled_.end()) {
      queue_.push_back(std::move(r));
    }
  }
  if (was_empty && !queue_.empty()) {
    poke_eventfd(fd_);
  }
}

void ReplyChannel::cancel(uint64_t ref_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.push_back(ref_id);
  std::erase_if(queue_, [ref_id](const Reply &r) { return r.ref_id == ref_id; });
  if (queue_.empty()) {
    drain_eventfd(fd_);
  }
}

void ReplyChannel::forget(uint64_t ref_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(cancelled_, ref_id);
}

std::vector<Reply> ReplyChannel::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Reply> out;
  out.swap(queue_);
  drain_eventfd(fd_);
  return out;
}

Engine::~Engine() {
  for (int fd : {sock_, wake_fd_, netlink_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool Engine::open_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int on = 1;
  const int ttl = 255;
  const unsigned char loop = 1;
  const unsigned char mttl = 255;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    ::close(fd);
    return false;
  }
  // A network of many devices answers one question with a burst of
  // datagrams; the default buffer (about 200 KiB) drops most of a thousand
  // devices' answers. Best effort: the system may cap it lower.
  const int rcvbuf = kReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kMdnsPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  sock_ = fd;
  return true;
}

bool Engine::start() {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0 || !open_socket()) {
    return false;
  }
  // Interface changes are picked up from netlink at once; the periodic
  // rescan covers a system where netlink cannot be had.
  netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (netlink_ >= 0) {
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(netlink_, reinterpret_cast<sockaddr *>(&nl), sizeof nl) != 0) {
      ::close(netlink_);
      netlink_ = -1;
    }
  }
  rescan_interfaces();
  thread_ = std::thread([this] {
    // Named, so that its wake-ups and CPU time can be told apart in /proc.
    pthread_setname_np(pthread_self(), "mdns-engine");
    run();
  });
  return true;
}

void Engine::stop() {
  post([this] { stopping_ = true; });
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Engine::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(cmd_mutex_);
    commands_.push_back(std::move(fn));
  }
  wake();
}

int Engine::poll_timeout_ms() const {
  // Rounded up, so the wait never ends just before its deadline.
  const auto wait = std::chrono::duration_cast<milliseconds>(next_deadline() - now() + microseconds(999));
  return static_cast<int>(
      std::clamp<int64_t>(wait.count(), 0, std::chrono::duration_cast<milliseconds>(kLongestWait).count()));
}

void Engine::run() {
  while (!stopping_) {
    // Sleeps until the next query, refresh, expiry or goodbye, or until a
    // datagram, a command or a link change comes: no fixed wake-ups.
    // What waits in the backlog is filed without sleeping first.
    const int timeout = backlog_.empty() ? poll_timeout_ms() : 0;
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {sock_, POLLIN, 0}, {netlink_, POLLIN, 0}};
    const int n = ::poll(fds, netlink_ >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) {
      continue;
    }
    if (fds[0].revents & POLLIN) {
      drain_eventfd(wake_fd_);
      std::vector<std::function<void()>> cmds;
      {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        cmds.swap(commands_);
      }
      for (auto &c : cmds) {
        c();
      }
    }
    // An overrun netlink socket reports an error instead of data; either
    // way the interfaces are read again (and the error cleared by recv).
    if (netlink_ >= 0 && (fds[2].revents & (POLLIN | POLLERR))) {
      rescan_interfaces(read_link_changes());
    }
    if ((fds[1].revents & POLLIN) || !backlog_.empty()) {
      receive();
    }
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      check_socket(fds[1].revents);
    }
    run_pass();
  }
}

void Engine::run_pass() {
  tick();
  flush_replies();
}

void Engine::start_driven(const std::vector<uint32_t> &interfaces, size_t cache_limit) {
  driven_ = true;
  if (cache_limit != 0) {
    cache_limit_ = cache_limit;
  }
  for (uint32_t index : interfaces) {
    ifaces_[index].index = index;
  }
}

std::set<uint32_t> Engine::read_link_changes() {
  std::set<uint32_t> removed;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  while ((n = ::recv(netlink_, buf, sizeof buf, 0)) > 0) {
    // Each header is checked against what is left of the datagram before
    // it is read; a length that runs past the end ends the walk.
    size_t left = static_cast<size_t>(n);
    const char *at = buf;
    while (left >= sizeof(nlmsghdr)) {
      const auto *h = reinterpret_cast<const nlmsghdr *>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) {
        break;
      }
      if (h->nlmsg_type == RTM_DELLINK && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        if (info->ifi_index > 0) {
          removed.insert(static_cast<uint32_t>(info->ifi_index));
        }
      }
      const size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= left) {
        break;
      }
      at += step;
      left -= step;
    }
  }
  return removed;
}

void Engine::check_socket(short revents) {
  int error = 0;
  socklen_t len = sizeof error;
  // A descriptor closed under the engine is not closed again: its number
  // may belong to another file by now.
  if ((revents & POLLNVAL) == 0) {
    ::getsockopt(sock_, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != EBADF && error != ENODEV && error != ENETDOWN) {
      return;  // a passing error, cleared by reading it
    }
    ::close(sock_);
  }
  sock_ = -1;
  if (!open_socket()) {
    return;  // tried again at the next change of the interfaces
  }
  // The new socket has joined nothing yet.
  std::set<uint32_t> all;
  for (const auto &[index, f] : ifaces_) {
    all.insert(index);
  }
  ifaces_.clear();
  rescan_interfaces();
  for (uint32_t index : all) {
    interface_came_up(index);
  }
}

void Engine::interface_came_up(uint32_t index) {
  for (auto &[key, q] : questions_) {
    q.schedule.erase(index);
  }
}

void Engine::rescan_interfaces(const std::set<uint32_t> &removed) {
  if (driven_) {
    return;
  }
  next_rescan_ = now() + kRescanInterval;
  if (sock_ < 0 && !open_socket()) {
    return;
  }
  std::map<uint32_t, Iface> found;
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return;
  }
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    const uint32_t index = ::if_nametoindex(i->ifa_name);
    if (index == 0 || found.count(index) != 0) {
      continue;
    }
    Iface f;
    f.index = index;
    f.addr = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
    f.running = (i->ifa_flags & IFF_RUNNING) != 0;
    found[index] = f;
  }
  ::freeifaddrs(list);

  // A link removed goes with what was learnt on it, even when a link made
  // anew has taken its index by now.
  for (auto it = ifaces_.begin(); it != ifaces_.end();) {
    if (found.count(it->first) == 0 || removed.count(it->first) != 0) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(kMdnsGroup);
      m.imr_ifindex = static_cast<int>(it->first);
      ::setsockopt(sock_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
      const uint32_t gone = it->first;
      it = ifaces_.erase(it);
      remove_records([gone](const CacheRecord &r) { return r.ifindex == gone; });
      for (auto &[key, q] : questions_) {
        q.schedule.erase(gone);
      }
      forced_.erase(gone);
    } else {
      ++it;
    }
  }
  for (const auto &[index, f] : found) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(kMdnsGroup);
    m.imr_address = f.addr;
    m.imr_ifindex = static_cast<int>(index);
    const bool joined = ::setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    const auto known = ifaces_.find(index);
    if (known == ifaces_.end()) {
      if (joined || errno == EADDRINUSE) {
        ifaces_[index] = f;
      }
      continue;
    }
    // Joined again: the system had dropped the membership, so the link was
    // made anew unseen. Or its carrier came back. Either way what was asked
    // on it may have been lost.
    if (joined || (f.running && !known->second.running)) {
      interface_came_up(index);
    }
    known->second = f;
  }
}

void Engine::receive() {
  // Real time, not the engine's clock: a test's offset must not change how
  // often the socket is read.
  read_socket();
  auto read_at = Clock::now();
  for (int filed = 0; filed < kFiledPerPass; ++filed) {
    if (Clock::now() - read_at >= kReadInterval) {
      read_socket();
      read_at = Clock::now();
    }
    if (backlog_.empty()) {
      return;
    }
    const Datagram d = std::move(backlog_.front());
    backlog_.pop_front();
    backlog_bytes_ -= d.bytes.size() + sizeof(Datagram);
    handle_datagram(d.bytes.data(), d.bytes.size(), d.ifindex);
  }
}

void Engine::read_socket() {
  constexpr unsigned kBatch = 16;
  read_buffers_.resize(kBatch * kDatagramLimit);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  alignas(cmsghdr) char control[kBatch][256];
  while (sock_ >= 0 && backlog_bytes_ < kBacklogLimit) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {read_buffers_.data() + i * kDatagramLimit, kDatagramLimit};
      from[i] = {};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = ::recvmmsg(sock_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      return;
    }
    for (int i = 0; i < n; ++i) {
      msghdr &mh = msgs[i].msg_hdr;
      if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        continue;
      }
      uint32_t ifindex = 0;
      bool to_group = false;
      for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          ifindex = static_cast<uint32_t>(info.ipi_ifindex);
          to_group = info.ipi_addr.s_addr == htonl(kMdnsGroup);
        }
      }
      // Answers come from port 5353 (RFC 6762, 6) and, since no question
      // asks for a unicast reply, only to the group: a datagram sent straight
      // to this host may come from anywhere and must not fill the cache (11).
      if (ifindex == 0 || !to_group || mh.msg_namelen < sizeof(sockaddr_in) ||
          ntohs(from[i].sin_port) != kMdnsPort) {
        continue;
      }
      const uint8_t *data = static_cast<const uint8_t *>(iov[i].iov_base);
      backlog_.push_back(Datagram{ifindex, std::vector<uint8_t>(data, data + msgs[i].msg_len)});
      backlog_bytes_ += msgs[i].msg_len + sizeof(Datagram);
    }
    if (static_cast<unsigned>(n) < kBatch) {
      return;
    }
  }
}

void Engine::handle_datagram(const uint8_t *data, size_t len, uint32_t ifindex) {
  if (ifaces_.count(ifindex) == 0) {
    return;
  }
  Message msg;
  if (parse_message(data, len, msg) && msg.is_response() && msg.opcode() == 0 && msg.rcode() == 0) {
    handle_response(msg, ifindex);
  }
}

namespace {

std::mutex g_engine_mutex;
Engine *g_engine = nullptr;
int g_users = 0;

}  // namespace

Engine *engine_acquire() {
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  if (g_engine == nullptr) {
    auto engine = std::make_unique<Engine>();
    if (!engine->start()) {
      return nullptr;
    }
    g_engine = engine.release();
  }
  ++g_users;
  return g_engine;
}

void engine_release() {
  Engine *stopping = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    if (g_users > 0 && --g_users == 0) {
      stopping = g_engine;
      g_engine = nullptr;
    }
  }
  if (stopping != nullptr) {
    stopping->stop();
    delete stopping;
  }
}

void engine_start_op(Engine *engine, OpSpec spec) {
  engine->post([engine, s = std::move(spec)]() mutable { engine->start_op(std::move(s)); });
}

void engine_stop_op(Engine *engine, uint64_t id) {
  engine->post([engine, id] { engine->stop_op(id); });
}

void engine_reconfirm(uint32_t ifindex, WireName name, uint16_t type, uint16_t klass,
                      std::vector<uint8_t> rdata) {
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  if (g_engine != nullptr) {
    Engine *e = g_engine;
    e->post([e, ifindex, name = std::move(name), type, klass, rdata = std::move(rdata)] {
      e->reconfirm(ifindex, name, type, klass, rdata);
    });
  }
}

EngineDriver::EngineDriver(const std::vector<uint32_t> &interfaces, size_t cache_limit)
    : engine_(std::make_unique<Engine>()) {
  engine_->start_driven(interfaces, cache_limit);
}

EngineDriver::~EngineDriver() = default;

void EngineDriver::start_op(OpSpec spec) {
  engine_->start_op(std::move(spec));
}

void EngineDriver::stop_op(uint64_t id) {
  engine_->stop_op(id);
}

void EngineDriver::receive(const uint8_t *data, size_t len, uint32_t ifindex) {
  engine_->handle_datagram(data, len, ifindex);
}

void EngineDriver::pass() {
  engine_->run_pass();
}

bool engine_run_on_thread(const std::function<void(Engine &)> &fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    if (g_engine == nullptr) {
      return false;
    }
    Engine *e = g_engine;
    e->post([e, fn, done] {
      fn(*e);
      done->set_value();
    });
  }
  return finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

int64_t engine_next_wakeup_ms() {
  int64_t ms = -1;
  return engine_run_on_thread([&ms](Engine &e) { ms = e.next_wakeup_ms(); }) ? ms : -1;
}

void engine_advance_clock(uint64_t microseconds_) {
  g_clock_offset_us.fetch_add(static_cast<int64_t>(microseconds_));
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  if (g_engine != nullptr) {
    g_engine->wake();
  }
}

}  // namespace daved::mdns
