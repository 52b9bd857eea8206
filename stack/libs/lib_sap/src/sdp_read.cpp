// The SDP reader: walks the lines of a description through the line table in
// the order RFC 4566 gives them and fills the description record.
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "aud_string.h"
#include "dt_eui.h"
#include "dt_text_util.h"
#include "sap_sdp.h"
#include "sdp_parse.h"

namespace daved_sap {
namespace {

// Connection and clock values read before the first "m=" are stored in media 0 as well; whether
// the flag is set on the record or on the media tells which level they came from.
struct ReadState {
  sdp_descriptor *record;
  sdp_media *media;  // the record that lines write into: media 0 before the first "m="
  bool in_media;     // inside an "m=" section that was accepted
};

using Handler = aud_error_t (*)(ReadState &, std::string_view);

// Bits that combine. A kRequired row cannot be passed over unmet, a kRepeats row stays current
// after a match, a kGroup row opens a group, and a kInGroup row matches only while a group is
// open.
enum RowKind : unsigned { kRequired = 1, kRepeats = 2, kGroup = 4, kInGroup = 8 };

// One step of the line order. A null handler means that the line is accepted at this place and its
// value ignored.
struct Row {
  char type;
  const char *name;
  Handler handler;
  unsigned kind;
};

// Copies a word into a terminated buffer of the given size, cut to fit.
template <size_t N>
void copy_cut(char (&out)[N], std::string_view word) {
  const size_t n = word.size() < N - 1 ? word.size() : N - 1;
  if (n != 0) {  // an empty word may have no storage at all
    std::memcpy(out, word.data(), n);
  }
  out[n] = '\0';
}

// The whole word has to be a number that fits T: "98" passes, while "98x", an empty word and a
// value out of range fail. *out may have been written even when the result is false.
template <class T>
bool whole_number(std::string_view word, T *out, int base = 10) {
  if (word.empty()) {
    return false;
  }
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *out, base);
  return ec == std::errc() && end == word.data() + word.size();
}

bool ipv4_address(std::string_view word, uint32_t *out) {
  char text[INET_ADDRSTRLEN];
  if (word.empty() || word.size() >= sizeof text) {
    return false;
  }
  std::memcpy(text, word.data(), word.size());
  text[word.size()] = '\0';
  in_addr addr{};
  if (inet_pton(AF_INET, text, &addr) != 1) {
    return false;
  }
  *out = ntohl(addr.s_addr);
  return true;
}

// A terminated copy for the sscanf forms of the attribute lines.
std::string terminated(std::string_view value) {
  return std::string(value);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// All six words are checked before the record is touched. An address that is not IN IP4 gives
// AUD_ERR_NOTSUPPORTED, on which the reader carries on with SDP_FLAG_ORIGIN left clear; a
// malformed number or address ends the read.
aud_error_t handle_origin(ReadState &s, std::string_view value) {
  SdpWords w;
  aud_error_t err = tokenise_line(value, &w, 6);
  if (err != AUD_SUCCESS) {
    return err;
  }
  sdp_descriptor *r = s.record;
  uint64_t id = 0, version = 0;
  if (!whole_number(w.word[1], &id) || !whole_number(w.word[2], &version)) {
    return AUD_ERR_INVALIDDATA;
  }
  if (w.word[3] != "IN" || w.word[4] != "IP4") {
    return AUD_ERR_NOTSUPPORTED;
  }
  uint32_t address = 0;
  if (!ipv4_address(w.word[5], &address)) {
    return AUD_ERR_INVALIDDATA;
  }
  copy_cut(r->username, w.word[0]);
  r->session_id = id;
  r->session_version = version;
  r->address_type = SDP_ADDRESS_TYPE_IP4;
  r->origin_address = address;
  r->flags |= SDP_FLAG_ORIGIN;
  return AUD_SUCCESS;
}

aud_error_t handle_connection(ReadState &s, std::string_view value) {
  SdpWords w;
  aud_error_t err = tokenise_line(value, &w, 3);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (w.word[0] != "IN" || w.word[1] != "IP4") {
    return AUD_ERR_NOTSUPPORTED;
  }
  SdpWords parts;
  err = tokenise_term(w.word[2], '/', &parts);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (parts.count < 1 || parts.count > 3) {
    return AUD_ERR_INVALIDDATA;
  }
  uint32_t address = 0;
  unsigned ttl = 0, count = 1;
  if (!ipv4_address(parts.word[0], &address) || (parts.count > 1 && !whole_number(parts.word[1], &ttl)) ||
      (parts.count > 2 && !whole_number(parts.word[2], &count)) || ttl > 255 || count > 255) {
    return AUD_ERR_INVALIDDATA;
  }
  s.media->connection_address = address;
  s.media->ttl = static_cast<uint8_t>(ttl);
  s.media->address_count = static_cast<uint8_t>(count);
  if (s.in_media) {
    s.media->flags |= SDP_FLAG_CONNECTION;
  } else {
    s.record->flags |= SDP_FLAG_CONNECTION;
  }
  return AUD_SUCCESS;
}

aud_error_t handle_session_name(ReadState &s, std::string_view value) {
  if (value.empty()) {
    return AUD_ERR_INVALIDDATA;
  }
  // A name that is too long is refused rather than cut. The reader skips such a line, so
  // session_name stays empty and the rest of the description is still read.
  if (value.size() >= SDP_SESSION_NAME_SIZE) {
    return AUD_ERR_TRUNCATED;
  }
  copy_cut(s.record->session_name, value);
  return AUD_SUCCESS;
}

aud_error_t handle_session_info(ReadState &s, std::string_view value) {
  if (value.size() >= SDP_INFO_SIZE) {
    return AUD_ERR_TRUNCATED;
  }
  copy_cut(s.record->session_info, value);
  return AUD_SUCCESS;
}

aud_error_t handle_media_title(ReadState &s, std::string_view value) {
  if (value.size() >= SDP_INFO_SIZE) {
    return AUD_ERR_TRUNCATED;
  }
  copy_cut(s.media->title, value);
  return AUD_SUCCESS;
}

// The times are only checked for at least one leading number and are not stored. A second accepted
// "t=" is impossible: the flag makes it AUD_ERR_ALREADY, which the reader treats as a rejected
// group.
aud_error_t handle_timing(ReadState &s, std::string_view value) {
  if (s.record->flags & SDP_FLAG_TIMING) {
    return AUD_ERR_ALREADY;
  }
  unsigned start = 0, stop = 0;
  if (std::sscanf(terminated(value).c_str(), "%u %u", &start, &stop) < 1) {
    return AUD_ERR_INVALIDDATA;
  }
  s.record->flags |= SDP_FLAG_TIMING;
  return AUD_SUCCESS;
}

// For "audio 5004/2 RTP/AVP 98" this stores port 5004, port count 2 and payload type 98. Only the
// first payload type is read. Nothing is written until all checks pass, so after a refused line
// s.media still names the earlier media.
aud_error_t handle_media(ReadState &s, std::string_view value) {
  sdp_descriptor *r = s.record;
  SdpWords w;
  aud_error_t err = tokenise_line(value, &w);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (w.count < 4) {
    return AUD_ERR_INVALIDDATA;
  }
  if (w.word[0] != "audio" || w.word[2] != "RTP/AVP") {
    return AUD_ERR_NOTSUPPORTED;
  }
  // One media unless a duplicate-stream group names more.
  if (r->num_media > 0 && r->num_media >= r->num_dup_ids) {
    // Without a group num_dup_ids is 0, so a second media is refused; with two ids the third is.
    // As attr_group caps the ids at SDP_MAX_MEDIA, this also bounds the index into r->media.
    return AUD_ERR_NOMEMORY;
  }
  SdpWords port;
  err = tokenise_term(w.word[1], '/', &port);
  if (err != AUD_SUCCESS) {
    return err;
  }
  unsigned port_number = 0, port_count = 1, payload = 0;
  if (port.count < 1 || port.count > 2 || !whole_number(port.word[0], &port_number) || port_number > 65535 ||
      (port.count == 2 && (!whole_number(port.word[1], &port_count) || port_count > 65535)) ||
      !whole_number(w.word[3], &payload) || payload > 255) {
    return AUD_ERR_INVALIDDATA;
  }
  // The copy must happen before the first media gets its port and payload type; at this point
  // media 0 holds nothing but session-level values.
  if (r->num_media == 0 && (r->flags & SDP_FLAG_DUP_GROUP)) {
    r->media[1] = r->media[0];  // the session-level lines apply to both streams
  }
  s.media = &r->media[r->num_media++];
  s.in_media = true;
  s.media->port = static_cast<uint16_t>(port_number);
  s.media->port_count = static_cast<uint16_t>(port_count);
  s.media->payload_type = static_cast<uint8_t>(payload);
  r->flags |= SDP_FLAG_MEDIA;
  return AUD_SUCCESS;
}

// True for "D", "Dav" and "Daved"; false for "dav", "Davedx" and the empty word.
bool is_leading_part_of_daved(std::string_view word) {
  constexpr std::string_view kDaved = "Daved";
  return !word.empty() && word.size() <= kDaved.size() && kDaved.substr(0, word.size()) == word;
}

aud_error_t attr_keywds(ReadState &s, std::string_view attr) {
  const size_t colon = attr.find(':');
  if (colon == std::string_view::npos) {
    return AUD_ERR_INVALIDDATA;
  }
  SdpWords w;
  aud_error_t err = tokenise_line(attr.substr(colon + 1), &w);
  // The words are examined before err is returned, because tokenise_term keeps the first ten words
  // when it meets an eleventh, and a match among them still counts.
  for (size_t i = 0; i < w.count; ++i) {
    if (is_leading_part_of_daved(w.word[i])) {
      s.record->daved_keyword = 1;
    }
  }
  return err;
}

// "rtpmap:98 L24/48000/8" gives 24 bits, 48000 Hz and 8 channels. Before any accepted "m=" there
// is no payload type to compare with, so the line is invalid there and ends the read.
aud_error_t attr_rtpmap(ReadState &s, std::string_view attr) {
  if (!s.in_media) {
    return AUD_ERR_INVALIDDATA;
  }
  if (s.media->flags & SDP_FLAG_RTPMAP) {
    return AUD_ERR_ALREADY;
  }
  unsigned payload = 0, width = 0, rate = 0, channels = 0;
  // Anything that does not yield all four numbers, such as another encoding name, is passed over
  // as a success. SDP_FLAG_RTPMAP then stays clear, so the flag, not the return value, tells
  // whether a format was read.
  if (std::sscanf(terminated(attr).c_str(), "rtpmap:%u L%u/%u/%u", &payload, &width, &rate, &channels) != 4) {
    return AUD_SUCCESS;
  }
  if (payload != s.media->payload_type || (width != 16 && width != 24 && width != 32)) {
    return AUD_ERR_NOTSUPPORTED;
  }
  s.media->bits_per_sample = static_cast<uint16_t>(width);
  s.media->sample_rate = rate;
  s.media->channels = static_cast<uint16_t>(channels);
  s.media->flags |= SDP_FLAG_RTPMAP;
  return AUD_SUCCESS;
}

// Valid only inside an accepted media section and only once for each media. One converted number
// is enough, so "ptime:1" stores 1000; text without a number leaves the flag clear.
aud_error_t attr_ptime(ReadState &s, std::string_view attr) {
  if (!s.in_media) {
    return AUD_ERR_INVALIDDATA;
  }
  if (s.media->flags & SDP_FLAG_PTIME) {
    return AUD_ERR_ALREADY;
  }
  unsigned whole = 0, fraction = 0;
  if (std::sscanf(terminated(attr).c_str(), "ptime:%u.%u", &whole, &fraction) < 1) {
    return AUD_SUCCESS;
  }
  s.media->packet_time = whole * 1000 + fraction;
  s.media->flags |= SDP_FLAG_PTIME;
  return AUD_SUCCESS;
}

// Chooses only where the flag goes. The callers store the value itself through s.media at either
// level.
void set_level_flag(ReadState &s, uint32_t flag) {
  if (s.in_media) {
    s.media->flags |= flag;
  } else {
    s.record->flags |= flag;
  }
}

// The value is split at colons, so "IEEE1588-2008:00-11-22-FF-FE-33-44-55:0" has three parts:
// version, grandmaster and domain. handle_attribute has already matched the prefix, which keeps
// the substr within the text.
aud_error_t attr_ts_refclk(ReadState &s, std::string_view attr) {
  SdpWords parts;
  aud_error_t err = tokenise_term(attr.substr(std::strlen("ts-refclk:ptp=")), ':', &parts);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (parts.count < 2 || parts.word[0] != "IEEE1588-2008") {
    return parts.count < 2 ? AUD_ERR_INVALIDDATA : AUD_ERR_NOTSUPPORTED;
  }
  const std::string gm_text = terminated(parts.word[1]);
  uint8_t eui64[8];
  if (dt_hex_to_bytes_with_separator(gm_text.c_str(), eui64, sizeof eui64, '-') != sizeof eui64) {
    return AUD_ERR_INVALIDDATA;
  }
  uint8_t eui48[6];
  if (!dt_eui48_from_eui64(eui48, eui64)) {
    return AUD_ERR_NOTSUPPORTED;
  }
  std::memcpy(s.media->ptp_grandmaster, eui48, sizeof eui48);
  // The domain is optional and kept as text. "domain-nmbr=0" and a plain "0" both store "0", and a
  // missing part stores an empty string.
  std::string_view domain = parts.count > 2 ? parts.word[2] : std::string_view();
  for (std::string_view prefix : {std::string_view("domain-nmbr="), std::string_view("domain-name=")}) {
    if (starts_with(domain, prefix)) {
      domain.remove_prefix(prefix.size());
      break;
    }
  }
  copy_cut(s.media->ptp_domain, domain);
  set_level_flag(s, SDP_FLAG_PTP_REFCLK);
  return AUD_SUCCESS;
}

// The flag tells a real offset of 0 from no offset at all: "mediaclk:direct=0" sets it, while a
// form without a number is passed over with the flag clear.
aud_error_t attr_mediaclk(ReadState &s, std::string_view attr) {
  unsigned offset = 0;
  if (std::sscanf(terminated(attr).c_str(), "mediaclk:direct=%u", &offset) != 1) {
    return AUD_SUCCESS;
  }
  s.media->media_clock_offset = offset;
  set_level_flag(s, SDP_FLAG_MEDIACLK);
  return AUD_SUCCESS;
}

// Has to come before the first accepted "m=", since handle_media uses the id count to limit the
// media and the group flag to decide on copying the session-level values.
aud_error_t attr_group(ReadState &s, std::string_view attr) {
  sdp_descriptor *r = s.record;
  if (s.in_media || r->num_media > 0) {
    return AUD_ERR_NOTSUPPORTED;
  }
  const size_t colon = attr.find(':');
  if (colon == std::string_view::npos) {
    return AUD_ERR_INVALIDDATA;
  }
  SdpWords w;
  // The substring keeps its colon, which is why the first word is compared with ":DUP". "group:DUP
  // 1 2" gives the words ":DUP", "1" and "2", hence two ids.
  aud_error_t err = tokenise_line(attr.substr(colon), &w);
  if (err != AUD_SUCCESS) {
    return err;
  }
  if (w.count < 2) {
    return AUD_ERR_INVALIDDATA;
  }
  if (w.word[0] != ":DUP") {
    return AUD_ERR_NOTSUPPORTED;
  }
  r->num_dup_ids = static_cast<uint8_t>(w.count - 1 < SDP_MAX_MEDIA ? w.count - 1 : SDP_MAX_MEDIA);
  for (uint8_t i = 0; i < r->num_dup_ids; ++i) {
    copy_cut(r->dup_ids[i], w.word[1 + i]);
  }
  r->flags |= SDP_FLAG_DUP_GROUP;
  return AUD_SUCCESS;
}

// handle_media has already counted the current media, so the first one compares with dup_ids[0]. A
// mismatch is AUD_ERR_INVALIDDATA and ends the whole read, not just this media.
aud_error_t attr_mid(ReadState &s, std::string_view attr) {
  sdp_descriptor *r = s.record;
  if (!s.in_media || !(r->flags & SDP_FLAG_DUP_GROUP)) {
    return AUD_ERR_NOTSUPPORTED;
  }
  if (r->num_media > SDP_MAX_MEDIA) {
    return AUD_ERR_NOMEMORY;
  }
  const size_t colon = attr.find(':');
  // The n-th media read must carry the n-th id of the group.
  if (colon == std::string_view::npos || r->num_media > r->num_dup_ids ||
      attr.substr(colon + 1) != std::string_view(r->dup_ids[r->num_media - 1])) {
    return AUD_ERR_INVALIDDATA;
  }
  s.media->flags |= SDP_FLAG_MID_MATCHED;
  return AUD_SUCCESS;
}

// Attributes with parameters are chosen by prefix, the direction words by the full text. A
// direction given at session level lands in media 0 through s.media.
aud_error_t handle_attribute(ReadState &s, std::string_view attr) {
  if (starts_with(attr, "keywds")) {
    return attr_keywds(s, attr);
  }
  if (starts_with(attr, "rtpmap")) {
    return attr_rtpmap(s, attr);
  }
  if (attr == "sendonly") {
    s.media->direction = SDP_DIRECTION_SENDONLY;
    return AUD_SUCCESS;
  }
  if (attr == "recvonly") {
    s.media->direction = SDP_DIRECTION_RECVONLY;
    return AUD_SUCCESS;
  }
  if (attr == "sendrecv") {
    s.media->direction = SDP_DIRECTION_SENDRECV;
    return AUD_SUCCESS;
  }
  if (starts_with(attr, "ptime")) {
    return attr_ptime(s, attr);
  }
  if (starts_with(attr, "ts-refclk:ptp=")) {
    return attr_ts_refclk(s, attr);
  }
  if (starts_with(attr, "mediaclk")) {
    return attr_mediaclk(s, attr);
  }
  if (starts_with(attr, "group")) {
    return attr_group(s, attr);
  }
  if (starts_with(attr, "mid")) {
    return attr_mid(s, attr);
  }
  // The reader skips a line with this result, so unknown attributes do no harm to the rest of the
  // description. A "ts-refclk" with a source other than "ptp=" ends up here too.
  return AUD_ERR_NOTSUPPORTED;
}

// sdp_type_handler_map: the lines of a description in RFC 4566 order.
constexpr Row kRows[] = {
    {'v', "version", nullptr, kRequired},
    {'o', "origin", handle_origin, kRequired},
    {'c', "connection", handle_connection, 0},
    {'s', "session name", handle_session_name, kRequired},
    {'i', "session info", handle_session_info, 0},
    {'u', "uri", nullptr, 0},
    {'e', "e-mail", nullptr, 0},
    {'p', "phone", nullptr, 0},
    {'c', "connection", handle_connection, kRepeats},
    {'b', "bandwidth", nullptr, kRepeats},
    {'t', "time", handle_timing, kRequired | kGroup},
    {'r', "repeat", nullptr, kRepeats | kInGroup},
    {'z', "time zone", nullptr, 0},
    {'k', "encryption key", nullptr, 0},
    {'a', "attribute", handle_attribute, kRepeats},
    {'m', "media", handle_media, kGroup},
    {'i', "title", handle_media_title, kInGroup},
    {'c', "connection", handle_connection, kRepeats | kInGroup},
    {'b', "bandwidth", nullptr, kRepeats | kInGroup},
    {'k', "encryption key", nullptr, kInGroup},
    {'a', "attribute", handle_attribute, kRepeats | kInGroup},
};
constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);
// Group values are otherwise indexes into kRows, so a negative number cannot be mistaken for one.
constexpr int kNoGroup = -1;

}  // namespace
}  // namespace daved_sap

