#include "engine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <pthread.h>
#include <tuple>

namespace daved::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kMdnsPort = 5353;
constexpr uint32_t kMdnsGroup = 0xE00000FB;      // 224.0.0.251
constexpr size_t kPacketLimit = 1440;            // fits an Ethernet frame with IP and UDP headers
constexpr size_t kCacheLimit = 8192;             // records; a flood beyond it is not cached
constexpr int kReceiveBuffer = 2 * 1024 * 1024;  // bytes
constexpr auto kMaxQueryInterval = std::chrono::minutes(60);
constexpr auto kGoodbyeDelay = seconds(1);
constexpr auto kReconfirmWindow = seconds(3);
constexpr auto kRescanInterval = seconds(5);  // only while netlink cannot be had
// The longest sleep when nothing at all is due; any real deadline is sooner.
constexpr auto kLongestWait = std::chrono::minutes(60);

std::atomic<int64_t> g_clock_offset_us{0};

TimePoint now() {
  return Clock::now() + microseconds(g_clock_offset_us.load());
}

void drain_eventfd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
}

void poke_eventfd(int fd) {
  const uint64_t one = 1;
  // A full counter is still readable, which is all a wake-up needs.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Cache and question key: lower-cased name, type, interface.
using Key = std::tuple<WireName, uint16_t, uint32_t>;

struct CacheRecord {
  WireName name;
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ifindex = 0;
  std::vector<uint8_t> rdata;
  uint32_t ttl = 0;
  TimePoint received;
  TimePoint expires;
  int refresh_stage = 0;
  TimePoint next_refresh;
  bool reconfirming = false;
  TimePoint reconfirm_deadline;
  TimePoint reconfirm_requery;
  // A question asks for it; only records nobody asks about make room in a
  // full cache.
  bool asked = false;
};

// A list, so the expiry index can point at its records.
using CacheList = std::list<CacheRecord>;
using Cache = std::map<Key, CacheList>;

struct IfaceSchedule {
  TimePoint next;
  TimePoint::duration interval = seconds(1);
};

struct QuestionState {
  WireName name;
  uint16_t type = 0;
  uint32_t ifindex = 0;  // 0: every interface
  int users = 0;
  std::map<uint32_t, IfaceSchedule> schedule;
};

struct Op {
  OpSpec spec;
  WireName lower_name;  // the operation's name, lower-cased once
  // Resolve: what was last reported per interface (SRV data, TXT data).
  std::map<uint32_t, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> resolved;
};

struct Iface {
  uint32_t index = 0;
  in_addr addr{};
};

}  // namespace

class Engine {
 public:
  Engine() = default;
  ~Engine();
  bool start();
  // Without socket and thread: the caller hands in datagrams and runs passes.
  void start_driven(const std::vector<uint32_t> &interfaces, size_t cache_limit);
  void handle_datagram(const uint8_t *data, size_t len, uint32_t ifindex);
  void run_pass();
  void stop();
  void post(std::function<void()> fn);

  void start_op(OpSpec spec);
  void stop_op(uint64_t id);
  void reconfirm(uint32_t ifindex, const WireName &name, uint16_t type, uint16_t klass,
                 const std::vector<uint8_t> &rdata);
  void wake() { poke_eventfd(wake_fd_); }
  int64_t next_wakeup_ms() const { return poll_timeout_ms(); }

 private:
  void run();
  void rescan_interfaces();
  void receive();
  void handle_response(const Message &msg, uint32_t ifindex);
  void tick();
  void send_queries();
  void send_packet(uint32_t ifindex, const std::vector<uint8_t> &bytes);
  TimePoint next_deadline() const;
  int poll_timeout_ms() const;
  // Netlink reports interface changes; without it they are polled.
  bool periodic_rescan() const { return netlink_ < 0 && !driven_; }

