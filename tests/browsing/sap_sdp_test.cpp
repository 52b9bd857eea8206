// The SAP header check and the SDP reader, with hand-written packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sap_sdp.h"

namespace {

// Tests the two steps an announcement passes through: the header check, which finds the SDP text
// in a packet, and the reader, which turns that text into a descriptor. Each step is run alone on
// hand-written input, mostly as tables of a text and its expected result code. The last test
// covers the parsed buffer that holds a descriptor, with comparison and refusal of bad input.
std::vector<uint8_t> sap_packet(uint8_t first, uint8_t auth_words, const std::string &sdp,
                                const char *payload_type = "application/sdp", uint16_t hash = 0x1234) {
  std::vector<uint8_t> p = {
      first, auth_words, static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash), 10, 0, 0, 9};
  // The length counts 32-bit words, so one word adds four bytes, which the header check must step
  // over before it looks for the payload type.
  p.insert(p.end(), 4u * auth_words, 0xAA);
  p.insert(p.end(), payload_type, payload_type + std::strlen(payload_type) + 1);
  p.insert(p.end(), sdp.begin(), sdp.end());
  return p;
}

TEST(SapHeader, Rules) {
  struct Case {
    const char *what;
    std::vector<uint8_t> packet;
    aud_error_t expect;
  };
  const std::string sdp = "v=0\n";
  // The low bits of the first byte choose the case: 0x04 is deletion, 0x02 encrypted and 0x01
  // compressed, while 0x20 is version 1. Only deletion may be added to the version.
  std::vector<Case> cases = {
      {"plain", sap_packet(0x20, 0, sdp), AUD_SUCCESS},
      {"deletion", sap_packet(0x24, 0, sdp), AUD_SUCCESS},
      {"auth length 1", sap_packet(0x20, 1, sdp), AUD_SUCCESS},
      {"encrypted", sap_packet(0x22, 0, sdp), AUD_ERR_INVALIDDATA},
      {"compressed", sap_packet(0x21, 0, sdp), AUD_ERR_INVALIDDATA},
      {"version 0", sap_packet(0x00, 0, sdp), AUD_ERR_INVALIDDATA},
      {"other payload", sap_packet(0x20, 0, sdp, "application/sdq"), AUD_ERR_INVALIDDATA},
      {"hash 0", sap_packet(0x20, 0, sdp, "application/sdp", 0), AUD_ERR_INVALIDDATA},
      {"no sdp", sap_packet(0x20, 0, ""), AUD_ERR_INVALIDDATA},
      {"auth past end",
       [&] {
         auto p = sap_packet(0x20, 0, sdp);
         // Claims 200 words, or 800 bytes, of authentication data in a packet of 28 bytes, so the
         // check must compare the length with the packet before it skips ahead.
         p[1] = 200;
         return p;
       }(),
       AUD_ERR_INVALIDDATA},
      {"8 bytes", std::vector<uint8_t>{0x20, 0, 1, 2, 3, 4, 5, 6}, AUD_ERR_INVALIDDATA},
  };
  for (const auto &c : cases) {
    sap_header h{};
    const char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(parse_sap_header(c.packet.data(), c.packet.size(), &h, &text, &len), c.expect) << c.what;
    if (c.expect == AUD_SUCCESS) {
      // The result must span exactly the SDP, without the payload type or its closing zero.
      EXPECT_EQ(std::string(text, len), sdp) << c.what;
      EXPECT_EQ(h.msg_id_hash, 0x1234);
      EXPECT_EQ(h.origin, 0x0A000009u);
      // The flag is compared in both directions, so the other accepted packets must leave it
      // clear.
      EXPECT_EQ(h.deletion, std::string(c.what) == "deletion");
    }
  }
}

// The connection, clock reference and media clock lines stand before m=, so their values have to
// be carried over to the media; title, format, packet time and direction stand after it and belong
// to the media itself.
const char kAes67[] =
    "v=0\r\n"
    "o=- 1311738121 1311738122 IN IP4 192.168.1.10\r\n"
    "s=Stage box 1\r\n"
    "i=two channels\r\n"
    "c=IN IP4 239.69.1.2/32\r\n"
    "t=0 0\r\n"
    "a=keywds:Dave\r\n"
    "a=x-unknown:1\r\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:domain-nmbr=0\r\n"
    "a=mediaclk:direct=963214424\r\n"
    "m=audio 5004 RTP/AVP 97\r\n"
    "i=main\r\n"
    "a=rtpmap:97 L24/48000/2\r\n"
    "a=ptime:0.125\r\n"
    "a=sendonly\r\n";

sdp_descriptor read(const std::string &text, aud_error_t expect = AUD_SUCCESS) {
  sdp_descriptor d{};
  // The reader takes a writable pointer, so it gets a private copy and the caller's text stays as
  // it was.
  std::string copy = text;
  EXPECT_EQ(sdp_descriptor_read(&d, copy.data(), copy.size()), expect) << text;
  return d;
}

