// The table of response bodies of the simulated device.
#include "arcp_bodies.h"

#include <algorithm>
#include <functional>

namespace arcp_bodies {

namespace {

constexpr uint16_t kPropText = 0x8021;
constexpr uint16_t kStatusDescribesNothing = 0x0601;
// Keys whose value needs four bytes. For these, properties() stores the value in a separate block
// and puts its position in the entry. A key that is neither here nor kPropText has its value cut
// to 16 bits inside the entry, so a new wide property must be added to this list.
constexpr uint16_t kPropU32Keys[] = {0x8204, 0x8205, 0x8218, 0x8219, 0x8301, 0x8302, 0x8304, 0x8306, 0x8060};

bool is_u32_key(uint16_t key) {
  return std::find(std::begin(kPropU32Keys), std::end(kPropU32Keys), key) != std::end(kPropU32Keys);
}

// Builds the start of a reply with the request's sequence number and opcode repeated in it, so the
// sender can match the two. Handlers that answer in pages pass the status paged() gives them; the
// others mostly keep the default.
MessageWriter response(const Device &d, const Request &r, uint16_t status = kStatusSuccess) {
  return MessageWriter(d.arcp_version, r.seq, r.opcode, status);
}

// Pages: the largest prefix of the selected entries (at most page_entries)
// whose message fits in 1400 bytes; status 0x8112 when entries remain.
Bytes paged(const Device &d, size_t selected,
            const std::function<Bytes(size_t count, uint16_t status)> &build) {
  // A page_entries of 0 means no device limit. The cap of 255 keeps the count within the single
  // byte the builders write it to.
  size_t n = d.page_entries ? std::min(d.page_entries, selected) : selected;
  n = std::min<size_t>(n, 255);
  for (;;) {
    // The whole message is built again for each smaller n, so a builder must start a fresh writer
    // on each call and write exactly the count and status it is given. With 40 entries selected
    // and page_entries 32, the first try has n = 32 and kStatusMore; if it is too large, 31
    // follows.
    Bytes m = build(n, n < selected ? kStatusMore : kStatusSuccess);
    // Stopping at n <= 1 ends the loop and keeps n from going below zero. A single entry that
    // exceeds the limit alone is still returned, as is an empty selection.
    if (m.size() <= kMaxMessage || n <= 1) {
      return m;
    }
    n--;
  }
}

// A channel format (4-byte aligned); returns its position.
size_t write_format(MessageWriter &w, const AudioFormat &f) {
  // The fixed part takes 6 bytes and each encoding 2. A nonzero position counts 16-bit words and
  // places three more words from byte 2 * position + 8, so the record must reach 2 * position +
  // 14. One encoding with position 4 gives max(8, 22) = 22, rounded up to 24 below.
  size_t length = 6 + 2 * f.encodings.size();
  if (f.position) {
    length = std::max(length, 2 * size_t{f.position} + 14);
  }
  const size_t at = w.append((length + 3) / 4 * 4, 4);
  w.u32(at, f.rate);
  w.u8(at + 4, f.position);
  w.u8(at + 5, uint8_t(f.encodings.size()));
  for (size_t i = 0; i < f.encodings.size(); i++) {
    w.u16(at + 6 + 2 * i, f.encodings[i]);
  }
  // These words land after the encodings only if position is at least the number of encodings
  // minus one; a smaller nonzero position would overwrite the last encodings.
  if (f.position) {
    w.u16(at + 2 * f.position + 8, f.native);
    w.u16(at + 2 * f.position + 10, f.pcm_native);
    w.u16(at + 2 * f.position + 12, f.pcm_map);
  }
  return at;
}

Bytes capabilities(const Device &d, const Request &r) {
  if (d.describes_nothing) {
    return response(d, r, kStatusDescribesNothing).finish();
  }
  MessageWriter w = response(d, r);
  // The fixed fields end at byte 48, the last being the word at 46. Reserving them first makes the
  // media segments chained below start after them.
  w.reserve_to(48);
  w.u16(10, d.capability_flags);
  w.u16(12, d.tx_channel_count);
  w.u16(14, d.rx_channel_count);
  w.u16(18, d.tx_slots);
  w.u16(20, d.rx_slots);
  w.u16(22, d.tx_flows);
  w.u16(24, d.rx_flows);
  w.u16(26, d.tx_labels);
  w.u16(30, d.interfaces);
  w.u32(32, d.status);
  w.u16(36, d.error_flags);
  w.u16(38, d.error_fields);
  w.u16(46, d.max_display_group);
  // Word 44 is written only for devices of version 0x2802 or later that have media counts. The
  // check for an empty list also protects the front() call below, which needs at least one
  // segment.
  if (!d.media.empty() && d.arcp_version >= 0x2802) {
    std::vector<Bytes> segments;
    for (const MediaCounts &c : d.media) {
      Bytes s(38, 0);
      // Offsets here are relative to the segment's own bytes, not to the message. The last field,
      // at 36, fills the 38 bytes exactly, and the bytes between fields stay zero.
      const std::pair<size_t, uint16_t> fields[] = {
          {0, c.media_type}, {2, c.intfs},     {6, c.tx_channels}, {10, c.rx_channels},    {14, c.tx_flows},
          {18, c.rx_flows},  {24, c.tx_slots}, {28, c.rx_slots},   {36, c.rx_format_lists}};
      for (const auto &[at, v] : fields) {
        // The segment is a plain byte vector that the writer has not seen yet, so the high byte is
        // put first by hand.
        s[at] = uint8_t(v >> 8);
        s[at + 1] = uint8_t(v);
      }
      segments.push_back(s);
    }
    w.u16(44, uint16_t(w.chain(segments).front()));
  }
  return w.finish();
}

Bytes names_legacy(const Device &d, const Request &r) {
  MessageWriter w = response(d, r);
  w.text(d.name);
  return w.finish();
}

Bytes names(const Device &d, const Request &r) {
  MessageWriter w = response(d, r);
  w.reserve_to(20);
  w.u16(10, d.names_start);
  // Word 10 reports names_start as configured, but the records never start before byte 20, where
  // the fixed part ends. With names_start 0, word 10 says 0 and the records still begin at 20.
  const size_t start = std::max<size_t>(20, d.names_start);
  w.reserve_to(start);
  const size_t name_record = w.append(16, 2);
  const size_t version_record = w.append(16, 2);
  w.u16(12, uint16_t(name_record));
  w.u16(14, uint16_t(version_record));
  // The device name is written even when empty, whereas the default and advertised names get an
  // offset only when they have text.
  w.u16(name_record + 2, uint16_t(w.text(d.name)));
  if (!d.default_name.empty()) {
    w.u16(name_record + 4, uint16_t(w.text(d.default_name)));
  }
  if (!d.advertised_name.empty()) {
    w.u16(name_record + 6, uint16_t(w.text(d.advertised_name)));
  }
  w.u32(version_record + 4, d.router_version);
  w.u16(version_record + 8, d.arcp_version);
  return w.finish();
}

// Answers the requested keys in request order. Unknown keys are dropped without an error, so the
// count can be smaller than the number asked for, and a key asked for twice gets two entries with
// separate data.
Bytes properties(const Device &d, const Request &r) {
  std::vector<const Property *> found;
  for (uint16_t key : r.keys) {
    auto it = std::find_if(d.properties.begin(), d.properties.end(),
                           [key](const Property &p) { return p.key == key; });
    if (it != d.properties.end()) {
      found.push_back(&*it);
    }
  }
  MessageWriter w = response(d, r);
  w.u8(11, uint8_t(found.size()));
  // The entry table has to be reserved before any value block is appended, or the blocks would
  // take the place of later entries. With three properties found, the table covers bytes 12 to 23.
  w.reserve_to(12 + 4 * found.size());
  for (size_t i = 0; i < found.size(); i++) {
    const Property &p = *found[i];
    const size_t e = 12 + 4 * i;
    w.u16(e, p.key);
    if (p.key == kPropText) {
      const size_t at = w.append(16);
      // The text block has a fixed 16 bytes and copying stops after 15, so longer text is cut and
      // the last byte is never used for a character.
      for (size_t j = 0; j < p.text.size() && j < 15; j++) {
        w.u8(at + j, uint8_t(p.text[j]));
      }
      w.u16(e + 2, uint16_t(at));
    } else if (is_u32_key(p.key)) {
      const size_t at = w.append(4, 4);
      w.u32(at, p.value);
      w.u16(e + 2, uint16_t(at));
    } else {
      // Only the low 16 bits are sent here: a value of 0x12345 would go out as 0x2345.
      w.u16(e + 2, uint16_t(p.value));
    }
  }
  return w.finish();
}

// Lists every stored pair whatever keys the request holds, and does not page. Nothing is appended
// behind the entries, so no table is reserved and the offsets simply rise.
Bytes prop_avail(const Device &d, const Request &r) {
  MessageWriter w = response(d, r);
  w.u8(11, uint8_t(d.prop_avail.size()));
  for (size_t i = 0; i < d.prop_avail.size(); i++) {
    w.u16(12 + 4 * i, d.prop_avail[i].first);
    w.u16(14 + 4 * i, d.prop_avail[i].second);
  }
  return w.finish();
}

// The items a range query names, by the id `key` gives.
template <typename T, typename Key>
std::vector<const T *> select(const std::vector<T> &items, const Request &r, Key key) {
  std::vector<const T *> out;
  for (const T &item : items) {
    if (ranges_name(r.ranges, key(item))) {
      out.push_back(&item);
    }
  }
  return out;
}

// Shortcut for items whose id field is called id; the bundle handlers pass their own key function
// because theirs is flow_id.
template <typename T>
std::vector<const T *> select(const std::vector<T> &items, const Request &r) {
  return select(items, r, [](const T &item) { return item.id; });
}

// The items a media range query names (by media type and media id).
template <typename T>
std::vector<const T *> select_media(const std::vector<T> &items, const Request &r) {
  std::vector<const T *> out;
  for (const T &item : items) {
    if (media_ranges_name(r.media_ranges, item.media_type, item.media_id)) {
      out.push_back(&item);
    }
  }
  return out;
}

// An IPv4 ARCP socket address (4-byte aligned); returns its position.
size_t write_address(MessageWriter &w, uint32_t address, uint16_t port) {
  const size_t at = w.append(8, 4);
  w.u8(at + 1, 2);
  w.u16(at + 2, port);
  w.u32(at + 4, address);
  return at;
}

Bytes tx_channels(const Device &d, const Request &r) {
  const auto chosen = select(d.tx_channels, r);
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    MessageWriter w = response(d, r, status);
    w.u8(11, uint8_t(n));
    // All n entries are reserved before formats and names are appended. For n = 3 the entries fill
    // bytes 12 to 35, and the records they point to come after that.
    w.reserve_to(12 + 8 * n);
    for (size_t i = 0; i < n; i++) {
      const TxChannel &c = *chosen[i];
      const size_t e = 12 + 8 * i;
      w.u16(e, c.id);
      w.u16(e + 2, c.flags);
      // The format is appended while the argument is evaluated, and its position is then stored in
      // the entry. The same pattern is used for texts and addresses throughout.
      w.u16(e + 4, uint16_t(write_format(w, c.format)));
      if (!c.name.empty()) {
        w.u16(e + 6, uint16_t(w.text(c.name)));
      }
    }
    return w.finish();
  });
}