// Cuts text in place, so the caller must pass a writable copy if it still needs the original. The
// record is cleared first, and after an error it may hold the lines read up to that point.
extern "C" aud_error_t sdp_descriptor_read(sdp_descriptor *record, char *text, size_t length) {
  using namespace daved_sap;
  if (record == nullptr || text == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  std::memset(record, 0, sizeof *record);
  for (sdp_media &m : record->media) {
    m.address_count = 1;
    m.port_count = 1;
  }
  SdpLineCursor cursor;
  sdp_parse_init(&cursor, text, length);
  SdpLine line;
  aud_error_t err = sdp_parse_next_line(&cursor, &line);
  // Every failure on the first line becomes AUD_ERR_INVALIDDATA, so empty text does not surface as
  // AUD_ERR_DONE.
  if (err != AUD_SUCCESS || line.type != 'v') {
    return AUD_ERR_INVALIDDATA;
  }
  if (std::strcmp(line.value, "0") != 0) {
    return AUD_ERR_NOTSUPPORTED;
  }
  ReadState state{record, &record->media[0], false};
  // Row 0, the version, has just been consumed.
  int row = 1;
  int group = kNoGroup;
  bool row_met = false;
  bool handling = true;
  for (;;) {
    err = sdp_parse_next_line(&cursor, &line);
    if (err == AUD_ERR_DONE) {
      return AUD_SUCCESS;
    }
    if (err != AUD_SUCCESS) {
      return err;
    }
    // Find the row this line belongs to. Within a group a line that fits
    // none of its rows starts a new instance of the group; when it does not
    // fit the group's first row either, the group is left.
    bool wrapped = false;
    // Example: after a media attribute (row 20) a further "m=" runs off the table, wraps to row 15
    // and matches there. An unknown letter wraps once, fits nothing, leaves the group and runs off
    // the end.
    for (;;) {
      if (row >= kRowCount) {
        return AUD_SUCCESS;  // past the table: the rest is ignored
      }
      const Row &r = kRows[row];
      // Letters such as 'c' and 'a' occur both at session level and in the media section; without
      // the group test a session line could match a media row.
      if (line.type == r.type && !(group == kNoGroup && (r.kind & kInGroup))) {
        break;
      }
      // An "s=" directly after "v=" fails here, because the origin row would be passed unmet.
      // After a wrap row_met is true, so the group's own first row can be passed.
      if (line.type != r.type && (r.kind & kRequired) && !row_met) {
        return AUD_ERR_INVALIDDATA;
      }
      ++row;
      row_met = false;
      if (group != kNoGroup && (row >= kRowCount || !(kRows[row].kind & kInGroup))) {
        if (wrapped) {
          group = kNoGroup;
          state.in_media = false;
        } else {
          wrapped = true;
          row = group;
          row_met = true;
          handling = true;
        }
      }
    }
    const Row &matched = kRows[row];
    // A row that may repeat stays current and counts as met; otherwise the
    // next row becomes current, not yet met.
    if (matched.kind & kGroup) {
      // The row index is kept as the place to wrap back to. in_media is cleared before the handler
      // runs, so only an accepted "m=" sets it again.
      group = row;
      handling = true;
      state.in_media = false;
      ++row;
      row_met = false;
    } else if (matched.kind & kRepeats) {
      row_met = true;
    } else {
      ++row;
      row_met = false;
    }
    // After a rejected group line the lines below it are still matched, which keeps the row
    // position right, but their handlers are not called.
    if (group != kNoGroup && !handling) {
      continue;
    }
    if (matched.handler == nullptr) {
      continue;
    }
    err = matched.handler(state, line.value);
    // These four codes concern a single line: it is dropped and reading goes on. If that line
    // opened a group, as "m=video" would, handling is switched off for the lines that follow.
    // Other errors end the read.
    switch (err) {
      case AUD_SUCCESS:
        break;
      case AUD_ERR_NOMEMORY:
      case AUD_ERR_TRUNCATED:
      case AUD_ERR_NOTSUPPORTED:
      case AUD_ERR_ALREADY:
        if (matched.kind & kGroup) {
          handling = false;
        }
        break;
      default:
        return err;
    }
  }
}
