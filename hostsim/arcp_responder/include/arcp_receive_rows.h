// The simulated device's ARCP answers for the receive side and the
// device-wide changes, beyond the body builder's table: receive flow
// templates (0x3240), receive-flow error reports (0x4000, 0x4010 to 0x4013,
// 0x4020), property changes (0x1101) with refused keys, flow changes (0x2201,
// 0x3201), the rename and status answers (0x1001, 0x1601, 0x1602); "not
// supported" for what the profile lacks (0x3300 below ARCP 0x2600, AES67
// without it); and two fault modes: capabilities that change between two
// queries, and a receive flow above its media type's slot limit.
//
//   arcp_receive_rows::Rows rows;
//   rows.templates.push_back({1, "tmpl", "stage"});
//   arcp_receive_rows::install(responder, rows);    // or handlers(rows) for in-process answers
//
// The profiles give a device description with receive channels and flows
// (legacy), or with audio and video media resources.
#pragma once

#include "arcp_responder.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace arcp_receive_rows {

struct TemplateChannel {
  uint16_t rx_channel = 0;
  uint8_t status = 0;
  std::string sub_channel;
};

struct RxTemplate {
  uint16_t id = 0;
  std::string name;
  std::string device;  // the transmitting device's name (the template's second name)
  uint32_t rate = 48000;
  uint16_t encoding = 24;
  std::vector<TemplateChannel> channels;
};

struct Rows {
  std::vector<RxTemplate> templates;
  // By opcode: the flows x interfaces values of the report (16-bit for 0x4000).
  std::map<uint16_t, std::vector<uint32_t>> error_reports;
  std::vector<uint16_t> refused_properties;  // 0x1101 answers refuse these keys
  bool has_aes67 = false;                    // else 0x2320 and 0x3320 are not supported
  bool capabilities_change = false;    // answers after the first 0x1000 report one transmit channel more
  bool flow_above_slot_limit = false;  // the first receive flow reports one slot above its media's limit
};

using Handler = arcp_responder::ArcpResponder::Handler;
std::vector<std::pair<uint16_t, Handler>> handlers(const Rows &rows);
void install(arcp_responder::ArcpResponder &responder, const Rows &rows);

// A legacy device with receive channels (In1..In<n>) and receive flows, subscribed to "Out<i>@<source>".
arcp_bodies::Device receive_profile(arcp_bodies::Device base, uint16_t channels = 8,
                                    const std::string &source = "stage");
// A media device with audio and video transmit and receive channels.
arcp_bodies::Device media_av_profile(arcp_bodies::Device base, uint16_t audio = 8, uint16_t video = 2);

}  // namespace arcp_receive_rows