Bytes tx_labels(const Device &d, const Request &r) {
  const auto chosen = select(d.labels, r);
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    MessageWriter w = response(d, r, status);
    w.u8(11, uint8_t(n));
    w.reserve_to(12 + 6 * n);
    for (size_t i = 0; i < n; i++) {
      const size_t e = 12 + 6 * i;
      w.u16(e, chosen[i]->id);
      w.u16(e + 2, chosen[i]->channel);
      w.u16(e + 4, uint16_t(w.text(chosen[i]->text)));
    }
    return w.finish();
  });
}

// Sends all stored value ranges, 6 bytes each, without looking at the request's ranges and without
// paging.
Bytes tx_values(const Device &d, const Request &r) {
  MessageWriter w = response(d, r);
  w.u8(11, uint8_t(d.tx_values.size()));
  for (size_t i = 0; i < d.tx_values.size(); i++) {
    const size_t e = 12 + 6 * i;
    w.u16(e, d.tx_values[i].first);
    w.u16(e + 2, d.tx_values[i].last);
    w.u16(e + 4, d.tx_values[i].value);
  }
  return w.finish();
}

// Reports one label with the id that free_label_id picks. The device is const here, so storing the
// new label is left to the caller.
Bytes label_added(const Device &d, const Request &r) {
  MessageWriter w = response(d, r);
  w.u8(11, 1);
  w.u16(12, 0);
  w.u16(14, free_label_id(d));
  return w.finish();
}