  bool wanted(const WireName &lower_name, uint16_t type, uint32_t ifindex) const;
  bool cached(const Key &key, const std::vector<uint8_t> &rdata) const;
  // Drops the record nobody asks about that expires first; false if none.
  bool evict_unwanted();
  // Every change of a record's expiry or of its being asked for goes through
  // these, so the index of unasked records stays in step.
  void set_expires(CacheRecord &r, TimePoint expires);
  void set_asked(Cache::iterator entry, CacheList::iterator record, bool asked);
  // The cache records under a question's key (every interface for 0).
  void for_each_record_of(const WireName &lower_name, uint16_t type, uint32_t ifindex,
                          const std::function<void(Cache::iterator, CacheList::iterator)> &fn);
  void insert_record(Cache::iterator entry, CacheRecord record);
  // Takes a record out of its list and the index; the caller erases an
  // emptied list's entry.
  CacheRecord take_record(CacheList &list, CacheList::iterator record);
  void question_add(const WireName &name, uint16_t type, uint32_t ifindex);
  void question_remove(const WireName &name, uint16_t type, uint32_t ifindex);
  void request_query(const WireName &name, uint16_t type, uint32_t ifindex);
  // lower_name: the record's name lower-cased, as its cache key holds it.
  void record_added(const WireName &lower_name, const CacheRecord &r);
  void record_removed(const WireName &lower_name, const CacheRecord &r);
  // The operations that may want records of (name, type), in order of id.
  std::vector<Op *> ops_for(const WireName &lower_name, uint16_t type);
  void deliver_existing(Op &op);
  // True when the cache answers (name, type) on the interface with a record
  // that has more than half its TTL left; *stale_at is when the last of them
  // no longer does.
  bool fresh_answer(const WireName &lower_name, uint16_t type, uint32_t ifindex, TimePoint t,
                    TimePoint *stale_at) const;
  // False while the SRV and TXT pair is incomplete on that interface.
  bool update_resolve(Op &op, uint32_t ifindex);
  bool op_wants(const Op &op, const CacheRecord &r) const;
  void queue_reply(const Op &op, Reply reply);
  void flush_replies();
  void remove_records(const std::function<bool(const CacheRecord &)> &pred);

  int sock_ = -1;
  int wake_fd_ = -1;
  int netlink_ = -1;
  std::thread thread_;
  std::mutex cmd_mutex_;
  std::vector<std::function<void()>> commands_;
  bool stopping_ = false;
  bool driven_ = false;  // interfaces given, not scanned

  // Engine thread only from here on.
  std::map<uint32_t, Iface> ifaces_;
  TimePoint next_rescan_;
  Cache cache_;
  size_t cache_count_ = 0;
  size_t cache_limit_ = kCacheLimit;
  // The records nobody asks about, by expiry: the next to make room in a
  // full cache is the first.
  std::map<std::pair<TimePoint, const CacheRecord *>, std::pair<Cache::iterator, CacheList::iterator>>
      unasked_by_expiry_;
  std::map<Key, QuestionState> questions_;
  std::map<uint32_t, std::set<std::pair<WireName, uint16_t>>>
      forced_;  // interface -> (name, type) to ask now
  std::map<uint64_t, Op> ops_;
  // Operations by (lower-cased name, type) of what they ask for, ids in
  // ascending order; a query for every type is under kTypeANY.
  std::map<std::pair<WireName, uint16_t>, std::vector<uint64_t>> ops_by_question_;
  std::map<ReplyChannel *, std::pair<std::shared_ptr<ReplyChannel>, std::vector<Reply>>> outgoing_;
  std::minstd_rand rng_{0x6d646e73};
};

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

