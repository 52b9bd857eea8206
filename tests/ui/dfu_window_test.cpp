// The firmware window: which chosen files it accepts for the selected
// device, the two clicks of each action and what they hand to the worker,
// and what it shows while the worker runs an action.
#include "ControlClock.h"
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <vector>

namespace {

using Kind = KestovAudioDeviceType;

// Drives the firmware window inside a real MainComponent, with the timers and the worker off and
// the file dialog replaced by a function that passes `nextChoice` straight to `checkChosenFile`. A
// test puts a record in the device map, clicks by calling `buttonClicked`, and reads the stage,
// the chosen path, the labels and the pending flags a worker would take. Labels and button states
// follow on a tick, so tests call `timerCallback` before reading most of them. The busy tests play
// the worker as well: they write its progress fields step by step and compare the window after one
// tick each.
class DfuWindowTest : public ::testing::Test {
 protected:
  // Both timers stay off: the tests call the window's tick themselves.
  DfuWindowTest() {
    // With no worker to take requests, a raised pending flag stays set until the test reads or
    // clears it.
    main.startsWorker = false;
    main.stopTimer();
    dfu.stopTimer();
    // The check runs inside the click, so the verdict is in when `choose` returns. The count tells
    // first clicks, which open the dialog, from confirming ones, which must not.
    dfu.openFileDialog = [this] {
      ++dialogsOpened;
      dfu.checkChosenFile(nextChoice);
    };
  }
  void SetUp() override { ASSERT_TRUE(folder.createDirectory()); }
  void TearDown() override { folder.deleteRecursively(); }

  // Replaces the whole record under the one key "dev", so nothing of an earlier device is left.
  // The default address ends in 0A:00, which is 10 * 256 = 2560, a number the preamp's XTC 15 file
  // is accepted for.
  void select(Kind kind, int major, int minor, const juce::String &mac = "02:4B:53:00:0A:00") {
    KestovAudioDevice record;
    record.name = "dev";
    record.kind = kind;
    record.firmwareMajor = std::uint8_t(major);
    record.firmwareMinor = std::uint8_t(minor);
    record.macAddress = mac;
    record.responding = true;
    {
      // The record and its change mark are written under one hold of the lock, so another holder
      // sees both or neither.
      std::lock_guard<RecursivePriorityMutex> guard(main.davedControl.lock);
      main.davedControl.devices["dev"] = record;
      main.davedControl.markDevicesChanged();
    }
    main.currentDeviceName = "dev";
  }
  juce::File fixture(const juce::String &name, int bytes = 0) {
    const juce::File file = folder.getChildFile(name + ".bin");
    if (bytes == 0) {
      // `create` leaves a file that already exists as it is, so table rows may share a name.
      EXPECT_TRUE(file.create().wasOk());
    } else {
      // The filler is not a real firmware image; only the name and the size are meant to count.
      const std::vector<char> data(static_cast<size_t>(bytes), 'f');
      EXPECT_TRUE(file.replaceWithData(data.data(), data.size()));
    }
    return file;
  }
  // A pipe has no size that can be known without reading it.
  juce::File pipe(const juce::String &name) {
    const juce::File file = folder.getChildFile(name + ".bin");
    EXPECT_EQ(::mkfifo(file.getFullPathName().toRawUTF8(), 0600), 0);
    return file;
  }
  // The first click on the update button: the dialog returns `file`.
  void choose(const juce::File &file) {
    // Works only from stage 0. With a file already accepted, the same click would be the
    // confirming one and `nextChoice` would go unread.
    nextChoice = file;
    dfu.buttonClicked(&dfu.updateButton);
  }
  bool accepted() const { return dfu.updateStage == 1 && dfu.selectedPath.isNotEmpty(); }
  // Also checks that no path is left behind, since a refused file must not be there for a later
  // click to confirm.
  bool refusedWith(const juce::String &text) const {
    return dfu.updateStage == 0 && dfu.selectedPath.isEmpty() && dfu.invalidFileLabel.isVisible() &&
           dfu.invalidFileLabel.getText() == text;
  }