Bytes acknowledged(const Device &d, const Request &r) {
  return response(d, r).finish();
}

// A media resource list of n elements: the offsets at 18, each element a
// chain written by `element` (4-byte aligned), which returns its position.
Bytes resource_list(const Device &d, const Request &r, uint16_t status, size_t n,
                    const std::function<size_t(MessageWriter &, size_t index)> &element) {
  MessageWriter w = response(d, r, status);
  w.u8(17, uint8_t(n));
  // The offset table must be in place before the first call to element, since each call appends to
  // the message. For n = 3 it covers bytes 18 to 23.
  w.reserve_to(18 + 2 * n);
  for (size_t i = 0; i < n; i++) {
    w.u16(18 + 2 * i, uint16_t(element(w, i)));
  }
  return w.finish();
}

// A media channel element (4-byte aligned) followed in its chain by the
// given segments; returns the positions of all of them.
std::vector<size_t> media_channel(MessageWriter &w, const MediaChannel &c, std::vector<Bytes> more) {
  // The segment is two bytes shorter than the span that offsets from el cover: with 15 words it
  // has 28 bytes and the last field, status1, sits at el + 28 and 29. The channel goes in front,
  // so at.front() is the element and at[1] the first extra segment.
  more.insert(more.begin(), Bytes(size_t{c.words} * 2 - 2, 0));
  const std::vector<size_t> at = w.chain(more, 4);
  const size_t el = at.front();
  w.u16(el + 2, c.position);
  w.u16(el + 6, c.media_type);
  w.u16(el + 8, c.media_id);
  w.u32(el + 12, c.flags);
  if (!c.label.empty()) {
    w.u16(el + 20, uint16_t(w.text(c.label)));
  }
  // Label and format, at offsets 20 and 22, are not checked against c.words, so words has to be at
  // least 12. Later fields are checked: one at offset o needs o / 2 + 1 words, which gives 15 for
  // offset 28 and 19 for offset 36.
  if (c.media_type == 3) {
    w.u16(el + 22, uint16_t(write_format(w, c.format)));
  }
  if (c.words >= 15)
    w.u16(el + 28, c.status1);
  if (c.words >= 16 && !c.name.empty())
    w.u16(el + 30, uint16_t(w.text(c.name)));
  if (c.words >= 17)
    w.u16(el + 32, c.status2);
  if (c.words >= 18)
    w.u8(el + 34, c.encryption);
  if (c.words >= 19)
    w.u16(el + 36, c.display_group);
  return at;
}