bool Engine::start() {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (wake_fd_ < 0 || sock_ < 0) {
    return false;
  }
  const int on = 1;
  const int ttl = 255;
  const unsigned char loop = 1;
  const unsigned char mttl = 255;
  if (::setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(sock_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::setsockopt(sock_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::setsockopt(sock_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) != 0 ||
      ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return false;
  }
  // A network of many devices answers one question with a burst of
  // datagrams; the default buffer (about 200 KiB) drops most of a thousand
  // devices' answers. Best effort: the system may cap it lower.
  const int rcvbuf = kReceiveBuffer;
  ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kMdnsPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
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
    const int timeout = poll_timeout_ms();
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
      char buf[8192];
      while (::recv(netlink_, buf, sizeof buf, 0) > 0) {
      }
      rescan_interfaces();
    }
    if (fds[1].revents & POLLIN) {
      receive();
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

void Engine::rescan_interfaces() {
  if (driven_) {
    return;
  }
  next_rescan_ = now() + kRescanInterval;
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
    found[index] = f;
  }
  ::freeifaddrs(list);

  for (auto it = ifaces_.begin(); it != ifaces_.end();) {
    if (found.count(it->first) == 0) {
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
    if (ifaces_.count(index) == 0) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(kMdnsGroup);
      m.imr_address = f.addr;
      m.imr_ifindex = static_cast<int>(index);
      if (::setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE) {
        ifaces_[index] = f;
      }
    }
  }
}

void Engine::receive() {
  // Bounded, so a flood cannot starve commands and timers.
  for (int i = 0; i < 64; ++i) {
    uint8_t buf[9000];
    sockaddr_in from{};
    char control[256];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock_, &mh, 0);
    if (n < 0) {
      return;
    }
    if ((mh.msg_flags & MSG_TRUNC) != 0) {
      continue;
    }
    uint32_t ifindex = 0;
    bool to_group = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = static_cast<uint32_t>(info.ipi_ifindex);
        to_group = info.ipi_addr.s_addr == htonl(kMdnsGroup);
      }
    }
    // Answers come from port 5353 (RFC 6762, 6) and, since no question asks
    // for a unicast reply, only to the group: a datagram sent straight to
    // this host may come from anywhere and must not fill the cache (11).
    if (ifindex == 0 || !to_group || ntohs(from.sin_port) != kMdnsPort) {
      continue;
    }
    handle_datagram(buf, static_cast<size_t>(n), ifindex);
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

// A browse hands the instance label of a PTR record's target to its callback
// as C text, so a label holding a NUL would read as a shorter namesake
// ("ev\0il" as "ev"), and its goodbye would remove that namesake.
bool instance_label_holds_nul(const std::vector<uint8_t> &target) {
  if (target.empty()) {
    return false;
  }
  const auto label = target.begin() + 1;
  const auto end = label + static_cast<long>(std::min<size_t>(target[0], target.size() - 1));
  return std::find(label, end, 0) != end;
}

// The PTR records of service enumeration and browsing ("<instance>.<type>"
// under a "_tcp" or "_udp" label) are shared records (RFC 6762, 10.2): a
// cache-flush bit on one of them must not retire the other instances.
bool is_shared_record(const Record &rec, const WireName &lower_name) {
  if (rec.type != kTypePTR) {
    return false;
  }
  const auto labels = labels_of(lower_name);
  return labels.size() >= 2 && std::any_of(labels.begin(), labels.end() - 1,
                                           [](const std::string &l) { return l == "_tcp" || l == "_udp"; });
}

}  // namespace

void Engine::handle_response(const Message &msg, uint32_t ifindex) {
  const TimePoint t = now();
  for (const Record &rec : msg.records) {
    if (rec.section == Section::authority || rec.klass != kClassIN ||
        (rec.type == kTypePTR && instance_label_holds_nul(rec.rdata))) {
      continue;
    }
    const Key key{lower(rec.name), rec.type, ifindex};
    const bool asked = wanted(std::get<0>(key), rec.type, ifindex);
    if (cache_count_ >= cache_limit_ && asked && rec.ttl != 0 && !cached(key, rec.rdata)) {
      // A full cache must not lock out what is asked for: the record nobody
      // asks about (a flood of them, say, with long lifetimes) that expires
      // first makes room.
      evict_unwanted();
    }
    const auto entry = cache_.try_emplace(key).first;
    auto &list = entry->second;
    if (rec.cache_flush && !is_shared_record(rec, std::get<0>(key))) {
      // RFC 6762, 10.2: other data of this unique record set, older than a
      // second, goes a second from now.
      for (auto &old : list) {
        if (old.rdata != rec.rdata && t - old.received > seconds(1) && old.expires > t + kGoodbyeDelay) {
          set_expires(old, t + kGoodbyeDelay);
        }
      }
    }
    auto it =
        std::find_if(list.begin(), list.end(), [&](const CacheRecord &c) { return c.rdata == rec.rdata; });
    if (it != list.end()) {
      if (rec.ttl == 0) {
        // A goodbye is honoured after a second (RFC 6762, 10.1).
        if (it->expires > t + kGoodbyeDelay) {
          set_expires(*it, t + kGoodbyeDelay);
        }
        it->refresh_stage = 4;
      } else {
        it->ttl = rec.ttl;
        it->received = t;
        set_expires(*it, t + seconds(rec.ttl));
        it->refresh_stage = 0;
        it->next_refresh = t + microseconds(static_cast<int64_t>(rec.ttl) * 800000);
        it->reconfirming = false;
      }
      continue;
    }
    if (rec.ttl == 0 || cache_count_ >= cache_limit_) {
      if (list.empty()) {
        cache_.erase(entry);
      }
      continue;
    }
    CacheRecord c;
    c.name = rec.name;
    c.type = rec.type;
    c.klass = rec.klass;
    c.ifindex = ifindex;
    c.rdata = rec.rdata;
    c.ttl = rec.ttl;
    c.received = t;
    c.expires = t + seconds(rec.ttl);
    c.next_refresh = t + microseconds(static_cast<int64_t>(rec.ttl) * 800000);
    c.asked = asked;
    insert_record(entry, std::move(c));
    record_added(std::get<0>(key), list.back());
  }
}

