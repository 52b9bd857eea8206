/*
 * Keeps the received records in a map of lists, with three indexes pointing into those lists: by
 * next due time, by list and data, and, for records nobody asks about, by expiry. Records enter
 * through insert_record and leave through take_record, which change lists, indexes and totals
 * together. Since the index keys repeat fields of the record, a changed time or asked flag has to
 * pass through set_expires, reschedule or set_asked. Removal here runs in a fixed order: take the
 * record out, erase an emptied entry, then call record_removed.
 */
#include "engine_internal.h"

#include <algorithm>

namespace daved::mdns {

namespace {

// At refresh stage 4 no refresh is left, so only expiry or a reconfirmation counts. After its
// repeat query, tick moves reconfirm_requery one second past the deadline, so it cannot be the
// minimum again.
TimePoint next_event(const CacheRecord &r) {
  TimePoint t = r.expires;
  if (r.refresh_stage < 4) {
    t = std::min(t, r.next_refresh);
  }
  if (r.reconfirming) {
    t = std::min({t, r.reconfirm_deadline, r.reconfirm_requery});
  }
  return t;
}

}  // namespace

// The record must come with its times and asked flag set, and with data the list does not yet
// hold: by_data_ is a set and would leave a second one out.
void Engine::insert_record(Cache::iterator entry, CacheRecord record) {
  auto &list = entry->second;
  list.push_back(std::move(record));
  CacheRecord &r = list.back();
  ++cache_count_;
  cache_bytes_ += record_cost(r.name, r.rdata);
  const RecordRef ref{entry, std::prev(list.end())};
  r.seq = next_seq_++;
  r.scheduled = next_event(r);
  timeline_.emplace(std::make_pair(r.scheduled, r.seq), ref);
  by_data_.insert(ref);
  if (!r.asked) {
    unasked_by_expiry_.emplace(std::make_pair(r.expires, &r), ref);
  }
}

CacheRecord Engine::take_record(CacheList &list, CacheList::iterator record) {
  if (!record->asked) {
    unasked_by_expiry_.erase({record->expires, &*record});
  }
  // The timeline entry supplies the map node that identifies the list in by_data_. That lookup
  // compares record data through stored iterators, so it must precede both the move and the list
  // erase.
  const auto at = timeline_.find({record->scheduled, record->seq});
  by_data_.erase(by_data_.find(ByListAndData::Probe{&*at->second.first, &record->rdata}));
  timeline_.erase(at);
  --cache_count_;
  cache_bytes_ -= record_cost(record->name, record->rdata);
  CacheRecord out = std::move(*record);
  list.erase(record);
  return out;
}

CacheList::iterator Engine::find_record(Cache::iterator entry, const std::vector<uint8_t> &rdata) {
  const auto found = by_data_.find(ByListAndData::Probe{&*entry, &rdata});
  return found == by_data_.end() ? entry->second.end() : found->second;
}

void Engine::set_expires(CacheRecord &r, TimePoint expires) {
  if (!r.asked) {
    // The old expiry is part of the key, so the node is extracted before r.expires changes.
    auto node = unasked_by_expiry_.extract({r.expires, &r});
    node.key() = {expires, &r};
    unasked_by_expiry_.insert(std::move(node));
  }
  r.expires = expires;
  reschedule(r);
}

void Engine::reschedule(CacheRecord &r) {
  const TimePoint at = next_event(r);
  if (at == r.scheduled) {
    return;
  }
  auto node = timeline_.extract({r.scheduled, r.seq});
  // The sequence number stays, so records due at the same time keep their insertion order.
  node.key() = {at, r.seq};
  timeline_.insert(std::move(node));
  r.scheduled = at;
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
  // Keys sort by name, type, then interface, so interface 0 starts at the first entry for the name
  // and type. The callback must not erase records or entries, as the loop continues from them.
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
  // Reported after the walk, when the cache no longer holds any of them and no iterator is in use.
  for (const auto &[lower_name, r] : removed) {
    record_removed(lower_name, r);
  }
}

bool Engine::wanted(const WireName &lower_name, uint16_t type, uint32_t ifindex) const {
  // Index 0 stands for a question on every interface.
  for (uint32_t idx : {0u, ifindex}) {
    if (questions_.count(Key{lower_name, type, idx}) != 0) {
      return true;
    }
  }
  return false;
}

bool Engine::cached(const Key &key, const std::vector<uint8_t> &rdata) const {
  const auto it = cache_.find(key);
  return it != cache_.end() && by_data_.count(ByListAndData::Probe{&*it, &rdata}) != 0;
}

bool Engine::evict_unwanted() {
  if (unasked_by_expiry_.empty()) {
    return false;
  }
  // Copied out of the index, because take_record erases the node they come from.
  const auto [entry, record] = unasked_by_expiry_.begin()->second;
  const WireName lower_name = std::get<0>(entry->first);
  const CacheRecord gone = take_record(entry->second, record);
  if (entry->second.empty()) {
    cache_.erase(entry);
  }
  record_removed(lower_name, gone);
  return true;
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
      // A running reconfirmation is not restarted, so repeated calls cannot postpone its deadline.
      // One begun at 10 s queries again at 11 s and drops the record at 13 s.
      if (match && !r.reconfirming) {
        r.reconfirming = true;
        r.reconfirm_deadline = t + kReconfirmWindow;
        r.reconfirm_requery = t + seconds(1);
        reschedule(r);
        request_query(r.name, r.type, r.ifindex);
      }
    }
  }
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
    // Received at 0 s and expiring at 120 s, a record counts as fresh until 60 s.
    const TimePoint half_life = r.expires - (r.expires - r.received) / 2;
    if (!r.reconfirming && half_life > t) {
      *stale_at = fresh ? std::max(*stale_at, half_life) : half_life;
      fresh = true;
    }
  }
  return fresh;
}

}  // namespace daved::mdns