Bytes media_tx_channels(const Device &d, const Request &r) {
  const auto chosen = select_media(d.media_tx_channels, r);
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    return resource_list(d, r, status, n, [&](MessageWriter &w, size_t i) {
      return media_channel(w, *chosen[i], {}).front();
    });
  });
}

Bytes media_rx_channels(const Device &d, const Request &r) {
  // Indexes are kept instead of pointers because subscriptions and values sit in separate vectors
  // that match the channels by position.
  std::vector<size_t> chosen;
  for (size_t i = 0; i < d.media_rx_channels.size(); i++) {
    const MediaChannel &c = d.media_rx_channels[i];
    if (media_ranges_name(r.media_ranges, c.media_type, c.media_id)) {
      chosen.push_back(i);
    }
  }
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    return resource_list(d, r, status, n, [&](MessageWriter &w, size_t k) {
      const size_t i = chosen[k];
      const MediaChannel &c = d.media_rx_channels[i];
      // The subscription and value vectors may be shorter than the channel list. A channel without
      // an entry gets a default subscription and, for media type 3, the value 0x7FFF.
      const MediaSubscription sub =
          i < d.media_rx_subscriptions.size() ? d.media_rx_subscriptions[i] : MediaSubscription{};
      // The subscription segment is always present and always first, so at[1] finds it whether or
      // not a value segment follows. Its 10 bytes cover offsets 2 to 11 from s.
      std::vector<Bytes> more{Bytes(10, 0)};
      if (c.media_type == 3) {
        more.push_back(words({i < d.media_rx_values.size() ? d.media_rx_values[i] : uint16_t(0x7FFF)}));
      }
      const std::vector<size_t> at = media_channel(w, c, more);
      const size_t s = at[1];
      // Channel and device names are written only as a pair; if either is empty, both offsets are
      // left alone.
      if (!sub.channel.empty() && !sub.device.empty()) {
        w.u16(s + 4, uint16_t(w.text(sub.channel)));
        w.u16(s + 6, uint16_t(w.text(sub.device)));
      }
      w.u8(s + 9, sub.status);
      w.u8(s + 10, sub.flow_mask);
      w.u8(s + 11, sub.flow_bits);
      return at.front();
    });
  });
}

