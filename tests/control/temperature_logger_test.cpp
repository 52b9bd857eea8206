// The temperature log: the polled list, the documents folder, the file name
// made safe, the line and the appending.
#include "ControlSeam.h"
#include "TemperatureLogger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

// Gives each test a home folder of its own and deletes it afterwards, so the user's real documents
// are not touched. createTempFile only picks an unused name; the folder itself is made in SetUp.
class TemperatureLog : public ::testing::Test {
 protected:
  juce::File home = juce::File::createTempFile("temperature-home");
  void SetUp() override { ASSERT_TRUE(home.createDirectory()); }
  void TearDown() override { home.deleteRecursively(); }
};

TEST_F(TemperatureLog, TheListKeepsOneEntryPerExactNameAndTheTimerRaisesThePoll) {
  ControlSeam seam;
  TemperatureLogger logger(seam);
  EXPECT_TRUE(logger.isTimerRunning());
  EXPECT_EQ(logger.getTimerInterval(), 60000);
  logger.startPollingDevice("Mic");
  logger.startPollingDevice("Mic");
  logger.startPollingDevice("mic");
  EXPECT_EQ(logger.copyPolledDevices(), juce::StringArray("Mic", "mic"));
  // Matches neither entry exactly, so both stay.
  logger.stopPollingDevice("MIC");
  EXPECT_EQ(logger.copyPolledDevices().size(), 2);
  logger.stopPollingDevice("Mic");
  EXPECT_FALSE(logger.isPollingDevice("Mic"));
  EXPECT_TRUE(logger.isPollingDevice("mic"));

  const auto raises = seam.raiseCount();
  // Called directly instead of waiting a minute. The callback only sets the pending flag and
  // raises the seam once, and leaves the query itself to others.
  logger.timerCallback();
  EXPECT_TRUE(seam.temperaturePollPending.load());
  EXPECT_EQ(seam.raiseCount(), raises + 1);
}

