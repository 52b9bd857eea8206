// Firmware images: the name verdict as one table, and the checks an image
// passes before the device is asked to enter upload mode.
#include "FirmwareImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

using Kind = KestovAudioDeviceType;
using V = FirmwareNameVerdict;

// One row: the image's file name, then the device's kind, running version and MAC address, and the
// verdict they must give together.
struct NameCase {
  const char *name;
  Kind kind;
  std::uint8_t major, minor;
  const char *mac;
  V verdict;
};

TEST(FirmwareNameVerdict, Table) {
  // The end of the MAC address is read as a hexadecimal hardware number: 0A:00 is 2560, 09:FF is
  // 2559, 00:D6 is 214 and 00:D7 is 215, so these rows sit right at the limits. Only an equal
  // version counts as up to date: an image without a version token reads as 0.0 and is still
  // accepted on a device at 3.9.
  const NameCase cases[] = {
      // Preamplifier: hardware 2560..4095 takes XTC_15_3 images.
      {"ORVOCT_DAVED_v_3_10_XTC_15_3", Kind::Octrel, 3, 9, "02:4B:53:00:0A:00", V::Accepted},
      {"ORVOCT_DAVED_v_3_10_XTC_15_3", Kind::Octrel, 3, 10, "02:4B:53:00:0A:00", V::AlreadyUpToDate},
      {"ORVOCT_DAVED_v_3_10_XTC_15_3", Kind::Octrel, 3, 9, "02:4B:53:00:09:FF", V::NotValidForDevice},
      {"ORVOCT_DAVED_v_3_10_XTC_14_3", Kind::Octrel, 3, 9, "02:4B:53:00:0A:00", V::NotValidForDevice},
      // Multi-capsule microphone: XTC_14_3 below 215, XTC_15_3 215..2559, both never.
      {"SFERON_DAVED_v_3_12_XTC_14_3", Kind::Sferon, 3, 9, "02:4B:53:00:00:D6", V::Accepted},
      {"SFERON_DAVED_v_3_12_XTC_14_3", Kind::Sferon, 3, 9, "02:4B:53:00:00:D7", V::NotValidForDevice},
      {"SFERON_DAVED_v_3_12_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:00:D7", V::Accepted},
      {"SFERON_DAVED_v_3_12_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:09:FF", V::Accepted},
      {"SFERON_DAVED_v_3_12_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:0A:00", V::NotValidForDevice},
      {"SFERON_DAVED_v_3_12_XTC_14_3_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:00:10",
       V::NotValidForDevice},
      {"SFERON_DAVED_v_3_12_XTC_14_3_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:01:00",
       V::NotValidForDevice},
      // The version token in either case; without one the first two tokens count (0.0 here).
      {"SFERON_DAVED_V_3_9_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:01:00", V::AlreadyUpToDate},
      {"SFERON_DAVED_3_9_XTC_15_3", Kind::Sferon, 0, 0, "02:4B:53:00:01:00", V::AlreadyUpToDate},
      {"SFERON_DAVED_3_9_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:01:00", V::Accepted},
      // "proto" anywhere wins over every rule.
      {"my_proto_build", Kind::None, 0, 0, "00:00:00:00:00:00", V::Accepted},
      // The model word is case-sensitive; the XTC word is not.
      {"sferon_daved_v_3_0_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:01:00", V::MissingInformation},
      {"SFERON_DAVED_v_3_12_xtc_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:01:00", V::Accepted},
      {"SFERON_DAVED_v_3_12", Kind::Sferon, 3, 9, "02:4B:53:00:01:00", V::MissingInformation},
      {"SFERON_DAVED_v_3_12_XTC_15_3", Kind::Dravel, 3, 9, "02:4B:53:00:01:00", V::DifferentKind},
      {"ORVOCT_DAVED_v_3_12_XTC_15_3", Kind::Sferon, 3, 9, "02:4B:53:00:0A:00", V::DifferentKind},
  };
  for (const NameCase &c : cases) {
    // The versions are 8-bit and would print as characters, so the message turns them into int.
    EXPECT_EQ(firmwareNameVerdict(c.name, c.kind, c.major, c.minor, c.mac), c.verdict)
        << c.name << " " << c.mac << " " << int(c.major) << "." << int(c.minor);
  }
  EXPECT_EQ(firmwareHardwareNumber("02:4B:53:00:0A:00"), 0xA00u);
  // Reading stops at the first character that is no hex digit: the G ends the number after 1.
  EXPECT_EQ(firmwareHardwareNumber("1G"), 1u);
  EXPECT_EQ(firmwareNameVerdictText(V::MissingInformation),
            "The file name does not contain the requried information (firmware and XTC versions)");
}

class FirmwareImageFiles : public ::testing::Test {
 protected:
  // Only picks an unused path; the folder exists from SetUp on.
  juce::File folder = juce::File::createTempFile("firmware-images");
  void SetUp() override { ASSERT_TRUE(folder.createDirectory()); }
  void TearDown() override { folder.deleteRecursively(); }
  // Writes a file of exactly that many bytes and names it after the size, so different sizes never
  // share a file.
  juce::File image(int bytes) {
    const juce::File file = folder.getChildFile("image-" + juce::String(bytes) + ".bin");
    std::vector<char> data(static_cast<size_t>(bytes), 'x');
    // An empty replacement would delete the file.
    EXPECT_TRUE(bytes == 0 ? file.create().wasOk() : file.replaceWithData(data.data(), data.size()));
    return file;
  }
};

TEST_F(FirmwareImageFiles, SizesUpToTheLimitOpenAndTheRestAreRefusedBeforeAnythingIsSent) {
  // 200000 is the largest size accepted; the block after the loop shows one byte more being
  // refused. An empty file opens as well.
  for (const int bytes : {0, 1024, 1025, 200000}) {
    const FirmwareImage opened = openFirmwareImage(image(bytes).getFullPathName());
    EXPECT_TRUE(opened.error.isEmpty()) << bytes << ": " << opened.error;
    EXPECT_EQ(opened.size, bytes);
    // Fatal, since ftell on a null stream could crash the test program.
    ASSERT_NE(opened.file, nullptr);
    // Positioned at the start.
    EXPECT_EQ(std::ftell(opened.file.get()), 0);
  }
  const juce::String invalid = ": Error: Invalid firmware image. Firmware not updated!";
  FirmwareImage big = openFirmwareImage(image(200001).getFullPathName());
  EXPECT_EQ(big.error, invalid);
  EXPECT_EQ(big.file, nullptr);
  // A folder exists but is no image: it gets the same text as an oversized file, not an open
  // error.
  EXPECT_EQ(openFirmwareImage(folder.getFullPathName()).error, invalid);
  // The number in the text is errno: 2 is ENOENT for the missing file, 13 further down is EACCES.
  EXPECT_EQ(openFirmwareImage(folder.getChildFile("missing.bin").getFullPathName()).error,
            ": Error: Failed to open input data file with error 2. Firmware not updated!s");
  // Root opens files whatever their mode, so this part runs only for other users.
  if (::geteuid() != 0) {
    const juce::File locked = image(10);
    ::chmod(locked.getFullPathName().toRawUTF8(), 0);
    EXPECT_EQ(openFirmwareImage(locked.getFullPathName()).error,
              ": Error: Failed to open input data file with error 13. Firmware not updated!s");
  }
}

}  // namespace