  MainComponent main;
  // Bound to a member of `main`, so it has to be declared after it.
  DFUWindow &dfu = main.dfuWindow;
  // This only picks an unused name; `SetUp` makes the directory.
  juce::File folder = juce::File::createTempFile("firmware-window");
  juce::File nextChoice;
  int dialogsOpened = 0;
};

// These texts are compared whole with the label, so they must match the window's letter for
// letter.
const char *const missingInformation =
    "The file name does not contain the requried information (firmware and XTC versions)";
const char *const differentKind = "The selected binary appears to be for a different kind of device.";
const char *const upToDate = "The device is already up to date with this firmware version";
const char *const notValid = "The selected binary is not valid for this device";

// Each row runs one first click on a freshly selected device and then closes, so the rows do not
// depend on each other.
TEST_F(DfuWindowTest, AChosenFileIsAcceptedOnlyWhenItsNameFitsTheSelectedDevice) {
  struct Case {
    const char *what;
    Kind kind;
    int major, minor;
    const char *mac;
    const char *name;
    const char *refusal;  // nullptr: accepted
  };
  // P is the number in the last two address bytes: 09:FF is 9 * 256 + 255 = 2559 and 00:D7 is 215.
  // Rows come in pairs on both sides of a limit. For the mic, XTC 14 passes at 214 but not at 215,
  // while XTC 15 passes from 215 to 2559 and fails at 214 and 2560. The proto rows pass without an
  // XTC token, and one of them at the device's own version.
  const Case cases[] = {
      {"preamp gen 3 at P 2560", Kind::Octrel, 3, 9, "02:4B:53:00:0A:00", "ORVOCT_DAVED_v_3_10_XTC_15_3",
       nullptr},
      {"preamp already at 3.10", Kind::Octrel, 3, 10, "02:4B:53:00:0A:00", "ORVOCT_DAVED_v_3_10_XTC_15_3",
       upToDate},
      {"preamp at P 2559", Kind::Octrel, 3, 9, "02:4B:53:00:09:FF", "ORVOCT_DAVED_v_3_10_XTC_15_3", notValid},
      {"preamp needs XTC 15", Kind::Octrel, 3, 9, "02:4B:53:00:00:D6", "ORVOCT_DAVED_v_3_10_XTC_14_3",
       notValid},
      {"mic XTC 14 at P 214", Kind::Sferon, 3, 9, "02:4B:53:00:00:D6", "SFERON_DAVED_v_3_10_XTC_14_3",
       nullptr},
      {"mic XTC 14 at P 215", Kind::Sferon, 3, 9, "02:4B:53:00:00:D7", "SFERON_DAVED_v_3_10_XTC_14_3",
       notValid},
      {"mic XTC 15 at P 214", Kind::Sferon, 3, 9, "02:4B:53:00:00:D6", "SFERON_DAVED_v_3_10_XTC_15_3",
       notValid},
      {"mic XTC 15 at P 215", Kind::Sferon, 3, 9, "02:4B:53:00:00:D7", "SFERON_DAVED_v_3_10_XTC_15_3",
       nullptr},
      {"mic XTC 15 at P 2559", Kind::Sferon, 3, 9, "02:4B:53:00:09:FF", "SFERON_DAVED_v_3_10_XTC_15_3",
       nullptr},
      {"mic XTC 15 at P 2560", Kind::Sferon, 3, 9, "02:4B:53:00:0A:00", "SFERON_DAVED_v_3_10_XTC_15_3",
       notValid},
      {"both XTC at P 214", Kind::Sferon, 3, 9, "02:4B:53:00:00:D6", "SFERON_DAVED_v_3_10_XTC_14_3_XTC_15_3",
       notValid},
      {"both XTC at P 215", Kind::Sferon, 3, 9, "02:4B:53:00:00:D7", "SFERON_DAVED_v_3_10_XTC_14_3_XTC_15_3",
       notValid},
      {"lower-case model word", Kind::Sferon, 3, 9, "02:4B:53:00:00:D7", "sferon_daved_v_3_0_XTC_15_3",
       missingInformation},
      {"no XTC token", Kind::Sferon, 3, 9, "02:4B:53:00:00:D7", "SFERON_DAVED_v_3_10", missingInformation},
      {"mic file for the single-capsule mic", Kind::Dravel, 3, 9, "02:4B:53:00:00:D7",
       "SFERON_DAVED_v_3_10_XTC_15_3", differentKind},
      {"preamp file for the mic", Kind::Sferon, 3, 9, "02:4B:53:00:0A:00", "ORVOCT_DAVED_v_3_10_XTC_15_3",
       differentKind},
      // The kind is tested before the version: the first rule that applies wins.
      {"wrong kind at the same version", Kind::Sferon, 3, 10, "02:4B:53:00:0A:00",
       "ORVOCT_DAVED_v_3_10_XTC_15_3", differentKind},
      {"no v token reads 0.0", Kind::Sferon, 0, 0, "02:4B:53:00:00:D7", "SFERON_DAVED_3_10_XTC_15_3",
       upToDate},
      {"no v token against 3.10", Kind::Sferon, 3, 10, "02:4B:53:00:00:D7", "SFERON_DAVED_3_10_XTC_15_3",
       nullptr},
      {"proto for the single-capsule mic", Kind::Dravel, 3, 9, "02:4B:53:00:00:00", "test_Proto_build",
       nullptr},
      {"proto at the same version", Kind::Octrel, 3, 10, "02:4B:53:00:09:FF", "ORVOCT_DAVED_v_3_10_proto",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    select(c.kind, c.major, c.minor, c.mac);
    // No size is given, so these files are empty: an empty file passes when its name fits.
    const juce::File file = fixture(c.name);
    choose(file);
    // The version rule refuses only an equal version. A name without the v token counts as 0.0,
    // which is refused on a device at 0.0 but accepted on one at 3.10.
    if (c.refusal == nullptr) {
      EXPECT_TRUE(accepted());
      EXPECT_EQ(dfu.selectedPath, file.getFullPathName());
      EXPECT_FALSE(dfu.invalidFileLabel.isVisible());
    } else {
      EXPECT_TRUE(refusedWith(c.refusal)) << dfu.invalidFileLabel.getText();
    }
    // Takes an accepted row back to stage 0. Without it the next `choose` would confirm this file
    // instead of opening the dialog.
    dfu.buttonClicked(&dfu.closeButton);
  }
  // One dialog for each row shows that every `choose` really was a first click.
  EXPECT_EQ(dialogsOpened, int(std::size(cases)));
}

TEST_F(DfuWindowTest, SizeAndExistenceDecideAfterTheName) {
  // Address number 215 with an XTC 15 name passes every name rule, which leaves the decision to
  // size and existence.
  select(Kind::Sferon, 3, 9, "02:4B:53:00:00:D7");
  const juce::String name = "SFERON_DAVED_v_3_10_XTC_15_3";
  // 200000 bytes is the largest size accepted; the next file is one byte over.
  choose(fixture(name + "_a", 200000));
  EXPECT_TRUE(accepted());
  dfu.buttonClicked(&dfu.closeButton);

  // Too large, or a size that cannot be known: refused, and the label keeps
  // the text it last had.
  choose(fixture(name + "_b", 200001));
  EXPECT_TRUE(refusedWith("The selected binary is not valid"));
  // A refusal by name changes the label's text, so the two refusals after it can be seen to leave
  // that text alone.
  choose(fixture("SFERON_DAVED_v_3_10"));
  EXPECT_TRUE(refusedWith(missingInformation));
  choose(pipe(name + "_c"));
  EXPECT_TRUE(refusedWith(missingInformation));
  choose(fixture(name + "_d", 200001));
  EXPECT_TRUE(refusedWith(missingInformation));

  // Never created, so the name fits but there is nothing to open.
  choose(folder.getChildFile(name + "_missing.bin"));
  EXPECT_TRUE(refusedWith("Please select a file."));
  choose(juce::File());  // the dialog was cancelled
  EXPECT_TRUE(refusedWith("Please select a file."));
  // The folder exists, yet it is refused like a missing file: the path must lead to a file.
  choose(folder);
  EXPECT_TRUE(refusedWith("Please select a file."));
}

// Four rounds change something between the two clicks and expect no request; a last one changes
// nothing and expects the handover.
TEST_F(DfuWindowTest, TheConfirmingClickChecksTheFileAgainAndHandsItToTheWorker) {
  select(Kind::Sferon, 3, 9, "02:4B:53:00:00:D7");
  const juce::String name = "SFERON_DAVED_v_3_10_XTC_15_3";
  struct Change {
    const char *what;
    // Runs after the file was accepted and before the confirming click.
    std::function<void(const juce::File &)> apply;
    const char *text;  // shown after the click; nullptr: label hidden
  };
  const Change changes[] = {
      {"deleted", [](const juce::File &f) { f.deleteFile(); }, nullptr},
      {"grown past the limit",
       [](const juce::File &f) {
         const std::vector<char> data(200001, 'g');
         f.replaceWithData(data.data(), data.size());
       },
       nullptr},
      {"replaced by a pipe",
       [](const juce::File &f) {
         // `mkfifo` fails on a path that exists, so the file has to go first.
         f.deleteFile();
         ::mkfifo(f.getFullPathName().toRawUTF8(), 0600);
       },
       nullptr},
      // Another device selected since the check: its own rules apply.
      {"another kind selected", [this](const juce::File &) { select(Kind::Octrel, 3, 9); }, differentKind},
  };
  // Gives each round its own file name, because a round may leave a pipe or an oversized file at
  // its path.
  int index = 0;
  for (const Change &c : changes) {
    SCOPED_TRACE(c.what);
    select(Kind::Sferon, 3, 9, "02:4B:53:00:00:D7");
    const juce::File file = fixture(name + "_" + juce::String(index++), 1000);
    choose(file);
    // Has to stop here on failure: from stage 0 the click below would open the dialog instead of
    // confirming.
    ASSERT_TRUE(accepted());
    c.apply(file);
    dfu.buttonClicked(&dfu.updateButton);
    EXPECT_FALSE(main.firmwareUpdatePending.load());
    EXPECT_EQ(dfu.updateStage, 0);
    EXPECT_TRUE(dfu.selectedPath.isEmpty());
    // When the file itself is at fault the label stays hidden; only a name that no longer fits the
    // selected device brings a text.
    EXPECT_EQ(dfu.invalidFileLabel.isVisible(), c.text != nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(dfu.invalidFileLabel.getText(), c.text);
    }
  }

  // The last round left a preamp selected, for which this mic file would be refused.
  select(Kind::Sferon, 3, 9, "02:4B:53:00:00:D7");
  const juce::File file = fixture(name, 1000);
  choose(file);
  // Set beforehand, so that finding it false afterwards is the click's doing.
  dfu.lastActionWasRevert = true;
  dfu.buttonClicked(&dfu.updateButton);
  EXPECT_TRUE(main.firmwareUpdatePending.load());
  // The flag only says that an update is wanted; the device name and the file travel in these
  // inputs.
  const ControlInputs in = main.copyInputs();
  EXPECT_EQ(in.firmwareTarget, "dev");
  EXPECT_EQ(in.firmwarePath, file);
  EXPECT_EQ(dfu.targetName, "dev");
  EXPECT_FALSE(dfu.lastActionWasRevert);
  EXPECT_EQ(dfu.updateStage, 0);
  EXPECT_TRUE(dfu.selectedPath.isEmpty());
  // Four rounds and the final update make five first clicks; the five confirming clicks opened no
  // dialog.
  EXPECT_EQ(dialogsOpened, 5);
}

TEST_F(DfuWindowTest, EachActionTakesAChoiceAndAConfirmingClickAndCloseCancels) {
  select(Kind::Octrel, 3, 9);
  main.dfuWindow.setVisible(true);
  dfu.timerCallback();
  EXPECT_EQ(dfu.titleLabel.getText(), "Mic to update/revert: dev v3.9");
  EXPECT_EQ(dfu.updateButton.getButtonText(), "Device Firmware Update");
  EXPECT_EQ(dfu.revertButton.getButtonText(), "Revert To Factory");
  EXPECT_EQ(dfu.closeButton.getButtonText(), "Close");
  for (auto *label : {&dfu.statusLabel, &dfu.revertingLabel, &dfu.revertConfirmLabel, &dfu.updateConfirmLabel,
                      &dfu.invalidFileLabel})
    EXPECT_FALSE(label->isVisible());

  // The revert, cancelled once, then confirmed; the listener is the buttons'.
  dfu.revertButton.triggerClick();
  ASSERT_TRUE(runMessagesUntil([&] { return dfu.revertStage == 1; }));
  dfu.timerCallback();
  EXPECT_EQ(dfu.revertButton.getButtonText(), "Click To Revert");
  EXPECT_EQ(dfu.closeButton.getButtonText(), "Cancel Revert");
  EXPECT_TRUE(dfu.revertConfirmLabel.isVisible());
  // While one action awaits its confirming click, the other cannot be started.
  EXPECT_FALSE(dfu.updateButton.isEnabled());
  // At stage 1 this button only cancels; it takes another click from idle to hide the window.
  dfu.buttonClicked(&dfu.closeButton);
  EXPECT_TRUE(dfu.isVisible());
  EXPECT_EQ(dfu.revertStage, 0);
  dfu.timerCallback();
  EXPECT_EQ(dfu.closeButton.getButtonText(), "Close");
  EXPECT_FALSE(dfu.revertConfirmLabel.isVisible());
  dfu.buttonClicked(&dfu.revertButton);
  dfu.buttonClicked(&dfu.revertButton);
  // Takes the request as the worker would. Left set, it would still count as an action asked for
  // during the update part below.
  EXPECT_TRUE(main.factoryRevertPending.exchange(false));
  EXPECT_EQ(main.copyInputs().firmwareTarget, "dev");
  EXPECT_TRUE(dfu.lastActionWasRevert);
  EXPECT_EQ(dfu.revertStage, 0);

  // The update: an accepted file awaits its confirming click.
  choose(fixture("ORVOCT_DAVED_v_3_10_XTC_15_3"));
  dfu.timerCallback();
  EXPECT_EQ(dfu.updateButton.getButtonText(), "Click To Update");
  EXPECT_EQ(dfu.closeButton.getButtonText(), "Cancel Update");
  EXPECT_TRUE(dfu.updateConfirmLabel.isVisible());
  EXPECT_FALSE(dfu.revertButton.isEnabled());
  dfu.buttonClicked(&dfu.closeButton);
  EXPECT_TRUE(dfu.isVisible());
  EXPECT_TRUE(dfu.selectedPath.isEmpty());
  dfu.timerCallback();
  EXPECT_FALSE(dfu.updateConfirmLabel.isVisible());
  EXPECT_TRUE(dfu.revertButton.isEnabled());

  // Close from idle hides the window.
  dfu.buttonClicked(&dfu.closeButton);
  EXPECT_FALSE(dfu.isVisible());
  // The update was accepted and then cancelled, so no request may remain.
  EXPECT_FALSE(main.firmwareUpdatePending.load());
}

// Hidden and idle, a tick of the firmware window would change nothing that
// can be seen, so its timer stops; shown, the window is up to date at once.
// An action asked for or under way with the window hidden (a command showed
// another panel) runs the timer again from the owner's tick, so the overlay
// still follows the busy state and goes once the action is over.
TEST_F(DfuWindowTest, ItsTimerRunsWhileTheWindowOrAnActionCanBeSeen) {
  select(Kind::Octrel, 3, 9);
  // The fixture's constructor stopped this timer, so it is started again to watch it stop itself.
  dfu.startTimer(DFUWindow::timerIntervalMs);  // as the window is built
  dfu.timerCallback();
  EXPECT_FALSE(dfu.isTimerRunning());
  main.timerCallback();
  EXPECT_FALSE(dfu.isTimerRunning());

  dfu.setVisible(true);
  // Read before any tick: showing the window must refresh the title itself.
  EXPECT_EQ(dfu.titleLabel.getText(), "Mic to update/revert: dev v3.9");
  EXPECT_TRUE(dfu.isTimerRunning());
  dfu.timerCallback();
  EXPECT_TRUE(dfu.isTimerRunning());
  dfu.setVisible(false);
  dfu.timerCallback();
  EXPECT_FALSE(dfu.isTimerRunning());

  main.raise(main.factoryRevertPending);
  main.timerCallback();
  EXPECT_TRUE(dfu.isTimerRunning());
  // The worker took the request; the device acknowledged the revert.
  main.factoryRevertPending.store(false);
  // No tick falls between clearing the request and setting these flags, so the window does not see
  // an idle moment in the handover.
  main.davedControl.awaitingFirmwareChange.store(true);
  main.davedControl.revertAcknowledged.store(true);
  dfu.timerCallback();
  EXPECT_TRUE(main.overlay.isVisible());
  EXPECT_TRUE(dfu.isTimerRunning());
  main.davedControl.awaitingFirmwareChange.store(false);
  main.davedControl.revertAcknowledged.store(false);
  // One tick has to do both, hide the overlay and stop the timer. Stopping first without hiding
  // would leave the overlay up with nothing to remove it.
  dfu.timerCallback();
  EXPECT_FALSE(main.overlay.isVisible());
  EXPECT_FALSE(dfu.isTimerRunning());

  // Busy again with the timer stopped (a device's acknowledgement alone):
  // the owner's next tick brings the overlay back.
  main.davedControl.awaitingFirmwareChange.store(true);
  main.davedControl.revertAcknowledged.store(true);
  main.timerCallback();
  ASSERT_TRUE(dfu.isTimerRunning());
  // The owner's tick is only checked for restarting the timer; the overlay is checked after the
  // window's own tick.
  dfu.timerCallback();
  EXPECT_TRUE(main.overlay.isVisible());
}

TEST_F(DfuWindowTest, WithoutASelectedDeviceNeitherActionDoesAnything) {
  dfu.timerCallback();
  EXPECT_EQ(dfu.titleLabel.getText(), "Mic to update/revert: N/A v0.0");
  EXPECT_FALSE(dfu.updateButton.isEnabled());
  EXPECT_FALSE(dfu.revertButton.isEnabled());
  EXPECT_TRUE(dfu.closeButton.isEnabled());
  // Two rounds, because a first click wrongly counted would be confirmed by the second.
  for (int i = 0; i < 2; ++i) {
    dfu.buttonClicked(&dfu.revertButton);
    dfu.buttonClicked(&dfu.updateButton);
  }
  EXPECT_EQ(dfu.revertStage, 0);
  EXPECT_EQ(dialogsOpened, 0);
  EXPECT_FALSE(main.factoryRevertPending.load());
  EXPECT_FALSE(main.firmwareUpdatePending.load());
}

TEST_F(DfuWindowTest, TheFirmwareVersionPacksMajorLowAndMinorHigh) {
  select(Kind::Sferon, 3, 10);
  // Minor 10 is 0x0A in the high byte and major 3 is the low byte: 10 * 256 + 3 = 0x0A03.
  EXPECT_EQ(main.getCurrentDeviceFirmware(), 0x0A03);
  // A selected name that is missing from the map gives 0 instead of an old version.
  main.currentDeviceName = "gone";
  EXPECT_EQ(main.getCurrentDeviceFirmware(), 0);
}

// What one tick should leave on screen. `busy` stands for the three buttons and the overlay too,
// since they lock and show together.
struct Shown {
  bool busy;
  bool status;
  const char *statusText;  // nullptr: not looked at
  bool reverting;
};

class DfuBusyTest : public DfuWindowTest {
 protected:
  // Ticks once itself, so set the worker's fields first. It does not suit a pending confirmation,
  // where one action button is disabled although nothing is busy.
  void expectShown(const Shown &s) {
    dfu.timerCallback();
    EXPECT_EQ(dfu.busy(), s.busy);
    EXPECT_EQ(dfu.updateButton.isEnabled(), !s.busy);
    EXPECT_EQ(dfu.revertButton.isEnabled(), !s.busy);
    EXPECT_EQ(dfu.closeButton.isEnabled(), !s.busy);
    EXPECT_EQ(main.overlay.isVisible(), s.busy);
    EXPECT_EQ(dfu.statusLabel.isVisible(), s.status);
    if (s.statusText != nullptr) {
      EXPECT_EQ(dfu.statusLabel.getText(), s.statusText);
    }
    EXPECT_EQ(dfu.revertingLabel.isVisible(), s.reverting);
  }
  DavedControl &control = main.davedControl;
};

// The test walks through the worker's steps by hand; the window must stay locked across each
// handover, from request to upload, watching and reset wait.
TEST_F(DfuBusyTest, AnUpdateShowsItsStartProgressAndProcessingWhileEverythingIsLocked) {
  select(Kind::Sferon, 3, 9, "02:4B:53:00:00:D7");
  choose(fixture("SFERON_DAVED_v_3_10_XTC_15_3", 5000));
  dfu.buttonClicked(&dfu.updateButton);
  {
    SCOPED_TRACE("requested");
    expectShown({true, true, "Starting firmware update for dev", false});
  }
  control.dfuStartAcknowledged = 1;
  // Progress is a fraction: 0.6 is shown as 60.0 %. The request flag is still set during the
  // upload.
  control.dfuProgress = 0.6;
  {
    SCOPED_TRACE("uploading");
    expectShown({true, true, "Updating dev progress = 60.0 % ", false});
  }
  main.firmwareUpdatePending = false;
  control.awaitingFirmwareChange = true;
  {
    SCOPED_TRACE("watching");
    expectShown({true, true, "Firmware uploaded. Processing...", false});
  }
  control.awaitingFirmwareChange = false;
  // Neither flag is set now; the running wait alone keeps the window busy.
  main.firmwareResetWaitStart = controlClockNow();
  {
    SCOPED_TRACE("reset wait");
    expectShown({true, true, "Firmware uploaded. Processing...", false});
  }
  // Moves the start of the wait 5001 ms into the past, so it is over without the test sleeping.
  main.firmwareResetWaitStart = controlClockNow() - std::chrono::milliseconds(5001);
  {
    SCOPED_TRACE("done");
    // The start acknowledgement and the progress still hold their last values, so these alone must
    // not keep the window busy.
    expectShown({false, false, nullptr, false});
  }
}

TEST_F(DfuBusyTest, ARevertShowsItsOwnLabelThenTheResetWait) {
  select(Kind::Octrel, 3, 9);
  dfu.buttonClicked(&dfu.revertButton);
  dfu.buttonClicked(&dfu.revertButton);
  // Clears the request as the worker does on taking it, before the flag for the awaited change is
  // set.
  ASSERT_TRUE(main.factoryRevertPending.exchange(false));
  control.awaitingFirmwareChange = true;
  {
    // Until the device answers, the status shows with nothing to say.
    SCOPED_TRACE("sent");
    expectShown({true, true, "", false});
  }
  control.revertAcknowledged = true;
  {
    SCOPED_TRACE("acknowledged");
    // The revert's own label takes the place of the status label; they are not shown together.
    expectShown({true, false, nullptr, true});
  }
  control.awaitingFirmwareChange = false;
  control.revertAcknowledged = false;
  main.firmwareResetWaitStart = controlClockNow();
  {
    SCOPED_TRACE("reset wait");
    // The same wait reads "Firmware uploaded. Processing..." after an update, so the text depends
    // on which action ran last.
    expectShown({true, true, "Resetting device. Please wait.", false});
  }
  main.firmwareResetWaitStart = controlClockNow() - std::chrono::milliseconds(5001);
  {
    SCOPED_TRACE("done");
    // The label is hidden but keeps its last text.
    expectShown({false, false, "Resetting device. Please wait.", false});
  }
}

// The window as it shows over the main window, written to
// build/<tree>/ui-shots/ to be looked at, and checked at flat points.
TEST_F(DfuBusyTest, Snapshots) {
  select(Kind::Sferon, 3, 9, "02:4B:53:00:00:D7");
  main.setCurrentDevice("dev");
  main.dfuWindow.setVisible(true);
  const juce::File shots(UI_SHOTS_DIR);
  shots.createDirectory();
  // Ticks before drawing, so the picture shows the state just set, and returns the image for the
  // pixel checks.
  const auto shoot = [&](const char *file) {
    dfu.timerCallback();
    const auto shot = main.createComponentSnapshot(main.getLocalBounds(), true, 1.0f);
    juce::FileOutputStream out(shots.getChildFile(juce::String(file) + ".png"));
    // A `FileOutputStream` opens an existing file at its end. Going back to the start and
    // truncating replaces the picture of an earlier run instead of adding to it.
    out.setPosition(0);
    out.truncate();
    juce::PNGImageFormat().writeImageToStream(shot, out);
    return shot;
  };
  // Only the first click, so this picture shows the window waiting for confirmation.
  choose(fixture("SFERON_DAVED_v_3_10_XTC_15_3", 5000));
  const auto confirm = shoot("firmware_window_confirm");
  // The panel's face between the title and the confirmation text.
  EXPECT_EQ(confirm.getPixelAt(dfu.getX() + 8, dfu.getY() + 38), main.lookAndFeel.lightestGrey);

  // Taken before the confirming click, while no overlay covers this point. The snapshot is one
  // pixel in size, so the colour is at 0, 0.
  const auto backgroundAt = main.createComponentSnapshot({10, 470, 1, 1}, true, 1.0f).getPixelAt(0, 0);
  dfu.buttonClicked(&dfu.updateButton);
  control.dfuStartAcknowledged = 1;
  control.dfuProgress = 0.25;
  const auto busy = shoot("firmware_window_busy");
  // The overlay's alpha 0x66 is 102 of 255, or 0.4, over grey 128: a channel of 200 becomes about
  // 200 * 0.6 + 128 * 0.4 = 171. Rounding while blending is why one step of difference is allowed.
  EXPECT_TRUE(coloursNear(busy.getPixelAt(10, 470), backgroundAt.overlaidWith(juce::Colour(0x66808080))));
  // The panel keeps its plain colour, so the overlay dims the main window but lies behind the
  // firmware window.
  EXPECT_EQ(busy.getPixelAt(dfu.getX() + 8, dfu.getY() + 38), main.lookAndFeel.lightestGrey);
}

}  // namespace
