// The engine's inside, shared by the files that implement it: engine.cpp
// (thread, sockets, interfaces and the public calls), engine_cache.cpp (the
// record cache and its index), engine_questions.cpp (what is asked and when)
// and engine_responses.cpp (answers into the cache and replies out to the
// operations). Nothing outside the engine includes it.
#pragma once

#include "engine.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace daved::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251
inline constexpr size_t kPacketLimit = 1440;        // fits an Ethernet frame with IP and UDP headers
// Room for a burst of 10,000 devices' announcements (five records each); a
// flood beyond either bound is not cached. A record counts with its name, its
// data and what holding and indexing it costs besides (kRecordOverhead
// bytes), so a flood of large records is bounded too.
inline constexpr size_t kCacheLimit = 65536;
inline constexpr size_t kCacheByteLimit = 48 * 1024 * 1024;
inline constexpr size_t kRecordOverhead = 512;
inline constexpr int kReceiveBuffer = 2 * 1024 * 1024;  // bytes
// Datagrams read from the socket but not yet filed, in bytes: a burst waits
// here rather than in the system's buffer, which the system may cap far
// lower and which drops what does not fit.
inline constexpr size_t kBacklogLimit = 8 * 1024 * 1024;
inline constexpr size_t kDatagramLimit = 9000;  // a jumbo frame; anything longer is truncated and dropped
// Filed per pass, so a burst cannot starve commands and timers.
inline constexpr int kFiledPerPass = 64;
// While filing, the socket is read again this often: the system's buffer
// then only has to hold what arrives meanwhile (the default one holds a few
// hundred small datagrams).
inline constexpr auto kReadInterval = microseconds(200);
inline constexpr auto kMaxQueryInterval = std::chrono::minutes(60);
inline constexpr auto kGoodbyeDelay = seconds(1);
inline constexpr auto kReconfirmWindow = seconds(3);
inline constexpr auto kRescanInterval = seconds(5);  // only while netlink cannot be had
// The longest sleep when nothing at all is due; any real deadline is sooner.
inline constexpr auto kLongestWait = std::chrono::minutes(60);

// The test offset of the engine's clock (engine_advance_clock).
extern std::atomic<int64_t> g_clock_offset_us;

inline TimePoint now() {
  return Clock::now() + microseconds(g_clock_offset_us.load());
}

void poke_eventfd(int fd);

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
  // Order of insertion: a list holds its records in it, and it breaks ties
  // between records due at the same time.
  uint64_t seq = 0;
  // Where it stands in the timeline: the first of its expiry, refresh and
  // reconfirmation times.
  TimePoint scheduled;
};

// A list, so the expiry index can point at its records.
using CacheList = std::list<CacheRecord>;
using Cache = std::map<Key, CacheList>;
using RecordRef = std::pair<Cache::iterator, CacheList::iterator>;

// Finds a record by its list and data without walking the list: a browse's
// PTR records, one list for every instance of the type, would otherwise cost
// a search of all of them for each answer. Lists are told apart by their
// (stable) map node, so no name is compared.
struct ByListAndData {
  using is_transparent = void;
  struct Probe {
    const void *list;
    const std::vector<uint8_t> *rdata;
  };
  static Probe probe(const RecordRef &r) { return {&*r.first, &r.second->rdata}; }
  static bool less(const Probe &a, const Probe &b) {
    if (a.list != b.list) {
      return std::less<const void *>{}(a.list, b.list);
    }
    return *a.rdata < *b.rdata;
  }
  bool operator()(const RecordRef &a, const RecordRef &b) const { return less(probe(a), probe(b)); }
  bool operator()(const RecordRef &a, const Probe &b) const { return less(probe(a), b); }
  bool operator()(const Probe &a, const RecordRef &b) const { return less(a, probe(b)); }
};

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
  bool running = false;  // carrier up: what is sent on it can arrive
};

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
  // The multicast socket, bound to port 5353 on every address; false when
  // it cannot be had.
  bool open_socket();
  // A socket the system reports dead is opened anew and joined again on
  // every interface as it is now.
  void check_socket(short revents);
  // What a burst of link and address messages says: the interfaces removed
  // (a link made anew under its old index meanwhile included).
  std::set<uint32_t> read_link_changes();
  void rescan_interfaces(const std::set<uint32_t> &removed = {});
  // RFC 6762, 8 and 10: an interface that comes (back) up is asked every
  // continuous question at once, the intervals starting again at a second.
  void interface_came_up(uint32_t index);
  // Files what the backlog holds, up to a pass's share, reading the socket
  // before and between.
  void receive();
  // Moves what the socket holds into the backlog, while there is room.
  void read_socket();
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
  // The record of the list with these data; the list's end when none.
  CacheList::iterator find_record(Cache::iterator entry, const std::vector<uint8_t> &rdata);
  // Drops the record nobody asks about that expires first; false if none.
  bool evict_unwanted();
  static size_t record_cost(const WireName &name, const std::vector<uint8_t> &rdata) {
    return kRecordOverhead + name.size() + rdata.size();
  }
  bool has_room(size_t cost) const {
    return cache_count_ < cache_limit_ && cache_bytes_ + cost <= kCacheByteLimit;
  }
  // Every change of a record's expiry or of its being asked for goes through
  // these, so the index of unasked records stays in step.
  void set_expires(CacheRecord &r, TimePoint expires);
  // After any change of a record's expiry, refresh or reconfirmation times.
  void reschedule(CacheRecord &r);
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
  size_t cache_bytes_ = 0;
  size_t cache_limit_ = kCacheLimit;
  // The records nobody asks about, by expiry: the next to make room in a
  // full cache is the first.
  std::map<std::pair<TimePoint, const CacheRecord *>, std::pair<Cache::iterator, CacheList::iterator>>
      unasked_by_expiry_;
  // Every record by the next time something is due for it, so a pass costs
  // what is due, not the size of the cache.
  std::map<std::pair<TimePoint, uint64_t>, RecordRef> timeline_;
  std::set<RecordRef, ByListAndData> by_data_;
  uint64_t next_seq_ = 0;
  std::map<Key, QuestionState> questions_;
  std::map<uint32_t, std::set<std::pair<WireName, uint16_t>>>
      forced_;  // interface -> (name, type) to ask now
  std::map<uint64_t, Op> ops_;
  // Operations by (lower-cased name, type) of what they ask for, ids in
  // ascending order; a query for every type is under kTypeANY.
  std::map<std::pair<WireName, uint16_t>, std::vector<uint64_t>> ops_by_question_;
  std::map<ReplyChannel *, std::pair<std::shared_ptr<ReplyChannel>, std::vector<Reply>>> outgoing_;
  std::minstd_rand rng_{0x6d646e73};
  struct Datagram {
    uint32_t ifindex = 0;
    std::vector<uint8_t> bytes;
  };
  std::deque<Datagram> backlog_;
  size_t backlog_bytes_ = 0;
  std::vector<uint8_t> read_buffers_;
};

}  // namespace daved::mdns
