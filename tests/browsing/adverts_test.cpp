// The ARCP and ConMon advert readers on hand-written TXT records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daved_adverts.h"

namespace {

// Packs items the way a TXT record carries them: one length byte, then the characters, with no
// terminator. "mf=KestovAu" becomes 11 followed by its 11 characters. The length is cut to eight
// bits, so an item must stay within 255 characters or the walk would go out of step.
std::vector<uint8_t> txt(const std::vector<std::string> &items) {
  std::vector<uint8_t> out;
  for (const auto &i : items) {
    out.push_back(static_cast<uint8_t>(i.size()));
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

// The struct goes in uninitialised, so the zero versions expected for refused items have to be
// written by the reader itself. EXPECT is used because gtest's ASSERT macros cannot stand in a
// function that returns a value.
daved_advert_txt_arcp arcp_of(const std::vector<std::string> &items) {
  daved_advert_txt_arcp r;
  const auto t = txt(items);
  EXPECT_EQ(daved_advert_txt_arcp_read(&r, t.data(), t.size()), AUD_SUCCESS);
  return r;
}

daved_advert_txt_cmcp cmcp_of(const std::vector<std::string> &items) {
  daved_advert_txt_cmcp r;
  const auto t = txt(items);
  EXPECT_EQ(daved_advert_txt_cmcp_read(&r, t.data(), t.size()), AUD_SUCCESS);
  return r;
}

TEST(AdvertTxt, Versions) {
  struct Case {
    std::string item;
    bool read;
    daved_advert_version v;
  };
  // Missing parts count as zero, so "4" reads as 4.0.0, and a key with an empty value or no value
  // still sets the present bit. Text that is no number leaves the bit clear, as does a key
  // differing in case or length.
  const std::vector<Case> cases = {
      {"arcp_vers=4.2.1", true, {4, 2, 1}}, {"arcp_vers=4", true, {4, 0, 0}},
      {"arcp_vers=", true, {0, 0, 0}},      {"arcp_vers", true, {0, 0, 0}},
      {"arcp_vers=x", false, {0, 0, 0}},    {"ARCP_VERS=4.2.1", false, {0, 0, 0}},
      {"arcp_versx=4", false, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    const auto r = arcp_of({c.item});
    EXPECT_EQ((r.present & DAVED_ADVERT_ARCP_VERS) != 0, c.read) << c.item;
    EXPECT_EQ(r.arcp_vers.major, c.v.major) << c.item;
    EXPECT_EQ(r.arcp_vers.minor, c.v.minor) << c.item;
    EXPECT_EQ(r.arcp_vers.patch, c.v.patch) << c.item;
  }
  // A later good string with the same key is read again.
  EXPECT_TRUE(arcp_of({"arcp_vers=x", "arcp_vers=1.2.3"}).present & DAVED_ADVERT_ARCP_VERS);
}

TEST(AdvertTxt, ConMonValues) {
  struct Case {
    std::string item;
    uint32_t bit;
    bool read;
  };
  // The pairs sit on either side of a limit: 300 does not fit an address octet, and 70000 does not
  // fit 16 bits while 65535 does. An id takes 16 hex digits or nothing at all; six digits are
  // refused. The model name fails with 11 characters.
  const std::vector<Case> cases = {
      {"vba=192.168.1.300", DAVED_ADVERT_CMCP_VBA, false},
      {"vba=10.0.0.1", DAVED_ADVERT_CMCP_VBA, true},
      {"vba", DAVED_ADVERT_CMCP_VBA, false},
      {"process=70000", DAVED_ADVERT_CMCP_PROCESS, false},
      {"process=65535", DAVED_ADVERT_CMCP_PROCESS, true},
      {"process", DAVED_ADVERT_CMCP_PROCESS, false},
      {"channels=ff", DAVED_ADVERT_CMCP_CHANNELS, true},
      {"channels=", DAVED_ADVERT_CMCP_CHANNELS, false},
      {"id=001dc1fffe123456", DAVED_ADVERT_CMCP_ID, true},
      {"id=001dc1", DAVED_ADVERT_CMCP_ID, false},
      {"id=", DAVED_ADVERT_CMCP_ID, true},
      {"mf=KestovAu", DAVED_ADVERT_CMCP_MF, true},
      {"vid=_4B6573746F764175", DAVED_ADVERT_CMCP_VID, true},
      {"model=toolongname", DAVED_ADVERT_CMCP_MODEL, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ((cmcp_of({c.item}).present & c.bit) != 0, c.read) << c.item;
  }
  // Channels are hexadecimal, so "ff" gives 255. The vid value is an underscore and eight hex
  // pairs, the first of which, 4B, is 'K'.
  const auto r = cmcp_of({"vba=10.0.0.1", "channels=ff", "process=9", "vid=_4B6573746F764175"});
  EXPECT_EQ(r.vba[0], 10);
  EXPECT_EQ(r.vba[3], 1);
  EXPECT_EQ(r.channels, 255u);
  EXPECT_EQ(r.device.process_id, 9);
  EXPECT_EQ(r.vendor.data[0], 'K');
}

TEST(AdvertTxt, WalkEndsAtBadLengthsAndNullsAreRefused) {
  // A string longer than what remains ends the walk; what came before counts.
  std::vector<uint8_t> t = txt({"mf=KestovAu"});
  // Announces 50 characters where a single one follows.
  t.push_back(50);
  t.push_back('x');
  daved_advert_txt_arcp r;
  ASSERT_EQ(daved_advert_txt_arcp_read(&r, t.data(), t.size()), AUD_SUCCESS);
  EXPECT_EQ(r.present, static_cast<uint32_t>(DAVED_ADVERT_ARCP_MF));
  EXPECT_EQ(daved_advert_txt_arcp_read(nullptr, t.data(), t.size()), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(daved_advert_txt_cmcp_read(nullptr, t.data(), t.size()), AUD_ERR_INVALIDPARAMETER);
  daved_advert_txt_cmcp c;
  EXPECT_EQ(daved_advert_txt_cmcp_read(&c, nullptr, 0), AUD_ERR_INVALIDPARAMETER);
  // Text fields keep at most 254 characters.
  const auto info = arcp_of({"router_info=" + std::string(240, 'r')});
  EXPECT_EQ(std::string(info.router_info).size(), 240u);
}

}  // namespace
