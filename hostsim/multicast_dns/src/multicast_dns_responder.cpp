/*
 * Runs one background thread that polls a UDP socket and an eventfd, decodes queries, matches them
 * against records built afresh from the stored services, and multicasts or unicasts the result.
 * Records are built per interface, since the address record depends on where the packet leaves.
 * Public calls work on the same state under one mutex and send announcements and goodbyes from the
 * caller's own thread, so the socket options are shared too. Answers to be delayed sit in a list
 * that the thread drains between polls. start comes first: it fills the interface table that
 * announcing, answering and removing walk through.
 */
#include "multicast_dns_responder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace daved_hostsim {

namespace {

constexpr uint16_t kPort = 5353;
constexpr uint32_t kGroup = 0xE00000FB;  // 224.0.0.251
// Keeps a packet, with its IP and UDP headers, below the usual 1500-byte Ethernet MTU.
constexpr size_t kMaxPacket = 1400;

// Names are handled as lists of labels; comparisons ignore ASCII case.
using Labels = std::vector<std::string>;

// Changes A to Z only, without the locale, so UTF-8 bytes in instance names pass through
// untouched.
std::string fold(const std::string &s) {
  std::string o = s;
  for (auto &c : o) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return o;
}

bool same_name(const Labels &a, const Labels &b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
}

// Dots inside a label are not escaped, so the single label "a.b" and the two labels "a" and "b"
// give the same text. Use it for the logs of questions and known answers, and same_name for
// comparing.
std::string text_of(const Labels &name) {
  std::string text;
  for (const auto &l : name) {
    text += l + ".";
  }
  return text;
}

// Empty labels are dropped, so a trailing or doubled dot does no harm: "_x._udp." gives two
// labels. An empty label inside a name would otherwise be encoded as the zero byte that ends it.
Labels split(const std::string &dotted) {
  Labels out;
  std::string cur;
  for (char c : dotted) {
    if (c == '.') {
      if (!cur.empty()) {
        out.push_back(cur);
      }
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) {
    out.push_back(cur);
  }
  return out;
}

Labels join(std::initializer_list<Labels> parts) {
  Labels out;
  for (const auto &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Writes the uncompressed wire form: {"a", "local"} becomes 1 'a' 5 'local' 0, nine bytes. The
// length goes into one byte unchecked, so callers must keep labels within the 63 bytes DNS allows.
std::vector<uint8_t> encode_name(const Labels &n) {
  std::vector<uint8_t> out;
  for (const auto &l : n) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// What the responder reads from a query: questions and known answers.
struct Incoming {
  bool query = false;
  uint16_t id = 0;
  std::vector<std::pair<Labels, uint16_t>> questions;
  struct Known {
    Labels name;
    uint16_t type;
    uint32_t ttl;
    std::vector<uint8_t> rdata;  // names in it expanded
  };
  std::vector<Known> known;
};

// Bounds-checked view of a packet. It does not own the bytes, so the buffer must outlive it.
class Reader {
 public:
  Reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
  bool u16(size_t at, uint16_t &v) const {
    if (at + 2 > n_) {
      return false;
    }
    v = static_cast<uint16_t>(d_[at] << 8 | d_[at + 1]);
    return true;
  }
  // Reads a name at `at`, following pointers (which must go backwards).
  bool name(size_t &at, Labels &out) const {
    out.clear();
    size_t p = at;
    // Each pointer must land before the previous jump's target, or before the name's start for the
    // first one. Targets therefore strictly decrease and a crafted loop cannot hang the reader.
    size_t limit = at;
    bool moved = false;
    for (int hops = 0; hops < 64;) {
      if (p >= n_) {
        return false;
      }
      const uint8_t len = d_[p];
      if (len >= 0xC0) {
        if (p + 1 >= n_) {
          return false;
        }
        // The low 6 bits and the next byte form a 14-bit offset from the packet's start: C0 0C
        // points to byte 12, right after the header.
        const size_t to = static_cast<size_t>(len & 0x3F) << 8 | d_[p + 1];
        if (to >= limit) {
          return false;
        }
        // The caller goes on after the first pointer, not where the name's text ended. For a
        // pointer at byte 40, at becomes 42 however many further jumps follow.
        if (!moved) {
          at = p + 2;
        }
        moved = true;
        limit = to;
        p = to;
        ++hops;
        continue;
      }
      // Lengths 64 to 191 have a top-bit pattern that is neither a plain label nor a pointer, so
      // the name is rejected.
      if (len > 63) {
        return false;
      }
      if (len == 0) {
        if (!moved) {
          at = p + 1;
        }
        return true;
      }
      if (p + 1 + len > n_) {
        return false;
      }
      out.emplace_back(reinterpret_cast<const char *>(d_ + p + 1), len);
      p += 1 + len;
    }
    return false;
  }

 private:
  const uint8_t *d_;
  size_t n_;
};

// Returns false at the first field that overruns the packet, and may then leave in partly filled,
// so callers must discard it. Reading stops after the answer section, which is where a query
// carries its known answers.
bool decode(const uint8_t *d, size_t n, Incoming &in) {
  Reader r(d, n);
  uint16_t flags, qd, an;
  if (!r.u16(0, in.id) || !r.u16(2, flags) || !r.u16(4, qd) || !r.u16(6, an)) {
    return false;
  }
  // Top bit clear means a query, and the four opcode bits must be zero for a standard one.
  in.query = (flags & 0x8000) == 0 && ((flags >> 11) & 0xF) == 0;
  size_t at = 12;
  for (unsigned i = 0; i < qd; ++i) {
    Labels name;
    uint16_t type, klass;
    if (!r.name(at, name) || !r.u16(at, type) || !r.u16(at + 2, klass)) {
      return false;
    }
    at += 4;
    in.questions.emplace_back(name, type);
  }
  for (unsigned i = 0; i < an; ++i) {
    Incoming::Known k;
    uint16_t klass, hi, lo, rdlen;
    if (!r.name(at, k.name) || !r.u16(at, k.type) || !r.u16(at + 2, klass) || !r.u16(at + 4, hi) ||
        !r.u16(at + 6, lo) || !r.u16(at + 8, rdlen)) {
      return false;
    }
    k.ttl = static_cast<uint32_t>(hi) << 16 | lo;
    at += 10;
    if (at + rdlen > n) {
      return false;
    }
    // An SRV record has priority, weight and port, six bytes, before its target name; a PTR record
    // starts with the name.
    size_t fixed = k.type == 33 ? 6 : 0;
    if (k.type == 12 || k.type == 33) {
      if (rdlen < fixed + 1) {
        return false;
      }
      k.rdata.assign(d + at, d + at + fixed);
      size_t p = at + fixed;
      // The target may be compressed against the rest of the packet. Expanding it gives the same
      // form that records_of produces, so suppression can compare rdata byte by byte.
      Labels target;
      if (!r.name(p, target)) {
        return false;
      }
      const auto enc = encode_name(target);
      k.rdata.insert(k.rdata.end(), enc.begin(), enc.end());
    } else {
      k.rdata.assign(d + at, d + at + rdlen);
    }
    // Moves on by the declared length, not by where the target name ended, so the next record is
    // found from rdlen alone.
    at += rdlen;
    in.known.push_back(std::move(k));
  }
  return true;
}

struct Rec {
  Labels name;
  uint16_t type;
  bool unique;  // cache-flush bit
  uint32_t ttl;
  std::vector<uint8_t> rdata;
};

// Builds one response packet. The 12-byte header is reserved up front and its counts are patched
// after each addition, so bytes() is a complete message at any moment.
class Writer {
 public:
  explicit Writer(uint16_t id = 0) : b_(12, 0) {
    b_[0] = static_cast<uint8_t>(id >> 8);
    b_[1] = static_cast<uint8_t>(id);
    b_[2] = 0x84;  // response, authoritative
  }
  size_t size() const { return b_.size(); }
  // Questions go before any record.
  void question(const Labels &name, uint16_t type) {
    const auto n = encode_name(name);
    b_.insert(b_.end(), n.begin(), n.end());
    put16(type);
    put16(1);
    ++questions_;
    b_[4] = static_cast<uint8_t>(questions_ >> 8);
    b_[5] = static_cast<uint8_t>(questions_);
  }
  // The TTL is passed apart from the record, so the same record can go out with its normal
  // lifetime, with 0 as a goodbye or capped for a legacy asker.
  void add(const Rec &r, uint32_t ttl) {
    const auto n = encode_name(r.name);
    b_.insert(b_.end(), n.begin(), n.end());
    put16(r.type);
    // Class IN is 1; a unique record gets the top bit as well, giving 0x8001, which tells caches
    // to replace what they hold.
    put16(static_cast<uint16_t>(1 | (r.unique ? 0x8000 : 0)));
    put16(static_cast<uint16_t>(ttl >> 16));
    put16(static_cast<uint16_t>(ttl));
    put16(static_cast<uint16_t>(r.rdata.size()));
    b_.insert(b_.end(), r.rdata.begin(), r.rdata.end());
    ++count_;
    b_[6] = static_cast<uint8_t>(count_ >> 8);
    b_[7] = static_cast<uint8_t>(count_);
  }
  // Looks at records only; a packet holding just questions still counts as empty.
  bool empty() const { return count_ == 0; }
  const std::vector<uint8_t> &bytes() const { return b_; }

 private:
  void put16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> b_;
  unsigned count_ = 0;
  unsigned questions_ = 0;
};

}  // namespace

// State and work behind the public class. Only receive and run lock the mutex themselves; the
// helpers that touch services, ifaces or delayed expect the caller to hold it, and locking again
// inside them would deadlock, as the mutex is not recursive.
struct MulticastDnsResponder::Impl {
  MulticastDnsResponderOptions opt;
  int sock = -1;
  int wake = -1;
  std::thread thread;
  std::mutex mutex;  // guards everything below
  bool running = false;
  bool silent = false;
  int next_id = 1;
  std::map<int, MdnsService> services;
  // Interface index to its first IPv4 address. Index 0 is not entered, so a packet whose arrival
  // interface is unknown finds no match.
  std::map<uint32_t, in_addr> ifaces;
  size_t questions = 0;
  std::vector<std::string> known;
  std::vector<std::string> asked;

  // Answers that hold a shared record wait 20-120 ms (RFC 6762, 6), so that
  // the responses of many devices to one question spread out as on a real
  // network; answers made only of unique records leave at once.
  using Clock = std::chrono::steady_clock;
  // An answer waiting for its time. The records are held as built when the question came, each
  // with the TTL to send.
  struct Delayed {
    Clock::time_point due;
    uint32_t ifindex;
    std::vector<std::pair<Rec, uint32_t>> answers;
    bool legacy;
    Incoming in;  // legacy only: the id and questions to echo
    sockaddr_in from;
  };
  std::vector<Delayed> delayed;
  std::mt19937 random{std::random_device{}()};
  std::vector<int> delays_ms;

  // An answer already waiting on the interface goes out once, not once per
  // repeated question.
  bool waiting(uint32_t ifindex, const Rec &r) const {
    return std::any_of(delayed.begin(), delayed.end(), [&](const Delayed &d) {
      return !d.legacy && d.ifindex == ifindex &&
             std::any_of(d.answers.begin(), d.answers.end(), [&](const auto &a) {
               return a.first.type == r.type && same_name(a.first.name, r.name) && a.first.rdata == r.rdata;
             });
    });
  }

  void send_due(Clock::time_point now) {
    // The list is not sorted by due time, so all of it is checked. After an erase the next entry
    // slides into slot i, which is why i advances only past entries that stay.
    for (size_t i = 0; i < delayed.size();) {
      if (delayed[i].due > now) {
        ++i;
        continue;
      }
      Delayed d = std::move(delayed[i]);
      delayed.erase(delayed.begin() + static_cast<long>(i));
      if (d.legacy) {
        answer_legacy(d.answers, d.in, d.from);
      } else {
        send(d.ifindex, d.answers);
      }
    }
  }

  // Milliseconds until the next delayed answer is due, at most `cap`.
  int wait_ms(int cap) const {
    const Clock::time_point now = Clock::now();
    int ms = cap;
    for (const Delayed &d : delayed) {
      // The cast cuts off the fraction, so one is added: 2.7 ms left becomes 3, and poll does not
      // wake early and spin. Overdue entries come out as 0.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.due - now).count() + 1;
      ms = std::min<int>(ms, static_cast<int>(std::max<long long>(left, 0)));
    }
    return ms;
  }

  // Builds the full record set of a service as seen on one interface. with_ptr_meta adds the
  // record listing the service type itself. Announcements and goodbyes leave it out: a goodbye for
  // it would retire the type although other services may still use it.
  std::vector<Rec> records_of(const MdnsService &s, uint32_t ifindex, bool with_ptr_meta) {
    const Labels local{"local"};
    const Labels type = join({split(s.type), local});
    // The instance is put in as one label and not split, so a name with dots in it stays whole.
    const Labels full = join({Labels{s.instance}, type});
    const Labels host = join({Labels{s.host}, local});
    std::vector<Rec> out;
    out.push_back({type, 12, false, opt.service_ttl, encode_name(full)});
    for (const auto &sub : s.subtypes) {
      out.push_back({join({Labels{sub, "_sub"}, type}), 12, false, opt.service_ttl, encode_name(full)});
    }
    if (with_ptr_meta) {
      out.push_back(
          {Labels{"_services", "_dns-sd", "_udp", "local"}, 12, false, opt.service_ttl, encode_name(type)});
    }
    // Priority and weight are 0, then the port in network order: 8800 gives 0x22 0x60. The host
    // name follows.
    std::vector<uint8_t> srv = {0, 0, 0, 0, static_cast<uint8_t>(s.port >> 8), static_cast<uint8_t>(s.port)};
    const auto h = encode_name(host);
    srv.insert(srv.end(), h.begin(), h.end());
    out.push_back({full, 33, true, opt.host_ttl, srv});
    std::vector<uint8_t> txt;
    for (const auto &item : s.txt) {
      // Each item is a length byte and its text, so "txtvers=1" is a 9 and nine characters. One
      // byte holds at most 255, so longer items are cut there.
      txt.push_back(static_cast<uint8_t>(std::min<size_t>(item.size(), 255)));
      txt.insert(txt.end(), item.begin(),
                 item.begin() + static_cast<long>(std::min<size_t>(item.size(), 255)));
    }
    if (txt.empty()) {
      txt.push_back(0);
    }
    out.push_back({full, 16, true, opt.service_ttl, txt});
    // A device of its own on the link has its own address; else the
    // interface's address stands for the host.
    in_addr own{};
    // An address given for this very interface wins over the one under 0. If the chosen text does
    // not parse as IPv4, the interface's address is used; with neither, no A record is made.
    auto given = s.host_addresses.find(ifindex);
    if (given == s.host_addresses.end()) {
      given = s.host_addresses.find(0);
    }
    auto a = ifaces.find(ifindex);
    if (given != s.host_addresses.end() && inet_pton(AF_INET, given->second.c_str(), &own) == 1) {
      std::vector<uint8_t> addr(4);
      std::memcpy(addr.data(), &own, 4);
      out.push_back({host, 1, true, opt.host_ttl, addr});
    } else if (a != ifaces.end()) {
      std::vector<uint8_t> addr(4);
      std::memcpy(addr.data(), &a->second, 4);
      out.push_back({host, 1, true, opt.host_ttl, addr});
    }
    return out;
  }

  static bool on(const MdnsService &s, uint32_t ifindex) {
    return s.interfaces.empty() || s.interfaces.count(ifindex) != 0;
  }

  // Multicasts the records on one interface, over several packets if needed. The outgoing
  // interface is an option of the shared socket, so the mutex must be held from setting it until
  // sendto is done.
  void send(uint32_t ifindex, const std::vector<std::pair<Rec, uint32_t>> &recs) {
    Writer w;
    auto flush = [&] {
      if (w.empty()) {
        return;
      }
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(ifindex);
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      to.sin_addr.s_addr = htonl(kGroup);
      sendto(sock, w.bytes().data(), w.bytes().size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      w = Writer();
    };
    for (const auto &[r, ttl] : recs) {
      // The 300 bytes cover the longest legal name (255) and the 10 fixed bytes of a record. A
      // record too big for the limit still goes out, alone: with 1100 bytes of rdata, 12 + 1100 +
      // 300 exceeds 1400, flush finds nothing to send, and the record is added.
      if (w.size() + r.rdata.size() + 300 > kMaxPacket) {
        flush();
      }
      w.add(r, ttl);
    }
    flush();
  }

  // Joins the group on each multicast-capable IPv4 interface that is up. It runs once, on the
  // responder's thread, so the table shows the interfaces of that thread's namespace at start.
  void scan() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
      return;
    }
    for (ifaddrs *i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
          !(i->ifa_flags & IFF_MULTICAST)) {
        continue;
      }
      const uint32_t idx = if_nametoindex(i->ifa_name);
      // getifaddrs lists an interface once per address. The first IPv4 address is kept and the
      // group is joined once.
      if (idx == 0 || ifaces.count(idx)) {
        continue;
      }
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(kGroup);
      m.imr_address = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
      m.imr_ifindex = static_cast<int>(idx);
      setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      ifaces[idx] = m.imr_address;
    }
    freeifaddrs(list);
  }

  // A question from a port other than 5353 is a legacy one-shot query: the
  // answer goes back to the asker alone, with its id and questions, without
  // cache-flush bits and with TTLs of at most 10 s (RFC 6762, 6.7).
  void answer_legacy(const std::vector<std::pair<Rec, uint32_t>> &answers, const Incoming &in,
                     const sockaddr_in &from) {
    Writer w(in.id);
    for (const auto &[name, type] : in.questions) {
      w.question(name, type);
    }
    for (auto [r, ttl] : answers) {
      // The reply is a single packet, cut at the first record that does not fit. answer puts the
      // direct answers before the additional ones, so the additional ones are lost first.
      if (w.size() + r.rdata.size() + 300 > kMaxPacket) {
        break;
      }
      r.unique = false;
      w.add(r, std::min<uint32_t>(ttl, 10));
    }
    sendto(sock, w.bytes().data(), w.bytes().size(), 0, reinterpret_cast<const sockaddr *>(&from),
           sizeof from);
  }

  // Collects the records matching the questions, adds related ones, then sends at once or queues.
  // The mutex must be held.
  void answer(const Incoming &in, uint32_t ifindex, const sockaddr_in &from) {
    std::vector<std::pair<Rec, uint32_t>> answers;
    std::vector<Rec> extra;
    auto suppressed = [&](const Rec &r) {
      return std::any_of(in.known.begin(), in.known.end(), [&](const Incoming::Known &k) {
        // A known answer counts only while at least half its lifetime remains: for a 4500 s PTR
        // the querier must still hold 2250 s, else the record is sent to refresh it.
        return k.type == r.type && same_name(k.name, r.name) && k.rdata == r.rdata && k.ttl >= r.ttl / 2;
      });
    };
    // Services can share records, such as the A record of a common host or the type listing, and a
    // packet should hold each once.
    auto listed = [&](const Rec &r) {
      return std::any_of(answers.begin(), answers.end(), [&](const auto &a) {
        return a.first.type == r.type && same_name(a.first.name, r.name) && a.first.rdata == r.rdata;
      });
    };
    for (const auto &[qname, qtype] : in.questions) {
      for (const auto &[id, s] : services) {
        if (!on(s, ifindex)) {
          continue;
        }
        const auto recs = records_of(s, ifindex, true);
        bool hit = false;
        for (const auto &r : recs) {
          if ((qtype == r.type || qtype == 255) && same_name(qname, r.name) && !suppressed(r) && !listed(r)) {
            answers.emplace_back(r, r.ttl);
            // A PTR or SRV match brings in the service's SRV, TXT and A records, sparing the
            // querier further questions. 255 in the test above is the ANY type.
            hit = r.type == 12 || r.type == 33 || hit;
          }
        }
        if (hit) {
          for (const auto &r : recs) {
            if (r.type != 12) {
              extra.push_back(r);
            }
          }
        }
      }
    }
    if (answers.empty()) {
      return;
    }
    for (const auto &r : extra) {
      if (!listed(r) && !suppressed(r)) {
        answers.emplace_back(r, r.ttl);
      }
    }
    const bool legacy = ntohs(from.sin_port) != kPort;
    // An SRV question yields SRV, TXT and A, all unique, and goes at once; a PTR question yields a
    // shared record and waits, its additional records with it.
    const bool shared =
        std::any_of(answers.begin(), answers.end(), [](const auto &a) { return !a.first.unique; });
    if (!shared || !opt.delay_shared_answers) {
      delays_ms.push_back(0);
      if (legacy) {
        answer_legacy(answers, in, from);
      } else {
        send(ifindex, answers);
      }
      return;
    }
    if (!legacy) {
      // Drops what is already queued for this interface. If nothing remains, no packet is queued
      // and no delay is logged.
      answers.erase(std::remove_if(answers.begin(), answers.end(),
                                   [&](const auto &a) { return waiting(ifindex, a.first); }),
                    answers.end());
      if (answers.empty()) {
        return;
      }
    }
    const int ms = std::uniform_int_distribution<int>(20, 120)(random);
    delays_ms.push_back(ms);
    delayed.push_back(Delayed{Clock::now() + std::chrono::milliseconds(ms), ifindex, std::move(answers),
                              legacy, legacy ? in : Incoming{}, from});
  }

  void receive() {
    for (;;) {
      uint8_t buf[9000];
      char control[128];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(sock, &mh, MSG_DONTWAIT);
      // Ends the loop once the socket is drained, since MSG_DONTWAIT then fails instead of
      // blocking.
      if (n <= 0) {
        return;
      }
      uint32_t ifindex = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        // The socket serves all interfaces, so the arrival interface is known only from this
        // control message, which needs IP_PKTINFO set in start.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
        }
      }
      Incoming in;
      // Responses are skipped here too, among them the responder's own multicasts looped back by
      // the kernel.
      if (!decode(buf, static_cast<size_t>(n), in) || !in.query) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      questions += in.questions.size();
      for (const auto &[name, type] : in.questions) {
        asked.push_back(text_of(name) + " " + std::to_string(type));
      }
      for (const auto &k : in.known) {
        known.push_back(text_of(k.name) + " " + std::to_string(k.type));
      }
      // The logs above are filled first, so questions are counted even while silent.
      if (!silent && ifaces.count(ifindex)) {
        answer(in, ifindex, from);
      }
    }
  }

