// The multicast DNS querier behind the DNS-SD calls: one per process, on a
// thread of its own, owning the multicast socket, the cache and the timers.
// Callers talk to it only through posted commands and read its replies from
// ReplyChannels, so it never runs code of theirs.
#pragma once

#include "dns_wire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace daved::mdns {

enum class OpKind { browse, resolve, query };

// One reply for one reference, in the shape its callback takes.
struct Reply {
  uint64_t ref_id = 0;
  uint32_t flags = 0;
  uint32_t ifindex = 0;
  int32_t error = 0;
  std::string name;  // browse: instance label; resolve, query: full name
  std::string regtype;
  std::string domain;
  std::string host;
  uint16_t port_net = 0;
  uint16_t rrtype = 0;
  uint16_t rrclass = 0;
  std::vector<uint8_t> data;  // resolve: TXT bytes; query: record data
  uint32_t ttl = 0;
};

// Replies queued for one reference or connection; its descriptor is readable
// exactly while replies wait.
class ReplyChannel {
 public:
  ReplyChannel();
  ~ReplyChannel();
  ReplyChannel(const ReplyChannel &) = delete;
  ReplyChannel &operator=(const ReplyChannel &) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void push(std::vector<Reply> &&replies);
  std::vector<Reply> take();
  // A subordinate ended while its connection lives on: what waits for it goes,
  // and what the engine still sends it until it has stopped it is dropped, so
  // the descriptor is not left readable with nothing to deliver.
  void cancel(uint64_t ref_id);
  // The engine has stopped the reference: nothing more comes for it.
  void forget(uint64_t ref_id);

 private:
  std::mutex mutex_;
  std::vector<Reply> queue_;
  std::vector<uint64_t> cancelled_;
  int fd_ = -1;
};

struct OpSpec {
  uint64_t id = 0;
  OpKind kind = OpKind::query;
  uint32_t ifindex = 0;
  WireName name;        // browse: the PTR name; resolve: the service's full name; query: the name
  uint16_t rrtype = 0;  // query
  uint16_t rrclass = kClassIN;
  WireName browse_base;    // browse: base type and domain, what a PTR target must end with
  std::string reply_type;  // browse: base type in presentation form with its dot
  std::shared_ptr<ReplyChannel> channel;
};

class Engine;

// Starts the engine with the first user and stops it with the last. Null
// when the engine cannot run (no multicast socket).
Engine *engine_acquire();
void engine_release();

void engine_start_op(Engine *engine, OpSpec spec);
void engine_stop_op(Engine *engine, uint64_t id);
// Does nothing when no engine runs: then nothing is cached either.
void engine_reconfirm(uint32_t ifindex, WireName name, uint16_t type, uint16_t klass,
                      std::vector<uint8_t> rdata);
void engine_advance_clock(uint64_t microseconds);
// How long the engine would now sleep, in milliseconds; -1 without engine.
int64_t engine_next_wakeup_ms();
// Runs fn on the engine's thread between two of its passes and waits for it;
// false without engine (or after 30 s).
bool engine_run_on_thread(const std::function<void(Engine &)> &fn);

// An engine of its own without socket or thread, for fuzzing and benchmarks:
// datagrams are handed in as if they had come to the group from port 5353 on
// one of the given interfaces, and what the engine would send goes nowhere.
// It shares the test clock (engine_advance_clock) with the process's engine.
// A smaller cache limit than the engine's own lets a short input fill it.
class EngineDriver {
 public:
  explicit EngineDriver(const std::vector<uint32_t> &interfaces, size_t cache_limit = 0);
  ~EngineDriver();
  EngineDriver(const EngineDriver &) = delete;
  EngineDriver &operator=(const EngineDriver &) = delete;

  void start_op(OpSpec spec);
  void stop_op(uint64_t id);
  void receive(const uint8_t *data, size_t len, uint32_t ifindex);
  // What one pass of the engine's loop does after receiving: due timers,
  // then the replies to their channels.
  void pass();

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace daved::mdns