void Engine::insert_record(Cache::iterator entry, CacheRecord record) {
  auto &list = entry->second;
  list.push_back(std::move(record));
  ++cache_count_;
  CacheRecord &r = list.back();
  if (!r.asked) {
    unasked_by_expiry_.emplace(std::make_pair(r.expires, &r), std::make_pair(entry, std::prev(list.end())));
  }
}

CacheRecord Engine::take_record(CacheList &list, CacheList::iterator record) {
  if (!record->asked) {
    unasked_by_expiry_.erase({record->expires, &*record});
  }
  CacheRecord out = std::move(*record);
  list.erase(record);
  --cache_count_;
  return out;
}

void Engine::set_expires(CacheRecord &r, TimePoint expires) {
  if (!r.asked) {
    auto node = unasked_by_expiry_.extract({r.expires, &r});
    node.key() = {expires, &r};
    unasked_by_expiry_.insert(std::move(node));
  }
  r.expires = expires;
}

void Engine::set_asked(Cache::iterator entry, CacheList::iterator record, bool asked) {
  if (record->asked == asked) {
    return;
  }
  record->asked = asked;
  if (asked) {
    unasked_by_expiry_.erase({record->expires, &*record});
  } else {
    unasked_by_expiry_.emplace(std::make_pair(record->expires, &*record), std::make_pair(entry, record));
  }
}

void Engine::for_each_record_of(const WireName &lower_name, uint16_t type, uint32_t ifindex,
                                const std::function<void(Cache::iterator, CacheList::iterator)> &fn) {
  auto entry = cache_.lower_bound(Key{lower_name, type, ifindex});
  for (; entry != cache_.end() && std::get<0>(entry->first) == lower_name &&
         std::get<1>(entry->first) == type && (ifindex == 0 || std::get<2>(entry->first) == ifindex);
       ++entry) {
    for (auto r = entry->second.begin(); r != entry->second.end(); ++r) {
      fn(entry, r);
    }
  }
}

void Engine::remove_records(const std::function<bool(const CacheRecord &)> &pred) {
  std::vector<std::pair<WireName, CacheRecord>> removed;
  for (auto it = cache_.begin(); it != cache_.end();) {
    auto &list = it->second;
    for (auto r = list.begin(); r != list.end();) {
      const auto next = std::next(r);
      if (pred(*r)) {
        removed.emplace_back(std::get<0>(it->first), take_record(list, r));
      }
      r = next;
    }
    it = list.empty() ? cache_.erase(it) : std::next(it);
  }
  for (const auto &[lower_name, r] : removed) {
    record_removed(lower_name, r);
  }
}

bool Engine::wanted(const WireName &lower_name, uint16_t type, uint32_t ifindex) const {
  for (uint32_t idx : {0u, ifindex}) {
    if (questions_.count(Key{lower_name, type, idx}) != 0) {
      return true;
    }
  }
  return false;
}

bool Engine::cached(const Key &key, const std::vector<uint8_t> &rdata) const {
  auto it = cache_.find(key);
  return it != cache_.end() && std::any_of(it->second.begin(), it->second.end(),
                                           [&](const CacheRecord &c) { return c.rdata == rdata; });
}

bool Engine::evict_unwanted() {
  if (unasked_by_expiry_.empty()) {
    return false;
  }
  const auto [entry, record] = unasked_by_expiry_.begin()->second;
  const WireName lower_name = std::get<0>(entry->first);
  const CacheRecord gone = take_record(entry->second, record);
  if (entry->second.empty()) {
    cache_.erase(entry);
  }
  record_removed(lower_name, gone);
  return true;
}

void Engine::request_query(const WireName &name, uint16_t type, uint32_t ifindex) {
  forced_[ifindex].insert({name, type});
}