Bytes rx_channels(const Device &d, const Request &r) {
  const auto chosen = select(d.rx_channels, r);
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    MessageWriter w = response(d, r, status);
    w.u8(11, uint8_t(n));
    w.reserve_to(12 + 20 * n);
    for (size_t i = 0; i < n; i++) {
      const RxChannel &c = *chosen[i];
      const size_t e = 12 + 20 * i;
      w.u16(e, c.id);
      // Bit 0x0100 follows the presence of a value, whatever c.flags says, so it agrees with the
      // record offset written at e + 18. Flags of 0x0103 without a value are sent as 0x0003.
      w.u16(e + 2, uint16_t(c.value ? c.flags | 0x0100 : c.flags & ~0x0100));
      w.u16(e + 4, uint16_t(write_format(w, c.format)));
      if (!c.sub_channel.empty())
        w.u16(e + 6, uint16_t(w.text(c.sub_channel)));
      if (!c.sub_device.empty())
        w.u16(e + 8, uint16_t(w.text(c.sub_device)));
      if (!c.name.empty())
        w.u16(e + 10, uint16_t(w.text(c.name)));
      w.u8(e + 12, c.flow_mask);
      w.u8(e + 13, c.flow_bits);
      w.u8(e + 15, c.sub_status);
      if (c.value) {
        const size_t record = w.chain({words({*c.value})}, 4).front();
        w.u16(e + 18, uint16_t(record));
      }
    }
    return w.finish();
  });
}

Bytes tx_bundles(const Device &d, const Request &r) {
  const auto chosen = select(d.tx_bundles, r, [](const TxBundle &b) { return b.flow_id; });
  const bool with_status = d.arcp_version >= 0x2601;
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    MessageWriter w = response(d, r, status);
    w.u8(11, uint8_t(n));
    w.reserve_to(12 + 2 * n);
    for (size_t i = 0; i < n; i++) {
      const TxBundle &b = *chosen[i];
      const size_t a = b.addresses.size(), slots = b.slots.size();
      // The record holds 16 fixed bytes, one offset per address, one word per slot and, from
      // version 0x2601, the status record's offset. Two addresses and four slots give 30 bytes:
      // addresses at 16 and 18, slots at 20 to 26, status offset at 28.
      const size_t at = w.append(16 + 2 * (a + slots) + (with_status ? 2 : 0), 4);
      w.u16(12 + 2 * i, uint16_t(at));
      w.u16(at, b.flow_id);
      w.u16(at + 2, b.flags);
      w.u32(at + 4, b.rate);
      w.u16(at + 10, b.encoding);
      w.u16(at + 12, uint16_t(a));
      w.u16(at + 14, uint16_t(slots));
      for (size_t k = 0; k < a; k++) {
        w.u16(at + 16 + 2 * k, uint16_t(write_address(w, b.addresses[k], b.port)));
      }
      for (size_t k = 0; k < slots; k++) {
        w.u16(at + 16 + 2 * (a + k), b.slots[k]);
      }
      if (with_status) {
        const size_t st = w.append(20, 4);
        w.u8(st, 10);
        w.u16(st + 8, b.fpp);
        if (!b.flow_name.empty()) {
          w.u16(st + 10, uint16_t(w.text(b.flow_name)));
        }
        w.u16(at + 16 + 2 * (a + slots), uint16_t(st));
      }
    }
    return w.finish();
  });
}

// One 2.80 channel map over the channels' id range (an even count of slot
// bytes) and the end marker after it; returns the first map's position, 0
// when there are no channels.
size_t write_280_maps(MessageWriter &w, const std::vector<std::pair<uint16_t, uint8_t>> &channels) {
  if (channels.empty()) {
    return 0;
  }
  uint16_t lo = 0xFFFF, hi = 0;
  for (const auto &[id, slot] : channels) {
    lo = std::min(lo, id);
    hi = std::max(hi, id);
  }
  // The span hi - lo + 1 is rounded up to an even number. Ids 5 to 7 give (7 - 5 + 2) / 2 * 2 = 4
  // slot bytes, and id 6 lands at map + 7. If an id appears twice, the later slot wins.
  const size_t count = (size_t{hi} - lo + 2) / 2 * 2;
  const size_t map = w.append(std::max<size_t>(8, 6 + count), 2);
  w.u16(map, lo);
  w.u16(map + 2, uint16_t(count));
  for (const auto &[id, slot] : channels) {
    w.u8(map + 6 + (id - lo), slot);
  }
  const size_t end = w.append(8, 2);
  w.u16(map + 4, uint16_t(end));
  return map;
}