TEST_F(TemperatureLog, TheDocumentsFolderComesFromUserDirsWhenItNamesAnExistingFolder) {
  const juce::String h = home.getFullPathName();
  const juce::File config = home.getChildFile(".config");
  config.createDirectory();
  const juce::File dirs = config.getChildFile("user-dirs.dirs");
  const juce::File fallback = home.getChildFile("Documents");
  // Absent.
  EXPECT_EQ(documentsFolder(h, ""), fallback);
  // Elsewhere, through $HOME; the last assignment holds.
  home.getChildFile("Papers").createDirectory();
  // $HOME has to be replaced by the folder passed in as h, since Papers exists there. The first
  // assignment names a missing folder and must not win.
  dirs.replaceWithText("# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Nope\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(documentsFolder(h, ""), home.getChildFile("Papers"));
  // An absolute folder in a configuration folder of its own.
  const juce::File other = home.getChildFile("cfg");
  other.createDirectory();
  other.getChildFile("user-dirs.dirs").replaceWithText("XDG_DOCUMENTS_DIR=\"" + h + "/Papers\"\n");
  // The second argument names the configuration folder. When it is empty, .config under the home
  // is used.
  EXPECT_EQ(documentsFolder(h, other.getFullPathName()), home.getChildFile("Papers"));
  // Missing folder, or not absolute.
  dirs.replaceWithText("XDG_DOCUMENTS_DIR=\"$HOME/Missing\"\n");
  EXPECT_EQ(documentsFolder(h, ""), fallback);
  dirs.replaceWithText("XDG_DOCUMENTS_DIR=\"Papers\"\n");
  EXPECT_EQ(documentsFolder(h, ""), fallback);
}

TEST_F(TemperatureLog, DeviceNamesNeverPickTheFolder) {
  // In "../x" the first dot and the slash become underscores and the second dot stays, which gives
  // "_._x". A dot or tilde is replaced only at the start, as "x.~" shows, but slashes, backslashes
  // and tabs anywhere.
  const struct {
    const char *name;
    const char *file;
  } cases[] = {
      {"Mic", "Mic_temp_log.txt"}, {"mic", "mic_temp_log.txt"},  {"../x", "_._x_temp_log.txt"},
      {"a/b", "a_b_temp_log.txt"}, {"a\\b", "a_b_temp_log.txt"}, {"~x", "_x_temp_log.txt"},
      {".x", "_x_temp_log.txt"},   {"x.~", "x.~_temp_log.txt"},  {"tab\there", "tab_here_temp_log.txt"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(temperatureLogFileName(c.name), c.file) << c.name;
  }
  // The bytes c3 b6 are one letter in UTF-8. Letters beyond ASCII must come through unchanged.
  const juce::String utf8 = juce::String::fromUTF8("Mikro-f\xc3\xb6hn");
  EXPECT_EQ(temperatureLogFileName(utf8), utf8 + "_temp_log.txt");

  // Each name its own file, all inside the folder; existing files grow.
  for (const auto &c : cases) {
    // Names that become equal once cleaned share a file: a/b and a\b both append to
    // a_b_temp_log.txt.
    ASSERT_TRUE(appendTemperatureLogLine(home, c.name, "one\n")) << c.name;
  }
  ASSERT_TRUE(appendTemperatureLogLine(home, utf8, "one\n"));
  ASSERT_TRUE(appendTemperatureLogLine(home, "Mic", "two\n"));
  const juce::File folder = home.getChildFile("KestovAudio");
  EXPECT_EQ(folder.getChildFile("Mic_temp_log.txt").loadFileAsString(), "one\ntwo\n");
  EXPECT_EQ(folder.getChildFile("mic_temp_log.txt").loadFileAsString(), "one\n");
  EXPECT_TRUE(folder.getChildFile(utf8 + "_temp_log.txt").existsAsFile());
  // No log may land in the home itself. An unchanged "../x" would have left the log folder and
  // made x_temp_log.txt here.
  EXPECT_EQ(home.findChildFiles(juce::File::findFiles, false).size(), 0);
  EXPECT_FALSE(home.getChildFile("x_temp_log.txt").exists());

  // A link in the file's place is not followed.
  const juce::File outside = home.getChildFile("outside.txt");
  outside.replaceWithText("keep");
  ASSERT_EQ(::symlink(outside.getFullPathName().toRawUTF8(),
                      folder.getChildFile("link_temp_log.txt").getFullPathName().toRawUTF8()),
            0);
  // The append must report failure, since following the link would write to a file outside the log
  // folder.
  EXPECT_FALSE(appendTemperatureLogLine(home, "link", "x\n"));
  EXPECT_EQ(outside.loadFileAsString(), "keep");
}

TEST_F(TemperatureLog, TheLineHasTheLocalTimeTheStatusInHexAndShortTemperatures) {
  // The line shows local time, so the zone is fixed. tzset makes the C library take up the changed
  // variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // 7 Mar 2025 14:05:09 and 9:05:07 UTC.
  EXPECT_EQ(temperatureLogLine({1741356309, 0}, 5, {47.5f, 42.0f, 0.0f}),
            "7 Mar 2025 14:05:09: Status: 0x5; Digital temp: 47.5; Analog temp: 42; Aux temp: 0\n");
  // The hour has no leading zero, while minutes and seconds keep theirs. The hex digits are lower
  // case.
  EXPECT_EQ(temperatureLogLine({1741338307, 0}, 0x1A, {48.0f, 127.5f, 0.5f}),
            "7 Mar 2025 9:05:07: Status: 0x1a; Digital temp: 48; Analog temp: 127.5; Aux temp: 0.5\n");
  // Temperatures have six significant digits, as a C++ stream prints them by default, so 1234567
  // turns into 1.23457e+06.
  EXPECT_EQ(temperatureLogLine({1741338307, 0}, 0, {1234567.0f, 0.1f, 0.0f}),
            "7 Mar 2025 9:05:07: Status: 0x0; Digital temp: 1.23457e+06; Analog temp: 0.1; Aux temp: 0\n");
}

}  // namespace