void Engine::tick() {
  const TimePoint t = now();
  if (periodic_rescan() && t >= next_rescan_) {
    rescan_interfaces();
  }
  remove_records(
      [t](const CacheRecord &r) { return r.expires <= t || (r.reconfirming && r.reconfirm_deadline <= t); });
  for (auto &[key, list] : cache_) {
    for (auto &r : list) {
      if (r.reconfirming && r.reconfirm_requery <= t) {
        request_query(r.name, r.type, r.ifindex);
        r.reconfirm_requery = r.reconfirm_deadline + seconds(1);
      }
      if (r.refresh_stage < 4 && r.next_refresh <= t) {
        // RFC 6762, 5.2: refresh at 80, 85, 90 and 95 % of the TTL plus up
        // to 2 % at random, while somebody still asks.
        if (r.asked) {
          request_query(r.name, r.type, r.ifindex);
        }
        ++r.refresh_stage;
        const int64_t ttl_us = static_cast<int64_t>(r.ttl) * 1000000;
        const int64_t jitter = static_cast<int64_t>(rng_() % 2001) * ttl_us / 100000;
        r.next_refresh = r.received + microseconds(ttl_us * (80 + 5 * r.refresh_stage) / 100 + jitter);
      }
    }
  }
  send_queries();
}

TimePoint Engine::next_deadline() const {
  TimePoint d = periodic_rescan() ? next_rescan_ : now() + kLongestWait;
  for (const auto &[key, list] : cache_) {
    for (const auto &r : list) {
      d = std::min(d, r.expires);
      if (r.refresh_stage < 4) {
        d = std::min(d, r.next_refresh);
      }
      if (r.reconfirming) {
        d = std::min({d, r.reconfirm_deadline, r.reconfirm_requery});
      }
    }
  }
  for (const auto &[key, q] : questions_) {
    for (const auto &[idx, s] : q.schedule) {
      d = std::min(d, s.next);
    }
    // A question not yet scheduled on an interface goes out at once.
    if (q.schedule.size() < (q.ifindex == 0 ? ifaces_.size() : ifaces_.count(q.ifindex))) {
      return now();
    }
  }
  if (!forced_.empty()) {
    return now();
  }
  return d;
}

void Engine::send_queries() {
  const TimePoint t = now();
  for (const auto &[index, iface] : ifaces_) {
    struct Ask {
      WireName name;
      WireName lower_name;
      uint16_t type;
    };
    std::vector<Ask> ask;
    for (auto &[key, q] : questions_) {
      if (q.ifindex != 0 && q.ifindex != index) {
        continue;
      }
      auto [it, fresh] = q.schedule.try_emplace(index);
      if (fresh) {
        it->second.next = t;
      }
      TimePoint stale_at;
      if (it->second.next <= t && fresh_answer(std::get<0>(key), q.type, index, t, &stale_at)) {
        // The cache already answers it (a resolve served by the additional
        // records of a browse answer, say): nothing to ask until the answer
        // has lived half its TTL; refreshes at 80 % ask for it by themselves.
        it->second.next = stale_at;
        continue;
      }
      if (it->second.next <= t) {
        ask.push_back(Ask{q.name, std::get<0>(key), q.type});
        // RFC 6762, 5.2: continuous querying, the interval doubling from a
        // second up to sixty minutes.
        it->second.next = t + it->second.interval;
        it->second.interval = std::min<TimePoint::duration>(it->second.interval * 2, kMaxQueryInterval);
      }
    }
    if (auto f = forced_.find(index); f != forced_.end()) {
      for (const auto &[name, type] : f->second) {
        WireName low = lower(name);
        if (std::none_of(ask.begin(), ask.end(),
                         [&, type = type](const Ask &a) { return a.type == type && a.lower_name == low; })) {
          ask.push_back(Ask{name, std::move(low), type});
        }
      }
    }
    size_t next = 0;
    while (next < ask.size()) {
      MessageWriter w(kPacketLimit);
      const size_t first = next;
      while (next < ask.size() && w.add_question(ask[next].name, ask[next].type, kClassIN)) {
        ++next;
      }
      if (next == first) {
        ++next;  // a question that fits no packet at all
        continue;
      }
      // Known-answer suppression (RFC 6762, 7.1): list what we hold with more
      // than half its TTL left; what no longer fits is simply not listed.
      bool full = false;
      for (size_t i = first; i < next && !full; ++i) {
        auto c = cache_.find(Key{ask[i].lower_name, ask[i].type, index});
        if (c == cache_.end()) {
          continue;
        }
        for (const auto &r : c->second) {
          if (r.reconfirming || r.expires - t < (r.expires - r.received) / 2) {
            continue;
          }
          const auto left = std::chrono::duration_cast<seconds>(r.expires - t).count();
          if (!w.add_answer(r.name, r.type, r.klass, static_cast<uint32_t>(left), r.rdata)) {
            full = true;
            break;
          }
        }
      }
      send_packet(index, w.bytes());
    }
  }
  forced_.clear();
}