Bytes rx_bundles(const Device &d, const Request &r) {
  const auto chosen = select(d.rx_bundles, r, [](const RxBundle &b) { return b.flow_id; });
  // The highest id is taken over all chosen bundles, not just those on the page, so the map size
  // stays the same each time paged() rebuilds the message with fewer entries.
  uint16_t highest = d.rx_channel_count;
  for (const RxBundle *b : chosen) {
    for (const auto &[id, slot] : b->channels) {
      highest = std::max(highest, id);
    }
  }
  // Bytes needed for one bit per id, in whole 16-bit words: 16 ids need 2 bytes and 17 need 4.
  const size_t map_size = (size_t{highest} + 15) / 16 * 2;
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    MessageWriter w = response(d, r, status);
    w.u8(11, uint8_t(n));
    w.reserve_to(12 + 2 * n);
    for (size_t i = 0; i < n; i++) {
      const RxBundle &b = *chosen[i];
      const size_t a = b.addresses.size();
      // The 2.80 form has a fixed 48 bytes. The older one keeps a word for each address, each slot
      // and the status offset: one address and two slots give 26 bytes, with offsets at 18, at 20
      // and 22, and at 24. The status word is reserved even for versions that do not fill it.
      const size_t at = w.append(b.form_280 ? 48 : 20 + 2 * (a + b.slots), 4);
      w.u16(12 + 2 * i, uint16_t(at));
      w.u16(at, b.flow_id);
      // Bit 0x4000 is forced to match the layout actually written, overriding the stored flags.
      w.u16(at + 2, uint16_t(b.form_280 ? b.flags | 0x4000 : b.flags & ~0x4000));
      w.u32(at + 4, b.rate);
      w.u16(at + 10, b.encoding);
      w.u16(at + 12, uint16_t(a));
      if (b.form_280) {
        for (size_t k = 0; k < a && k < 2; k++) {
          w.u16(at + 18 + 2 * k, uint16_t(write_address(w, b.addresses[k], b.port)));
        }
        w.u16(at + 28, b.transport);
        if (b.transport == 3) {
          w.u16(at + 30, uint16_t(w.chain({words({0})}, 4).front()));
        }
        w.u32(at + 32, b.status_value);
        w.u16(at + 36, b.slots);
        w.u16(at + 38, uint16_t(write_280_maps(w, b.channels)));
        w.u8(at + 45, b.status_byte);
        w.u16(at + 46, b.intf_bits);
        // The 2.80 form carries its channel maps and status fields itself, so the per-slot bit
        // sets and the separate status record below are skipped.
        continue;
      }
      w.u16(at + 14, b.slots);
      w.u16(at + 16, uint16_t(map_size));
      for (size_t k = 0; k < a; k++) {
        w.u16(at + 18 + 2 * k, uint16_t(write_address(w, b.addresses[k], b.port)));
      }
      // Slots count from 1, so a channel stored with slot 0 appears in no map. Each slot gets its
      // own map, even if no channel uses it.
      for (size_t slot = 1; slot <= b.slots; slot++) {
        // A bit set of receive channel ids: id n is bit (n - 1) % 16 of word (n - 1) / 16.
        std::vector<uint16_t> bits(map_size / 2, 0);
        for (const auto &[id, s] : b.channels) {
          // Id 0 has no bit. Without this test, id - 1u would wrap to a huge number and index far
          // outside bits. Id 18 sets bit 1 of word 1.
          if (s == slot && id != 0) {
            bits[(id - 1u) / 16] = uint16_t(bits[(id - 1u) / 16] | (1u << ((id - 1u) % 16)));
          }
        }
        // With no channels at all map_size is 0, and the minimum of 2 bytes still gives every slot
        // a block to point to.
        const size_t map = w.append(std::max<size_t>(map_size, 2), 2);
        for (size_t k = 0; k < bits.size(); k++) {
          w.u16(map + 2 * k, bits[k]);
        }
        w.u16(at + 18 + 2 * (a + slot - 1), uint16_t(map));
      }
      if (d.arcp_version >= 0x2600) {
        const size_t st = w.append(16, 4);
        w.u8(st + 1, b.status_byte);
        w.u16(st + 2, b.intf_bits);
        w.u8(st + 4, 8);
        w.u32(st + 8, b.status_value);
        w.u16(st + 12, b.transport);
        if (b.transport == 3) {
          w.u16(st + 14, uint16_t(w.chain({words({0})}, 4).front()));
        }
        w.u16(at + 18 + 2 * (a + b.slots), uint16_t(st));
      }
    }
    return w.finish();
  });
}