  // Thread loop: sleep until a packet, a poke or the next due answer, at most one second. The
  // mutex is released before poll, so public calls are not held up while it sleeps.
  void run() {
    for (;;) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {sock, POLLIN, 0}};
      int timeout_ms = 1000;
      {
        std::lock_guard<std::mutex> lock(mutex);
        timeout_ms = wait_ms(timeout_ms);
      }
      poll(fds, 2, timeout_ms);
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        // Reading resets the eventfd's counter; otherwise poll would keep returning at once.
        [[maybe_unused]] ssize_t r = read(wake, &v, sizeof v);
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) {
          return;
        }
      }
      if (fds[1].revents & POLLIN) {
        receive();
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (!silent) {
        send_due(Clock::now());
      } else {
        // Answers waiting when the loop gets here in silence are dropped, not kept for when
        // silence ends.
        delayed.clear();
      }
    }
  }

  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wake, &one, sizeof one);
  }
};

MulticastDnsResponder::MulticastDnsResponder(MulticastDnsResponderOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->opt = options;
}

MulticastDnsResponder::~MulticastDnsResponder() {
  stop();
}

// Does the setup on the new thread and waits for its verdict, so that a failure can be returned to
// the caller.
bool MulticastDnsResponder::start() {
  Impl &d = *impl_;
  std::atomic<int> result{0};  // 0 pending, 1 ok, -1 failed
  d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  d.running = true;
  d.thread = std::thread([&d, &result] {
    // setns changes the calling thread only, so the caller keeps its own namespace. The socket
    // belongs to the namespace it was created in, which lets public calls send through it from
    // other threads.
    if (d.opt.netns_fd >= 0 && setns(d.opt.netns_fd, CLONE_NEWNET) != 0) {
      result = -1;
      return;
    }
    d.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const unsigned char ttl = 255;
    // It stands for many hosts at once, each with a buffer of its own.
    const int rcvbuf = 4 * 1024 * 1024;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    // The two reuse options must precede bind, so that port 5353 can be shared with other mDNS
    // programs on the host.
    if (d.sock < 0 || setsockopt(d.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(d.sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        setsockopt(d.sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        setsockopt(d.sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(d.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0 ||
        bind(d.sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      result = -1;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.scan();
    }
    // Set after scan, so a service added once start returns finds the interfaces filled in. result
    // lives on start's stack and must not be touched by the thread after this.
    result = 1;
    d.run();
  });
  while (result == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (result < 0) {
    d.thread.join();
    d.running = false;
    return false;
  }
  return true;
}

// The flag is set before the poke so that the woken thread sees it, and the lock is let go before
// join because the loop needs it to finish. Descriptors are closed after the thread has ended. No
// goodbyes are sent; remove services first if queriers should hear them.
void MulticastDnsResponder::stop() {
  Impl &d = *impl_;
  if (d.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.running = false;
    }
    d.poke();
    d.thread.join();
  }
  for (int *fd : {&d.sock, &d.wake}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// Ids count up and are not reused. A service added before start, or while silent, is stored and
// answered for later but not announced afterwards.
int MulticastDnsResponder::add_service(const MdnsService &service) {
  Impl &d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  const int id = d.next_id++;
  d.services[id] = service;
  if (d.opt.announce && !d.silent) {
    for (const auto &[idx, addr] : d.ifaces) {
      if (Impl::on(service, idx)) {
        std::vector<std::pair<Rec, uint32_t>> recs;
        for (const auto &r : d.records_of(service, idx, false)) {
          recs.emplace_back(r, r.ttl);
        }
        d.send(idx, recs);
      }
    }
  }
  return id;
}

// Goodbyes are the service's records with TTL 0, built while the service is still stored. An
// unknown id is ignored.
void MulticastDnsResponder::remove_service(int id, uint32_t ifindex) {
  Impl &d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.services.find(id);
  if (it == d.services.end()) {
    return;
  }
  std::set<uint32_t> where;
  for (const auto &[idx, addr] : d.ifaces) {
    if (Impl::on(it->second, idx) && (ifindex == 0 || ifindex == idx)) {
      where.insert(idx);
    }
  }
  for (uint32_t idx : where) {
    std::vector<std::pair<Rec, uint32_t>> recs;
    for (const auto &r : d.records_of(it->second, idx, false)) {
      if (r.type != 1) {  // the host may have other services
        recs.emplace_back(r, 0);
      }
    }
    d.send(idx, recs);
  }
  if (ifindex == 0) {
    d.services.erase(it);
  } else {
    // An empty set means all interfaces, so it must be written out before one can be taken away:
    // with interfaces 2 and 3, removing 2 leaves {3}.
    if (it->second.interfaces.empty()) {
      for (const auto &[idx, addr] : d.ifaces) {
        it->second.interfaces.insert(idx);
      }
    }
    it->second.interfaces.erase(ifindex);
  }
}

void MulticastDnsResponder::update_txt(int id, const std::vector<std::string> &txt) {
  Impl &d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  auto it = d.services.find(id);
  if (it == d.services.end()) {
    return;
  }
  // Stored before the silence check, so answers given after the silence carry the new items.
  it->second.txt = txt;
  if (d.silent) {
    return;
  }
  // The new record carries the cache-flush bit, which retires the old one.
  for (const auto &[idx, addr] : d.ifaces) {
    if (Impl::on(it->second, idx)) {
      std::vector<std::pair<Rec, uint32_t>> recs;
      for (const auto &r : d.records_of(it->second, idx, false)) {
        if (r.type == 16) {
          recs.emplace_back(r, r.ttl);
        }
      }
      d.send(idx, recs);
    }
  }
}

// The services are untouched, and ending the silence announces nothing by itself.
void MulticastDnsResponder::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->silent = silent;
}

size_t MulticastDnsResponder::questions_seen() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->questions;
}

// Repeated questions are kept, in order of arrival. The caller gets a copy, as the thread may
// append at any time.
std::vector<std::string> MulticastDnsResponder::questions_asked() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->asked;
}

std::vector<std::string> MulticastDnsResponder::known_answers_seen() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->known;
}

std::vector<int> MulticastDnsResponder::answer_delays_ms() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->delays_ms;
}

}  // namespace daved_hostsim