void Engine::send_packet(uint32_t ifindex, const std::vector<uint8_t> &bytes) {
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(ifindex);
  if (::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  to.sin_addr.s_addr = htonl(kMdnsGroup);
  ::sendto(sock_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void Engine::question_add(const WireName &name, uint16_t type, uint32_t ifindex) {
  const WireName low = lower(name);
  auto &q = questions_[Key{low, type, ifindex}];
  if (q.users++ == 0) {
    q.name = name;
    q.type = type;
    q.ifindex = ifindex;
    for_each_record_of(low, type, ifindex,
                       [this](Cache::iterator entry, CacheList::iterator r) { set_asked(entry, r, true); });
  }
}

void Engine::question_remove(const WireName &name, uint16_t type, uint32_t ifindex) {
  const WireName low = lower(name);
  auto it = questions_.find(Key{low, type, ifindex});
  if (it != questions_.end() && --it->second.users <= 0) {
    questions_.erase(it);
    // Another question (on every interface, or on the record's own) may
    // still ask for them.
    for_each_record_of(low, type, ifindex, [this, &low, type](Cache::iterator entry, CacheList::iterator r) {
      set_asked(entry, r, wanted(low, type, r->ifindex));
    });
  }
}

namespace {

// The record types an operation asks for: a browse its PTR records, a
// resolve the SRV and TXT pair, a query the type it names.
template <typename Fn>
void for_each_question_type(const OpSpec &s, Fn fn) {
  switch (s.kind) {
    case OpKind::browse:
      fn(kTypePTR);
      break;
    case OpKind::resolve:
      fn(kTypeSRV);
      fn(kTypeTXT);
      break;
    case OpKind::query:
      fn(s.rrtype);
      break;
  }
}

}  // namespace

void Engine::start_op(OpSpec spec) {
  Op &op = ops_[spec.id];
  op.spec = std::move(spec);
  op.lower_name = lower(op.spec.name);
  const auto &s = op.spec;
  for_each_question_type(s, [&](uint16_t type) {
    question_add(s.name, type, s.ifindex);
    auto &ids = ops_by_question_[{op.lower_name, type}];
    ids.insert(std::upper_bound(ids.begin(), ids.end(), s.id), s.id);
  });
  deliver_existing(op);
}

void Engine::stop_op(uint64_t id) {
  auto it = ops_.find(id);
  if (it == ops_.end()) {
    return;
  }
  const auto &s = it->second.spec;
  for_each_question_type(s, [&](uint16_t type) {
    question_remove(s.name, type, s.ifindex);
    const auto ids = ops_by_question_.find({it->second.lower_name, type});
    if (ids != ops_by_question_.end()) {
      std::erase(ids->second, id);
      if (ids->second.empty()) {
        ops_by_question_.erase(ids);
      }
    }
  });
  // What this pass queued for it (a start and a stop in one batch of
  // commands) goes too: after this nothing for it reaches the channel.
  if (auto o = outgoing_.find(s.channel.get()); o != outgoing_.end()) {
    std::erase_if(o->second.second, [id](const Reply &r) { return r.ref_id == id; });
  }
  s.channel->forget(id);
  ops_.erase(it);
}

void Engine::reconfirm(uint32_t ifindex, const WireName &name, uint16_t type, uint16_t klass,
                       const std::vector<uint8_t> &rdata) {
  const TimePoint t = now();
  for (auto &[key, list] : cache_) {
    for (auto &r : list) {
      if ((ifindex != 0 && r.ifindex != ifindex) || r.type != type || r.klass != klass) {
        continue;
      }
      bool match = names_equal(r.name, name) && (rdata.empty() || r.rdata == rdata);
      // The PTR that points at an instance is what a stale advert leaves behind.
      if (!match && type == kTypePTR && rdata.empty()) {
        const WireName target(r.rdata.begin(), r.rdata.end());
        match = names_equal(target, name);
      }
      if (match && !r.reconfirming) {
        r.reconfirming = true;
        r.reconfirm_deadline = t + kReconfirmWindow;
        r.reconfirm_requery = t + seconds(1);
        request_query(r.name, r.type, r.ifindex);
      }
    }
  }
}

bool Engine::op_wants(const Op &op, const CacheRecord &r) const {
  const auto &s = op.spec;
  // The name matched already: the operation was found by it.
  if (s.ifindex != 0 && s.ifindex != r.ifindex) {
    return false;
  }
  switch (s.kind) {
    case OpKind::browse:
      return r.type == kTypePTR;
    case OpKind::resolve:
      return r.type == kTypeSRV || r.type == kTypeTXT;
    case OpKind::query:
      return (s.rrtype == kTypeANY || s.rrtype == r.type) && (s.rrclass == kTypeANY || s.rrclass == r.klass);
  }
  return false;
}

void Engine::queue_reply(const Op &op, Reply reply) {
  reply.ref_id = op.spec.id;
  auto &slot = outgoing_[op.spec.channel.get()];
  slot.first = op.spec.channel;
  slot.second.push_back(std::move(reply));
}

void Engine::flush_replies() {
  for (auto &[ptr, slot] : outgoing_) {
    slot.first->push(std::move(slot.second));
  }
  outgoing_.clear();
}

namespace {

// A browse answer's instance: the PTR target's first label, provided the
// rest is the browsed base type in "local.".
bool browse_instance(const std::vector<uint8_t> &rdata, const WireName &base, std::string &instance) {
  const WireName target(rdata.begin(), rdata.end());
  if (target.empty() || target[0] == '\0') {
    return false;
  }
  const size_t n = static_cast<uint8_t>(target[0]);
  if (1 + n >= target.size() || !names_equal(target.substr(1 + n), base)) {
    return false;
  }
  instance = target.substr(1, n);
  return true;
}

Reply record_reply(const CacheRecord &r, bool add, TimePoint t) {
  Reply reply;
  reply.flags = add ? 0x2u : 0u;
  reply.ifindex = r.ifindex;
  reply.name = name_to_text(r.name);
  reply.rrtype = r.type;
  reply.rrclass = r.klass;
  reply.data = r.rdata;
  reply.ttl = add ? static_cast<uint32_t>(
                        std::max<int64_t>(0, std::chrono::duration_cast<seconds>(r.expires - t).count()))
                  : 0;
  return reply;
}

}  // namespace

std::vector<Op *> Engine::ops_for(const WireName &lower_name, uint16_t type) {
  std::vector<uint64_t> ids;
  for (uint16_t t : {type, kTypeANY}) {
    if (const auto it = ops_by_question_.find({lower_name, t}); it != ops_by_question_.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    if (type == kTypeANY) {
      break;
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Op *> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    out.push_back(&ops_.at(id));
  }
  return out;
}

void Engine::record_added(const WireName &lower_name, const CacheRecord &r) {
  for (Op *found : ops_for(lower_name, r.type)) {
    Op &op = *found;
    if (!op_wants(op, r)) {
      continue;
    }
    if (op.spec.kind == OpKind::browse) {
      std::string instance;
      if (browse_instance(r.rdata, op.spec.browse_base, instance)) {
        Reply reply;
        reply.flags = 0x2;
        reply.ifindex = r.ifindex;
        reply.name = instance;
        reply.regtype = op.spec.reply_type;
        reply.domain = "local.";
        queue_reply(op, std::move(reply));
      }
    } else if (op.spec.kind == OpKind::resolve) {
      update_resolve(op, r.ifindex);
    } else {
      queue_reply(op, record_reply(r, true, now()));
    }
  }
}

void Engine::record_removed(const WireName &lower_name, const CacheRecord &r) {
  for (Op *found : ops_for(lower_name, r.type)) {
    Op &op = *found;
    if (!op_wants(op, r)) {
      continue;
    }
    if (op.spec.kind == OpKind::browse) {
      std::string instance;
      if (browse_instance(r.rdata, op.spec.browse_base, instance)) {
        Reply reply;
        reply.ifindex = r.ifindex;
        reply.name = instance;
        reply.regtype = op.spec.reply_type;
        reply.domain = "local.";
        queue_reply(op, std::move(reply));
      }
    } else if (op.spec.kind == OpKind::resolve) {
      // What is left may still resolve (a newer record of the pair, only
      // reported when it differs from what was); if nothing is, the next
      // complete pair is reported afresh.
      if (!update_resolve(op, r.ifindex)) {
        op.resolved.erase(r.ifindex);
      }
    } else {
      queue_reply(op, record_reply(r, false, now()));
    }
  }
}

bool Engine::update_resolve(Op &op, uint32_t ifindex) {
  auto srv = cache_.find(Key{op.lower_name, kTypeSRV, ifindex});
  auto txt = cache_.find(Key{op.lower_name, kTypeTXT, ifindex});
  if (srv == cache_.end() || txt == cache_.end() || srv->second.empty() || txt->second.empty()) {
    return false;
  }
  // The newest record of each: an older one is on its way out after a
  // cache-flush.
  const auto &s = srv->second.back().rdata;
  const auto &x = txt->second.back().rdata;
  auto known = op.resolved.find(ifindex);
  if (known != op.resolved.end() && known->second.first == s && known->second.second == x) {
    return true;
  }
  op.resolved[ifindex] = {s, x};
  Reply reply;
  reply.ifindex = ifindex;
  reply.name = name_to_text(op.spec.name);
  reply.host = name_to_text(WireName(s.begin() + 6, s.end()));
  std::memcpy(&reply.port_net, s.data() + 4, 2);  // already in network order
  reply.data = x;
  queue_reply(op, std::move(reply));
  return true;
}

bool Engine::fresh_answer(const WireName &lower_name, uint16_t type, uint32_t ifindex, TimePoint t,
                          TimePoint *stale_at) const {
  // A browse's PTR records are shared: others may answer it, so it is asked
  // whatever the cache holds; so is a question for every type.
  if (type == kTypePTR || type == kTypeANY) {
    return false;
  }
  const auto c = cache_.find(Key{lower_name, type, ifindex});
  if (c == cache_.end()) {
    return false;
  }
  bool fresh = false;
  for (const auto &r : c->second) {
    const TimePoint half_life = r.expires - (r.expires - r.received) / 2;
    if (!r.reconfirming && half_life > t) {
      *stale_at = fresh ? std::max(*stale_at, half_life) : half_life;
      fresh = true;
    }
  }
  return fresh;
}

void Engine::deliver_existing(Op &op) {
  // The records under the operation's own name, looked up, never searched
  // for: in key order, as the cache holds them.
  std::vector<const CacheRecord *> hits;
  auto collect = [&](Cache::const_iterator entry) {
    for (const auto &r : entry->second) {
      if (op_wants(op, r)) {
        hits.push_back(&r);
      }
    }
  };
  for (auto entry = cache_.lower_bound(Key{op.lower_name, 0, 0});
       entry != cache_.end() && std::get<0>(entry->first) == op.lower_name; ++entry) {
    const uint16_t type = std::get<1>(entry->first);
    bool asked = false;
    for_each_question_type(op.spec, [&](uint16_t t) { asked = asked || t == type || t == kTypeANY; });
    if (asked) {
      collect(entry);
    }
  }
  for (const CacheRecord *r : hits) {
    if (op.spec.kind == OpKind::resolve) {
      update_resolve(op, r->ifindex);
    } else if (op.spec.kind == OpKind::browse) {
      std::string instance;
      if (browse_instance(r->rdata, op.spec.browse_base, instance)) {
        Reply reply;
        reply.flags = 0x2;
        reply.ifindex = r->ifindex;
        reply.name = instance;
        reply.regtype = op.spec.reply_type;
        reply.domain = "local.";
        queue_reply(op, std::move(reply));
      }
    } else {
      queue_reply(op, record_reply(*r, true, now()));
    }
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

int64_t engine_next_wakeup_ms() {
  auto answer = std::make_shared<std::promise<int64_t>>();
  std::future<int64_t> result = answer->get_future();
  {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    if (g_engine == nullptr) {
      return -1;
    }
    Engine *e = g_engine;
    e->post([e, answer] { answer->set_value(e->next_wakeup_ms()); });
  }
  return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? result.get() : -1;
}

void engine_advance_clock(uint64_t microseconds_) {
  g_clock_offset_us.fetch_add(static_cast<int64_t>(microseconds_));
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  if (g_engine != nullptr) {
    g_engine->wake();
  }
}

}  // namespace daved::mdns