TEST(SdpReader, Aes67Description) {
  const sdp_descriptor d = read(kAes67);
  EXPECT_EQ(d.session_id, 1311738121u);
  EXPECT_EQ(d.session_version, 1311738122u);
  EXPECT_EQ(d.address_type, 2u);
  EXPECT_EQ(d.origin_address, 0xC0A8010Au);
  EXPECT_STREQ(d.session_name, "Stage box 1");
  EXPECT_STREQ(d.session_info, "two channels");
  EXPECT_EQ(d.daved_keyword, 1u);
  // Compared as a whole, so an unknown attribute such as x-unknown must set no flag and cause no
  // error.
  EXPECT_EQ(d.flags, SDP_FLAG_ORIGIN | SDP_FLAG_CONNECTION | SDP_FLAG_TIMING | SDP_FLAG_MEDIA |
                         SDP_FLAG_PTP_REFCLK | SDP_FLAG_MEDIACLK);
  ASSERT_EQ(d.num_media, 1);
  const sdp_media &m = d.media[0];
  EXPECT_EQ(m.connection_address, 0xEF450102u);
  EXPECT_EQ(m.ttl, 32);
  EXPECT_EQ(m.address_count, 1);
  EXPECT_EQ(m.port, 5004);
  EXPECT_EQ(m.payload_type, 97);
  EXPECT_EQ(m.sample_rate, 48000u);
  EXPECT_EQ(m.bits_per_sample, 24);
  EXPECT_EQ(m.channels, 2);
  // Held in microseconds: 0.125 ms becomes 125.
  EXPECT_EQ(m.packet_time, 125u);
  EXPECT_EQ(m.direction, static_cast<uint32_t>(SDP_DIRECTION_SENDONLY));
  EXPECT_STREQ(m.title, "main");
  // The clock identity has eight bytes; dropping FF-FE from the middle of 00-1D-C1-FF-FE-12-34-56
  // leaves these six.
  const uint8_t gm[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};
  EXPECT_EQ(std::memcmp(m.ptp_grandmaster, gm, 6), 0);
  EXPECT_STREQ(m.ptp_domain, "0");
  EXPECT_EQ(m.media_clock_offset, 963214424u);
  EXPECT_EQ(m.flags & (SDP_FLAG_RTPMAP | SDP_FLAG_PTIME), SDP_FLAG_RTPMAP | SDP_FLAG_PTIME);
}

// The smallest accepted description: v=, o=, s= and t=, each with its line end. Cases append lines
// to it so that the added line alone decides the result.
const std::string kHead = "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\n";

