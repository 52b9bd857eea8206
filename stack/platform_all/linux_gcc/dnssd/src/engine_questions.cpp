#include "engine_internal.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace daved::mdns {

void Engine::request_query(const WireName &name, uint16_t type, uint32_t ifindex) {
  forced_[ifindex].insert({name, type});
}

void Engine::tick() {
  const TimePoint t = now();
  if (periodic_rescan() && t >= next_rescan_) {
    rescan_interfaces();
  }
  // Only what is due is looked at. What has gone (expired, or not confirmed
  // in time) is reported in the order the cache holds it.
  std::vector<RecordRef> due;
  for (auto it = timeline_.begin(); it != timeline_.end() && it->first.first <= t; ++it) {
    due.push_back(it->second);
  }
  std::vector<std::tuple<Key, uint64_t, CacheRecord>> gone;
  for (const auto &[entry, record] : due) {
    CacheRecord &r = *record;
    if (r.expires <= t || (r.reconfirming && r.reconfirm_deadline <= t)) {
      const uint64_t seq = r.seq;
      gone.emplace_back(entry->first, seq, take_record(entry->second, record));
      // Emptied, so no other record due now is in it.
      if (entry->second.empty()) {
        cache_.erase(entry);
      }
      continue;
    }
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
    reschedule(r);
  }
  std::sort(gone.begin(), gone.end(), [](const auto &a, const auto &b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (const auto &[key, seq, r] : gone) {
    record_removed(std::get<0>(key), r);
  }
  send_queries();
}

TimePoint Engine::next_deadline() const {
  TimePoint d = periodic_rescan() ? next_rescan_ : now() + kLongestWait;
  if (!timeline_.empty()) {
    d = std::min(d, timeline_.begin()->first.first);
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

}  // namespace daved::mdns
