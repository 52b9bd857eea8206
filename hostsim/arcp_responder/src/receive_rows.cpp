/*
 * Builds the handlers that answer a set of requests by opcode, from the given rows and the Device,
 * and prepares Device records to go with them. handlers() makes a table of opcode and handler, and
 * install() puts each pair on a responder. A handler either writes its answer here, starting from
 * answer_of, or passes the Device, sometimes an altered copy, to arcp_bodies::respond.
 * receive_profile and media_av_profile each take a base Device and return it with channels and
 * flows filled in, and the count helpers read either the plain counts or the per-media ones.
 */
#include "arcp_receive_rows.h"

#include <algorithm>
#include <memory>

namespace arcp_receive_rows {
namespace {

using arcp_bodies::Bytes;
using arcp_bodies::Device;
using arcp_bodies::MessageWriter;
using arcp_bodies::Request;

// Sequence number and opcode are taken from the request, so each answer written in this file
// carries those of the request it belongs to.
MessageWriter answer_of(const Device &d, const Request &r, uint16_t status = arcp_bodies::kStatusSuccess) {
  return MessageWriter(d.arcp_version, r.seq, r.opcode, status);
}

Bytes not_supported(const Device &d, const Request &r) {
  return answer_of(d, r, arcp_bodies::kStatusNotSupported).finish();
}

// An array answer with one entry: changes that must be answered with at least one entry.
Bytes changed(const Device &d, const Request &r) {
  MessageWriter w = answer_of(d, r);
  // Byte 11 is the entry count. The one entry has four bytes from offset 12, which is why the
  // answer reaches to 16.
  w.u8(11, 1);
  w.reserve_to(16);
  return w.finish();
}

Bytes acknowledged(const Device &d, const Request &r) {
  return answer_of(d, r).finish();
}

uint16_t receive_flows(const Device &d) {
  // A Device with media entries is counted from those alone; the plain count is used only without
  // them.
  if (d.media.empty()) {
    return d.rx_flows;
  }
  uint16_t n = 0;
  for (const arcp_bodies::MediaCounts &c : d.media) {
    // Flows add up over the media entries, while interfaces() takes the largest count. Two entries
    // with 2 flows and 1 interface each give 4 flows on 1 interface.
    n = static_cast<uint16_t>(n + c.rx_flows);
  }
  return n;
}

uint16_t interfaces(const Device &d) {
  if (d.media.empty()) {
    return d.interfaces;
  }
  uint16_t n = 0;
  for (const arcp_bodies::MediaCounts &c : d.media) {
    n = std::max(n, c.intfs);
  }
  return n;
}

Bytes templates(const Rows &rows, const Device &d, const Request &r) {
  MessageWriter w = answer_of(d, r);
  w.reserve_to(16);
  // Offset of the record written last; 0 means none yet, as no record can start inside the head.
  size_t previous = 0;
  for (const RxTemplate &t : rows.templates) {
    if (!arcp_bodies::ranges_name(r.ranges, t.id)) {
      continue;
    }
    const size_t at = w.append(44, 4);
    // Records form a chain: offset 12 of the answer points to the first, and offset 4 of each
    // record to the next. Templates left out by the ranges never enter the chain, and the last
    // record's link is not written.
    w.u16(previous == 0 ? 12 : previous + 4, static_cast<uint16_t>(at));
    previous = at;
    w.u16(at + 2, t.id);
    w.u32(at + 24, t.rate);
    w.u16(at + 30, t.encoding);
    if (!t.name.empty()) {
      // Texts and blocks are added behind the record, which holds their offsets. Since at is an
      // offset and not a pointer, it stays usable while the answer grows.
      w.u16(at + 16, static_cast<uint16_t>(w.text(t.name)));
    }
    if (!t.device.empty()) {
      w.u16(at + 20, static_cast<uint16_t>(w.text(t.device)));
    }
    if (!t.channels.empty()) {
      // The block is taken whole, 8 bytes of head and 8 per channel, before any sub-channel text
      // is added, so its entries stay together. Three channels take 32 bytes, with entries at 8,
      // 16 and 24.
      const size_t block = w.append(8 + 8 * t.channels.size(), 2);
      w.u16(at + 6, static_cast<uint16_t>(block));
      w.u16(block, t.id);
      w.u16(block + 4, static_cast<uint16_t>(t.channels.size()));
      for (size_t i = 0; i < t.channels.size(); i++) {
        const size_t e = block + 8 + 8 * i;
        w.u16(e, t.channels[i].rx_channel);
        w.u8(e + 3, t.channels[i].status);
        if (!t.channels[i].sub_channel.empty()) {
          w.u16(e + 6, static_cast<uint16_t>(w.text(t.channels[i].sub_channel)));
        }
      }
    }
  }
  return w.finish();
}

Bytes error_report(const Rows &rows, const Device &d, const Request &r) {
  const uint16_t flows = receive_flows(d);
  const uint16_t intfs = interfaces(d);
  // Opcode 0x4000 reports 16-bit values, cut down from the stored ones; the other opcodes routed
  // here report 32-bit values.
  const size_t width = r.opcode == 0x4000 ? 2 : 4;
  MessageWriter w = answer_of(d, r);
  w.reserve_to(28);
  w.u16(14, 1);
  w.u16(16, flows);
  w.u16(18, intfs);
  // One value for each flow on each interface: 4 flows on 1 interface at width 4 take 16 bytes.
  const size_t values = w.append(width * flows * intfs, width);
  w.u16(10, static_cast<uint16_t>(values));
  auto it = rows.error_reports.find(r.opcode);
  // The table's size comes from the Device and not from the rows. Surplus stored values are
  // ignored, and places without one are not written. The end test comes first because an opcode
  // without stored values has no it->second.
  for (size_t i = 0; it != rows.error_reports.end() && i < it->second.size() && i < size_t{flows} * intfs;
       i++) {
    if (width == 2) {
      w.u16(values + 2 * i, static_cast<uint16_t>(it->second[i]));
    } else {
      w.u32(values + 4 * i, it->second[i]);
    }
  }
  return w.finish();
}

// Refusals: {1, refused key} entries; the device takes every other key.
Bytes set_properties(const Rows &rows, const Device &d, const Request &r) {
  MessageWriter w = answer_of(d, r);
  w.u8(11, static_cast<uint8_t>(rows.refused_properties.size()));
  // Two refused keys make 20 bytes: entries at 12 and 16, their keys at 14 and 18.
  w.reserve_to(12 + 4 * rows.refused_properties.size());
  for (size_t i = 0; i < rows.refused_properties.size(); i++) {
    w.u16(12 + 4 * i, 1);
    w.u16(14 + 4 * i, rows.refused_properties[i]);
  }
  return w.finish();
}

}  // namespace

// Handlers that need the rows capture a copy, so the caller's Rows may go away once this returns;
// later changes to it do not reach them.
std::vector<std::pair<uint16_t, Handler>> handlers(const Rows &rows) {
  // For builders that need only the Device and the request.
  auto wrap = [](Bytes (*build)(const Device &, const Request &)) {
    return Handler([build](const Device &d, const Request &r) { return std::optional<Bytes>(build(d, r)); });
  };
  std::vector<std::pair<uint16_t, Handler>> out;
  out.emplace_back(0x3240, [rows](const Device &d, const Request &r) {
    return std::optional<Bytes>(templates(rows, d, r));
  });
  for (uint16_t opcode : {0x4000, 0x4010, 0x4011, 0x4012, 0x4013, 0x4020}) {
    // One builder serves all six opcodes, since error_report picks the width and the stored values
    // by the request's opcode.
    out.emplace_back(opcode, [rows](const Device &d, const Request &r) {
      return std::optional<Bytes>(error_report(rows, d, r));
    });
  }
  out.emplace_back(0x1101, [rows](const Device &d, const Request &r) {
    return std::optional<Bytes>(set_properties(rows, d, r));
  });
  for (uint16_t opcode : {0x2201, 0x3201}) {
    out.emplace_back(opcode, wrap(changed));
  }
  for (uint16_t opcode :
       {0x1001, 0x1601, 0x1602, 0x3001, 0x3010, 0x3401, 0x3410, 0x2202, 0x3202, 0x2602, 0x3602}) {
    out.emplace_back(opcode, wrap(acknowledged));
  }
  out.emplace_back(0x3300, [](const Device &d, const Request &r) {
    return std::optional<Bytes>(d.arcp_version < 0x2600 ? not_supported(d, r) : arcp_bodies::respond(d, r));
  });
  for (uint16_t opcode : {0x2320, 0x3320}) {
    out.emplace_back(opcode, [aes67 = rows.has_aes67](const Device &d, const Request &r) {
      return std::optional<Bytes>(aes67 ? arcp_bodies::respond(d, r) : not_supported(d, r));
    });
  }
  if (rows.capabilities_change) {
    // The count is shared because a Handler can be copied: all copies go on with the same count.
    // Each call of handlers() starts a new one.
    auto answered = std::make_shared<int>(0);
    out.emplace_back(0x1000, [answered](const Device &d, const Request &r) {
      // Every answer after the first reports one transmit channel more than the one before.
      Device changed_device = d;
      // The old count is used, so the first answer is unchanged: 8 channels are reported as 8,
      // then 9, then 10.
      const auto more = static_cast<uint16_t>((*answered)++);
      if (changed_device.media.empty()) {
        changed_device.tx_channel_count = static_cast<uint16_t>(changed_device.tx_channel_count + more);
      } else {
        changed_device.media.front().tx_channels =
            static_cast<uint16_t>(changed_device.media.front().tx_channels + more);
      }
      return std::optional<Bytes>(arcp_bodies::respond(changed_device, r));
    });
  }
  if (rows.flow_above_slot_limit) {
    for (uint16_t opcode : {0x3200, 0x3600}) {
      out.emplace_back(opcode, [](const Device &d, const Request &r) {
        Device over = d;
        if (!over.rx_bundles.empty()) {
          // One slot more than the Device says it has, on a copy, so other answers keep the true
          // number. With rx_slots 8 the flow reports 9.
          over.rx_bundles.front().slots = static_cast<uint16_t>(d.rx_slots + 1);
        }
        if (!over.media_rx_flows.empty()) {
          arcp_bodies::MediaRxFlow &flow = over.media_rx_flows.front();
          for (const arcp_bodies::MediaCounts &c : d.media) {
            // The limit is that of the flow's own media type; without a matching entry the flow
            // keeps its slots.
            if (c.media_type == flow.media_type) {
              flow.slots = static_cast<uint16_t>(c.rx_slots + 1);
            }
          }
        }
        return std::optional<Bytes>(arcp_bodies::respond(over, r));
      });
    }
  }
  return out;
}

void install(arcp_responder::ArcpResponder &responder, const Rows &rows) {
  for (auto &[opcode, handler] : handlers(rows)) {
    responder.set_handler(opcode, handler);
  }
}

arcp_bodies::Device receive_profile(arcp_bodies::Device base, uint16_t channels, const std::string &source) {
  base.rx_channel_count = channels;
  base.rx_slots = channels;
  base.rx_flows = 4;
  // With no interface the table in error_report would have no values at all.
  if (base.interfaces == 0) {
    base.interfaces = 1;
  }
  base.rx_channels.clear();
  base.rx_bundles.clear();
  for (uint16_t i = 1; i <= channels; i++) {
    arcp_bodies::RxChannel c;
    c.id = i;
    c.name = "In" + std::to_string(i);
    c.sub_channel = "Out" + std::to_string(i);
    c.sub_device = source;
    c.flow_mask = 1;
    c.flow_bits = 1;
    c.sub_status = 1;
    base.rx_channels.push_back(c);
  }
  arcp_bodies::RxBundle flow;
  flow.flow_id = 1;
  flow.form_280 = true;
  flow.slots = channels;
  for (uint16_t i = 1; i <= channels; i++) {
    // The single flow carries every channel, channel i paired with number i, so its slot count
    // equals the channel count.
    flow.channels.emplace_back(i, static_cast<uint8_t>(i));
  }
  flow.addresses = {0xEF0A0001};
  flow.port = 5004;
  base.rx_bundles.push_back(flow);
  return base;
}

arcp_bodies::Device media_av_profile(arcp_bodies::Device base, uint16_t audio, uint16_t video) {
  base.capability_flags = static_cast<uint16_t>(base.capability_flags | 0x1000 | 0x0100);
  base.media.clear();
  base.media_tx_channels.clear();
  base.media_rx_channels.clear();
  base.media_rx_subscriptions.clear();
  base.tx_labels = audio;
  // Positions run on across both types while media_id starts again at 1. Two audio and one video
  // channel get positions 1, 2, 3 and ids 1, 2, 1.
  uint16_t position = 1;
  for (uint16_t type : {uint16_t{3}, uint16_t{4}}) {
    const uint16_t n = type == 3 ? audio : video;
    // A type without channels gets no entry. With neither type, media stays empty and the plain
    // counts apply.
    if (n == 0) {
      continue;
    }
    arcp_bodies::MediaCounts c;
    c.media_type = type;
    c.intfs = 1;
    c.tx_channels = n;
    c.rx_channels = n;
    c.tx_flows = 2;
    c.rx_flows = 2;
    c.tx_slots = n;
    c.rx_slots = n;
    base.media.push_back(c);
    for (uint16_t i = 1; i <= n; i++, position++) {
      arcp_bodies::MediaChannel ch;
      ch.media_type = type;
      ch.media_id = i;
      ch.position = position;
      ch.flags = type == 3 ? 0x100 : 0;
      ch.name = (type == 3 ? "Audio" : "Video") + std::to_string(i);
      base.media_tx_channels.push_back(ch);
      // The same record is reused with another name, so both directions agree in type, id,
      // position and flags. The empty subscription added below keeps that list in step with the
      // receive channels.
      ch.name = (type == 3 ? "AudioIn" : "VideoIn") + std::to_string(i);
      base.media_rx_channels.push_back(ch);
      base.media_rx_subscriptions.push_back({});
    }
  }
  return base;
}

}  // namespace arcp_receive_rows
