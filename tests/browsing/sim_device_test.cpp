// The simulated device's adverts as the browsing side reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daved_adverts.h"
#include "sim_device.h"

namespace {

// Compares what a simulated device announces with what the advert readers extract. Items pass
// through txt_bytes(), which builds DNS-SD TXT data, a length byte before each string, so an item
// may hold at most 255 bytes; "ab" becomes 02 61 62. The readers then parse those bytes into
// records whose present mask tells which keys were accepted.
std::vector<uint8_t> txt_bytes(const std::vector<std::string> &items) {
  std::vector<uint8_t> out;
  for (const auto &i : items) {
    out.push_back(static_cast<uint8_t>(i.size()));
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

TEST(SimDevice, AdvertsCarryTheConMonAndArcpKeys) {
  daved_hostsim::SimDevice d = daved_hostsim::SimDevice::numbered(3, 2);
  d.networks = {{7, "10.10.0.23"}, {8, "10.11.0.23"}};
  EXPECT_EQ(d.name, "dravel-03");
  const auto adverts = d.adverts();
  ASSERT_EQ(adverts.size(), 2u);
  EXPECT_EQ(adverts[0].type, "_netaudio-cmc._udp");
  EXPECT_EQ(adverts[0].subtypes, std::vector<std::string>{"KestovAu"});
  EXPECT_EQ(adverts[0].port, 8800);
  EXPECT_EQ(adverts[0].host_addresses.at(8), "10.11.0.23");
  EXPECT_EQ(adverts[1].type, "_netaudio-arc._udp");
  EXPECT_EQ(adverts[1].port, 4440);  // alone on its host
  // The third argument of numbered() moves the second advert's port from 4440 to 4443.
  EXPECT_EQ(daved_hostsim::SimDevice::numbered(3, 2, true).adverts()[1].port, 4443);

  const auto txt = txt_bytes(adverts[0].txt);
  daved_advert_txt_cmcp cmcp;
  ASSERT_EQ(daved_advert_txt_cmcp_read(&cmcp, txt.data(), txt.size()), AUD_SUCCESS);
  // The mask is compared for equality, so an extra key fails the test as surely as a lost one.
  const uint32_t all = DAVED_ADVERT_CMCP_VERS | DAVED_ADVERT_CMCP_MIN | DAVED_ADVERT_CMCP_ID |
                       DAVED_ADVERT_CMCP_PROCESS | DAVED_ADVERT_CMCP_VID | DAVED_ADVERT_CMCP_MF |
                       DAVED_ADVERT_CMCP_MODEL | DAVED_ADVERT_CMCP_SERVER_VERS | DAVED_ADVERT_CMCP_CHANNELS;
  EXPECT_EQ(cmcp.present, all);
  EXPECT_EQ(cmcp.device.process_id, 4);
  EXPECT_EQ(cmcp.device.device_id.data[7], 3);
  char text[DAVED_ID64_DNSSD_TEXT_SIZE];
  // Both conversions write into text, so the first string must be compared before the second call.
  EXPECT_STREQ(daved_id64_to_dnssd_text(&cmcp.manufacturer, text), "KestovAu");
  EXPECT_STREQ(daved_id64_to_dnssd_text(&cmcp.model, text), "Dravel");

  const auto arc = txt_bytes(adverts[1].txt);
  daved_advert_txt_arcp arcp;
  ASSERT_EQ(daved_advert_txt_arcp_read(&arcp, arc.data(), arc.size()), AUD_SUCCESS);
  EXPECT_EQ(arcp.arcp_vers.major, 2);
  EXPECT_EQ(arcp.arcp_vers.minor, 8);
  EXPECT_EQ(arcp.arcp_vers.patch, 13);
  EXPECT_TRUE(arcp.present & DAVED_ADVERT_ARCP_MF);

  // A bad value replaces the good one and only clears its bit.
  d.extra_conmon_txt = {"process=70000"};
  // 70000 exceeds 65535, the largest 16-bit value. The read still succeeds, and reusing cmcp shows
  // that the process bit of the earlier read does not survive.
  const auto bad = txt_bytes(d.conmon_txt());
  ASSERT_EQ(daved_advert_txt_cmcp_read(&cmcp, bad.data(), bad.size()), AUD_SUCCESS);
  EXPECT_EQ(cmcp.present, all & ~DAVED_ADVERT_CMCP_PROCESS);
}

}  // namespace