// What media transmit and receive flows write alike: the element's ids,
// flags and name, the transport (an empty AES67 segment for AES67), the group
// name record (its offset at group_at in the transport segment) and the
// interface segment with its socket addresses.
template <typename Flow>
void write_flow_common(MessageWriter &w, const Flow &f, size_t el, size_t transport, size_t intfs,
                       size_t group_at) {
  // The caller must have chained the element, transport and interface segments first, with the
  // transport segment long enough for the word at group_at. That word is at 20 for receive flows
  // and 16 for transmit flows, the last two bytes of each segment.
  w.u16(el + 2, f.flow_id);
  w.u16(el + 6, f.media_type);
  w.u16(el + 8, f.media_id);
  w.u32(el + 12, f.flags);
  if (!f.name.empty()) {
    w.u16(el + 20, uint16_t(w.text(f.name)));
  }
  w.u16(transport + 8, f.transport);
  if (f.transport == 3) {
    w.u16(transport + 10, uint16_t(w.chain({words({0})}, 4).front()));
  }
  if (!f.group_name.empty()) {
    const size_t record = w.chain({Bytes(2, 0)}).front();
    w.u16(record + 2, uint16_t(w.text(f.group_name)));
    w.u16(transport + group_at, uint16_t(record));
  }
  // Count and interface bits take offsets 2 and 3, then one offset per address follows from 4.
  // This is why callers size the segment as 2 + 2 * addresses.
  w.u8(intfs + 2, uint8_t(f.addresses.size()));
  w.u8(intfs + 3, f.interface_bits);
  for (size_t a = 0; a < f.addresses.size(); a++) {
    w.u16(intfs + 4 + 2 * a, uint16_t(write_address(w, f.addresses[a], f.port)));
  }
}

Bytes media_rx_flows(const Device &d, const Request &r) {
  const auto chosen = select_media(d.media_rx_flows, r);
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    return resource_list(d, r, status, n, [&](MessageWriter &w, size_t i) {
      const MediaRxFlow &f = *chosen[i];
      const size_t addresses = f.addresses.size();
      const std::vector<size_t> at = w.chain({Bytes(42, 0), Bytes(20, 0), Bytes(2 + 2 * addresses, 0)}, 4);
      const size_t el = at[0], transport = at[1], intfs = at[2];
      write_flow_common(w, f, el, transport, intfs, 20);
      w.u16(transport + 12, f.slots);
      // For a flow without channels write_280_maps returns 0, and that 0 is stored as the offset.
      w.u16(transport + 14, uint16_t(write_280_maps(w, f.channels)));
      return el;
    });
  });
}

Bytes rx_port_range(const Device &d, const Request &r) {
  MessageWriter w = response(d, r);
  w.u16(14, d.rx_port_first);
  w.u16(16, d.rx_port_second);
  // The unicast pair is written only when the device has it enabled; otherwise the handler stops
  // after word 16.
  if (d.rx_port_unicast) {
    w.u16(18, d.unicast_first);
    w.u16(20, d.unicast_second);
  }
  return w.finish();
}

// AES67 state: a block at 16 whose length byte counts its words; the state
// word at 20, and in 0x3320 the unicast ports at 24 and 26.
Bytes aes67_state(const Device &d, const Request &r) {
  // One handler serves both directions and tells them apart by opcode. The receive block of 6
  // words runs from 16 to 27 and so includes the ports; the transmit block of 4 words ends at 23,
  // right after the state.
  const bool rx = r.opcode == 0x3320;
  MessageWriter w = response(d, r);
  w.u8(16, rx ? 6 : 4);
  w.u32(20, (rx ? d.rx_aes67 : d.tx_aes67) ? 1 : 0);
  if (rx) {
    w.u16(24, d.unicast_first);
    w.u16(26, d.unicast_second);
  }
  return w.finish();
}

