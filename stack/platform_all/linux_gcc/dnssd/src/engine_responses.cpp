#include "engine_internal.h"

#include <algorithm>
#include <cstring>

namespace daved::mdns {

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
    const size_t cost = record_cost(rec.name, rec.rdata);
    if (!has_room(cost) && asked && rec.ttl != 0 && !cached(key, rec.rdata)) {
      // A full cache must not lock out what is asked for: the records nobody
      // asks about (a flood of them, say, with long lifetimes) that expire
      // first make room, as many as a record's size takes (a few at most).
      while (!has_room(cost) && evict_unwanted()) {
      }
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
    const auto it = find_record(entry, rec.rdata);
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
      reschedule(*it);
      continue;
    }
    if (rec.ttl == 0 || !has_room(cost)) {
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

}  // namespace daved::mdns