TEST(SdpReader, EdgeCases) {
  struct Case {
    const char *what;
    std::string text;
    aud_error_t expect;
  };
  // Most rows break a single rule: a missing or unfinished line, a wrong word count, or an address
  // byte above 255. A version other than 0 has a result of its own, and a repeated t= or an
  // unknown line after the media is passed over.
  const std::vector<Case> cases = {
      {"last line unterminated", "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0", AUD_ERR_INVALIDDATA},
      {"no s=", "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA},
      {"no s= after c=", "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n",
       AUD_ERR_INVALIDDATA},
      {"no t=", "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=x\r\na=recvonly\r\n", AUD_ERR_INVALIDDATA},
      {"v=1", "v=1\r\n", AUD_ERR_NOTSUPPORTED},
      {"no v=", "o=- 1 2 IN IP4 10.0.0.1\r\n", AUD_ERR_INVALIDDATA},
      {"bad line", kHead + "xx\r\n", AUD_ERR_INVALIDDATA},
      {"o= five words", "v=0\r\no=- 1 2 IN IP4\r\ns=x\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA},
      {"o= bad address", "v=0\r\no=- 1 2 IN IP4 10.0.0.300\r\ns=x\r\nt=0 0\r\n", AUD_ERR_INVALIDDATA},
      {"s= 63", "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=" + std::string(63, 's') + "\r\nt=0 0\r\n", AUD_SUCCESS},
      {"rtpmap outside media", kHead + "a=rtpmap:96 L24/48000/2\r\n", AUD_ERR_INVALIDDATA},
      {"second t= ignored", kHead + "t=0 0\r\n", AUD_SUCCESS},
      {"lines after the table", kHead + "m=audio 5004 RTP/AVP 96\r\nz=0\r\n", AUD_SUCCESS},
  };
  for (const auto &c : cases) {
    read(c.text, c.expect);
  }
  // Long values of the 64- and 128-byte fields are left out, never cut,
  // and the rest is read.
  sdp_descriptor d = read("v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=" + std::string(64, 's') + "\r\nt=0 0\r\n");
  // 64 characters and a closing zero need 65 bytes, one too many for the field. The name stays
  // empty, but the read succeeds and still reaches the t= line.
  EXPECT_STREQ(d.session_name, "");
  EXPECT_TRUE(d.flags & SDP_FLAG_TIMING);
  d = read("v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=x\r\ni=" + std::string(128, 'i') + "\r\nt=0 0\r\n",
           AUD_SUCCESS);
  EXPECT_STREQ(d.session_info, "");
  d = read("v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=x\r\ni=" + std::string(127, 'i') + "\r\nt=0 0\r\n");
  // 127 characters and the closing zero fill the 128-byte field exactly.
  EXPECT_EQ(std::strlen(d.session_info), 127u);
}

TEST(SdpReader, MediaSectionsAndDuplicateStreams) {
  // Video is skipped with its attributes; the audio after it is read.
  sdp_descriptor d = read(kHead +
                          "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 L16/90000/1\r\n"
                          "m=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L16/44100/8\r\n");
  ASSERT_EQ(d.num_media, 1);
  // The video's rtpmap says 90000 Hz, so 44100 shows that its attributes did not reach the audio
  // media.
  EXPECT_EQ(d.media[0].sample_rate, 44100u);
  EXPECT_EQ(d.media[0].channels, 8);
  // Two audio media without a duplicate group: only the first.
  const std::string two =
      "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\nm=audio 5006 RTP/AVP 97\r\n"
      "a=rtpmap:97 L24/96000/2\r\n";
  d = read(kHead + two);
  ASSERT_EQ(d.num_media, 1);
  // Port 5004 shows that the first of the two was kept; the second is left out without an error.
  EXPECT_EQ(d.media[0].port, 5004);
  // With a group naming two ids both are kept, and the session-level c= applies to both.
  const std::string grouped =
      "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=x\r\nc=IN IP4 239.1.1.1/16\r\nt=0 0\r\n"
      "a=group:DUP p s\r\n"
      "m=audio 5004 RTP/AVP 96\r\na=mid:p\r\nm=audio 5006 RTP/AVP 97\r\na=mid:s\r\n";
  d = read(grouped);
  ASSERT_EQ(d.num_media, 2);
  EXPECT_EQ(d.num_dup_ids, 2);
  EXPECT_STREQ(d.dup_ids[1], "s");
  EXPECT_TRUE(d.flags & SDP_FLAG_DUP_GROUP);
  for (const auto &m : d.media) {
    EXPECT_EQ(m.connection_address, 0xEF010101u);
    EXPECT_EQ(m.ttl, 16);
    EXPECT_TRUE(m.flags & SDP_FLAG_MID_MATCHED);
  }
  EXPECT_EQ(d.media[1].port, 5006);
  // "mid" counts from 1: the first media must carry the first id.
  std::string swapped = grouped;
  // Only the first mid changes, so both media now say "s". The first no longer matches the id "p"
  // at its place in the group, and the whole description is refused.
  swapped.replace(swapped.find("a=mid:p"), 7, "a=mid:s");
  read(swapped, AUD_ERR_INVALIDDATA);
  // One id but a mid on a second... the second media is refused, never read past the ids.
  d = read(
      "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\na=group:DUP p\r\n"
      "m=audio 5004 RTP/AVP 96\r\na=mid:p\r\nm=audio 5006 RTP/AVP 97\r\na=mid:q\r\n");
  // Unlike the swapped ids, this is no error for the description as a whole: the read succeeds
  // with the first media alone.
  EXPECT_EQ(d.num_media, 1);
}

TEST(SdpParsedBuffer, CopiesComparesAndRefuses) {
  sdp_parsed_buffer *a = nullptr, *b = nullptr, *c = nullptr;
  const std::string t = kAes67;
  ASSERT_EQ(sdp_parsed_buffer__new(t.data(), t.size(), &a), AUD_SUCCESS);
  ASSERT_EQ(sdp_parsed_buffer__new(t.data(), t.size(), &b), AUD_SUCCESS);
  // Appended behind the a=sendonly of the same media. The later direction line wins, which also
  // makes the two descriptors differ.
  const std::string t2 = t + "a=recvonly\r\n";
  ASSERT_EQ(sdp_parsed_buffer__new(t2.data(), t2.size(), &c), AUD_SUCCESS);
  // Separate buffers made from equal text compare equal, so the contents count and not the
  // pointers.
  EXPECT_EQ(sdp_parsed_buffer__compare(a, b), 0);
  EXPECT_NE(sdp_parsed_buffer__compare(a, c), 0);
  EXPECT_EQ(sdp_parsed_buffer__get(c)->media[0].direction, static_cast<uint32_t>(SDP_DIRECTION_RECVONLY));
  sdp_parsed_buffer *bad = nullptr;
  // The text has no line end. A failed call must leave the output pointer null, so there is
  // nothing to delete.
  EXPECT_EQ(sdp_parsed_buffer__new("v=0", 3, &bad), AUD_ERR_INVALIDDATA);
  EXPECT_EQ(bad, nullptr);
  // An empty length is refused as a wrong argument, before the text counts as bad data.
  EXPECT_EQ(sdp_parsed_buffer__new(t.data(), 0, &bad), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(sdp_parsed_buffer__get(nullptr), nullptr);
  sdp_parsed_buffer__delete(a);
  sdp_parsed_buffer__delete(b);
  sdp_parsed_buffer__delete(c);
}

}  // namespace