Bytes media_tx_flows(const Device &d, const Request &r) {
  const auto chosen = select_media(d.media_tx_flows, r);
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    return resource_list(d, r, status, n, [&](MessageWriter &w, size_t i) {
      const MediaTxFlow &f = *chosen[i];
      const size_t addresses = f.addresses.size();
      std::vector<Bytes> segments{Bytes(42, 0), Bytes(16, 0), Bytes(2 + 2 * addresses, 0),
                                  Bytes(2 + 2 * f.slots.size(), 0)};
      if (f.media_type == 3) {
        // The fpp segment goes last because it is optional; placed earlier it would shift the
        // fixed indexes 0 to 3 used below.
        segments.push_back(words({f.fpp}));
      }
      const std::vector<size_t> at = w.chain(segments, 4);
      const size_t el = at[0], transport = at[1], intfs = at[2], slots = at[3];
      write_flow_common(w, f, el, transport, intfs, 16);
      w.u32(el + 24, f.status);
      w.u8(el + 34, f.encryption);
      w.u16(slots + 2, uint16_t(f.slots.size()));
      for (size_t s = 0; s < f.slots.size(); s++) {
        w.u16(slots + 4 + 2 * s, f.slots[s]);
      }
      // The raw status words sit in an array of their own, reached in two steps: el + 42 points to
      // a small record, which holds the count at offset 2 and the array's position at 4.
      if (!f.raw_status.empty()) {
        const size_t status_at = w.chain({Bytes(4, 0)}).front();
        w.u8(status_at + 2, uint8_t(f.raw_status.size()));
        const size_t array = w.append(2 * f.raw_status.size(), 2);
        for (size_t v = 0; v < f.raw_status.size(); v++) {
          w.u16(array + 2 * v, f.raw_status[v]);
        }
        w.u16(status_at + 4, uint16_t(array));
        w.u16(el + 42, uint16_t(status_at));
      }
      return el;
    });
  });
}

Bytes display_groups(const Device &d, const Request &r) {
  std::vector<const DisplayGroup *> chosen;
  for (const DisplayGroup &g : d.display_groups) {
    // Display groups have no media type, so the request's ranges are matched with type 0 and the
    // group id.
    if (media_ranges_name(r.media_ranges, 0, g.id)) {
      chosen.push_back(&g);
    }
  }
  return paged(d, chosen.size(), [&](size_t n, uint16_t status) {
    return resource_list(d, r, status, n, [&](MessageWriter &w, size_t i) {
      const size_t at = w.chain({Bytes(6, 0)}, 4).front();
      w.u16(at + 2, chosen[i]->id);
      if (!chosen[i]->name.empty()) {
        w.u16(at + 6, uint16_t(w.text(chosen[i]->name)));
      }
      return at;
    });
  });
}

}  // namespace

// Maps each opcode to its handler, which is the only way the handlers in this file are reached.
// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new reply body needs a handler and a row here.
const std::vector<BodyEntry> &body_table() {
  static const std::vector<BodyEntry> table{
      {0x0000, "ping", acknowledged},
      {0x1000, "capabilities", capabilities},
      {0x1002, "names (legacy)", names_legacy},
      {0x1003, "names and version records", names},
      {0x1100, "properties", properties},
      {0x1102, "property availability", prop_avail},
      {0x2000, "transmit channels", tx_channels},
      {0x2010, "transmit labels", tx_labels},
      {0x2011, "add transmit label", label_added},
      {0x2013, "replace transmit label", acknowledged},
      {0x2032, "transmit channel values", tx_values},
      {0x2200, "transmit flows (2.04 bundles)", tx_bundles},
      {0x2320, "transmit AES67 state", aes67_state},
      {0x2400, "media transmit channels", media_tx_channels},
      {0x2438, "media resource label", acknowledged},
      {0x2600, "media transmit flows", media_tx_flows},
      {0x3000, "receive channels", rx_channels},
      {0x3200, "receive flows (2.04 and 2.80 bundles)", rx_bundles},
      {0x3300, "receive port range", rx_port_range},
      {0x3320, "receive AES67 state", aes67_state},
      {0x3400, "media receive channels", media_rx_channels},
      {0x3600, "media receive flows", media_rx_flows},
      {0x4100, "display groups", display_groups},
  };
  return table;
}

// Finds the handler by a linear search, so the first row with the opcode wins and opcodes should
// stay unique. An opcode without a row still gets an answer: a reply with no body fields and
// kStatusNotSupported.
Bytes respond(const Device &device, const Request &request) {
  for (const BodyEntry &e : body_table()) {
    if (e.opcode == request.opcode) {
      return e.build(device, request);
    }
  }
  return MessageWriter(device.arcp_version, request.seq, request.opcode, kStatusNotSupported).finish();
}

}  // namespace arcp_bodies
