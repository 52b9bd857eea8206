// The main window's content in process: construction, layout, commands,
// menus and keys. The GUI timer is kept from starting the worker, so the
// tests own DavedControl's map and flags.
#include "MainComponent.h"
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

// Googletest builds a new fixture, and with it a new MainComponent, for each test, so open panels
// and raised flags do not carry over. The helpers call the command interface directly, and the
// tests read main's members to see the effect.
class MainComponentTest : public ::testing::Test {
 protected:
  // main is already built when this body runs. That is early enough, because a JUCE timer ticks
  // through the message loop, which a test pumps only later.
  MainComponentTest() { main.startsWorker = false; }

  juce::ApplicationCommandInfo info(juce::CommandID id) {
    juce::ApplicationCommandInfo result(id);
    main.getCommandInfo(id, result);
    return result;
  }
  // Calls the target itself, past the command manager. The result tells whether main knows the id,
  // not whether the command found anything to do.
  bool perform(juce::CommandID id) {
    return main.perform(juce::ApplicationCommandTarget::InvocationInfo(id));
  }
  // The panels that shut each other out. The overlay is not one of them. A new panel must be added
  // here, or the visibility loops will not cover it.
  std::vector<juce::Component *> panels() {
    return {&main.infoWindow,     &main.aboutWindow, &main.logWindow,
            &main.settingsWindow, &main.dfuWindow,   &main.interfaceWindow};
  }

  MainComponent main;
};

TEST_F(MainComponentTest, ConstructionLeavesTheShellInItsStartingState) {
  EXPECT_EQ(main.getWidth(), 890);
  EXPECT_EQ(main.getHeight(), 520);
  EXPECT_EQ(main.deviceNameLabel.getText(), "N/A");
  EXPECT_EQ(main.currentDeviceName, "N/A");
  EXPECT_TRUE(main.networkWarningLabel.isVisible());
  EXPECT_EQ(main.networkWarningLabel.getText(), "Invalid network settings!");
  EXPECT_EQ(main.networkStatusLabel.getText(), "Network\nStatus");
  EXPECT_EQ(main.devicesLabel.getText(), "DEVICES");
  for (auto *panel : panels())
    EXPECT_FALSE(panel->isVisible());
  EXPECT_FALSE(main.overlay.isVisible());
  EXPECT_FALSE(main.calibrationCodeEditor.isVisible());
  // Centred in the 890 x 520 window: (890 - 200) / 2 = 345 and (520 - 30) / 2 = 245.
  EXPECT_EQ(main.calibrationCodeEditor.getBounds(), juce::Rectangle<int>(345, 245, 200, 30));
  EXPECT_FALSE(main.isThreadRunning());
  // The overlay lies above the log window and below the firmware window.
  EXPECT_LT(main.getIndexOfChildComponent(&main.logWindow), main.getIndexOfChildComponent(&main.overlay));
  // JUCE draws children in index order, so the larger index lies nearer the user.
  EXPECT_LT(main.getIndexOfChildComponent(&main.overlay), main.getIndexOfChildComponent(&main.dfuWindow));
  EXPECT_EQ(main.getLookAndFeel().findColour(juce::AlertWindow::outlineColourId), main.lookAndFeel.red);
}

TEST_F(MainComponentTest, LayoutIsFixedExceptForTheOverlayAndTheCodeField) {
  struct Case {
    juce::Component *widget;
    juce::Rectangle<int> bounds;
  };
  // These bounds belong to the 890 x 520 window: the close button ends at 840 + 50 = 890 and the
  // device list at 104 + 416 = 520. The network status icon and button share one rectangle on
  // purpose of the layout, so moving one means moving both.
  const Case cases[] = {
      {&main.minimiseButton, {790, 0, 50, 30}},       {&main.closeButton, {840, 0, 50, 30}},
      {main.menuBar.get(), {175, 0, 250, 30}},        {&main.devicesLabel, {24, 45, 100, 60}},
      {&main.deviceNameLabel, {208, 45, 240, 60}},    {&main.settingsButton, {394, 49, 52, 52}},
      {&main.identifyButton, {473, 45, 60, 60}},      {&main.infoButton, {533, 45, 60, 60}},
      {&main.networkStatusIcon, {654, 49, 35, 20}},   {&main.networkStatusButton, {654, 49, 35, 20}},
      {&main.networkStatusLabel, {634, 69, 75, 30}},  {&main.networkWarningLabel, {747, 48, 150, 20}},
      {&main.sampleRateLabel, {747, 65, 100, 20}},    {&main.bitDepthLabel, {747, 82, 100, 20}},
      {&main.deviceListViewport, {0, 104, 173, 416}}, {&main.infoWindow, {390, 96, 290, 344}},
      {&main.logWindow, {280, 60, 450, 420}},         {&main.dfuWindow, {310, 60, 450, 120}},
      {&main.aboutWindow, {330, 180, 350, 180}},      {&main.settingsWindow, {330, 180, 350, 180}},
      {&main.interfaceWindow, {330, 60, 410, 120}},
  };
  // A different size moves only the overlay and the centred code field.
  main.setSize(1000, 601);
  for (const auto &c : cases)
    EXPECT_EQ(c.widget->getBounds(), c.bounds) << c.widget->getName() << " at " << c.bounds.toString();
  EXPECT_EQ(main.overlay.getBounds(), juce::Rectangle<int>(0, 0, 1000, 601));
  // The odd height checks the rounding: (601 - 30) / 2 is 285.5, and the field sits at 285.
  EXPECT_EQ(main.calibrationCodeEditor.getBounds(), juce::Rectangle<int>(400, 285, 200, 30));
}

TEST_F(MainComponentTest, CommandsCarryTheirTextsAndKeys) {
  juce::Array<juce::CommandID> ids;
  main.getAllCommands(ids);
  ASSERT_EQ(ids.size(), 11);
  // The ids run from 1 to 11 without a gap, so the 0 and 12 used below lie just outside either
  // end.
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(ids[i], i + 1);

  const auto save = info(2);
  EXPECT_EQ(save.shortName, "Save Settings to Device");
  EXPECT_EQ(save.categoryName, "Menu");
  // No flag set means that the command is neither disabled nor ticked.
  EXPECT_EQ(save.flags, 0);
  ASSERT_EQ(save.defaultKeypresses.size(), 1);
  // JUCE compares the modifiers as well as the key. A text character of 0 matches whatever
  // character the other key press carries.
  EXPECT_EQ(save.defaultKeypresses[0], juce::KeyPress('s', juce::ModifierKeys::shiftModifier, 0));
  const auto calibration = info(11);
  EXPECT_EQ(calibration.categoryName, "Hidden");
  ASSERT_EQ(calibration.defaultKeypresses.size(), 1);
  EXPECT_EQ(calibration.defaultKeypresses[0],
            juce::KeyPress('s', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::altModifier, 0));
  EXPECT_TRUE(info(8).defaultKeypresses.isEmpty());

  // An unknown id leaves the record as it was and is not carried out.
  juce::ApplicationCommandInfo unknown(12);
  // The name is set beforehand, and info() is not used, so that a write to the record would show.
  unknown.shortName = "untouched";
  main.getCommandInfo(12, unknown);
  EXPECT_EQ(unknown.shortName, "untouched");
  EXPECT_TRUE(unknown.defaultKeypresses.isEmpty());
  // False tells JUCE that this target did not handle the command, so it may offer it to the next
  // one.
  EXPECT_FALSE(perform(12));
  EXPECT_FALSE(perform(0));
}

TEST_F(MainComponentTest, MenusHoldSevenOneAndTwoCommandItems) {
  EXPECT_EQ(main.getMenuBarNames(), juce::StringArray({"File", "Daved", "Help"}));
  // The fourth, empty list is for index 3, one past the last menu name, which must give an empty
  // menu. Command 11 is in no list: it is reached by its key alone.
  const std::vector<std::vector<int>> expected = {{1, 2, 3, 4, 5, 6, 7}, {8}, {9, 10}, {}};
  for (int index = 0; index < 4; ++index) {
    std::vector<int> items;
    const auto menu = main.getMenuForIndex(index, {});
    // The iterator starts before the first item, so next() has to run before getItem().
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
      items.push_back(it.getItem().itemID);
    EXPECT_EQ(items, expected[static_cast<size_t>(index)]) << "menu " << index;
  }
}

TEST_F(MainComponentTest, PanelCommandsCloseTheOtherPanels) {
  main.dfuWindow.setVisible(true);
  main.interfaceWindow.setVisible(true);
  EXPECT_TRUE(perform(6));  // "Log"
  EXPECT_TRUE(main.logWindow.isVisible());
  EXPECT_FALSE(main.dfuWindow.isVisible());
  EXPECT_FALSE(main.interfaceWindow.isVisible());

  // With the interface panel itself open at the start, this also shows that its command does not
  // toggle it shut.
  for (auto *panel : panels())
    panel->setVisible(true);
  EXPECT_TRUE(perform(5));  // "Interfaces"
  for (auto *panel : panels())
    EXPECT_EQ(panel->isVisible(), panel == &main.interfaceWindow);
  EXPECT_FALSE(main.overlay.isVisible());
}

TEST_F(MainComponentTest, KeysRaiseTheirCommands) {
  // Keys go to the focused window's content; off screen, name the target.
  main.commandManager.setFirstCommandTarget(&main);
  // A true result from keyPressed() says that the key is mapped to a command. The waits that
  // follow check what the command did.
  auto *keys = main.commandManager.getKeyMappings();
  // Shift+S saves; Ctrl+Alt+S opens the code field: only the modifiers differ.
  EXPECT_TRUE(keys->keyPressed(juce::KeyPress('s', juce::ModifierKeys::shiftModifier, 0), &main));
  EXPECT_TRUE(runMessagesUntil([&] { return main.saveStatePending.load(); }));
  EXPECT_FALSE(main.calibrationCodeEditor.isVisible());
  EXPECT_TRUE(keys->keyPressed(
      juce::KeyPress('s', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::altModifier, 0), &main));
  EXPECT_TRUE(runMessagesUntil([&] { return main.calibrationCodeEditor.isVisible(); }));
  EXPECT_FALSE(main.resetStatePending);

  // In calibration mode the same command closes the field again.
  main.currentDevice.dspMode = MicDSPMode::Calibration;
  // perform() runs the command before it returns, so no messages need to be pumped here.
  EXPECT_TRUE(perform(11));
  EXPECT_FALSE(main.calibrationCodeEditor.isVisible());
}

// Every place a user types, on screen with the keyboard focus: a capital
// letter (Shift, like the Quit key Shift+Q) is text of the field, while a
// key with Ctrl and Alt is still a command.
TEST_F(MainComponentTest, TypedCapitalsAreTextOfTheFocusedFieldAndCtrlAltKeysStillCommand) {
  // Only a component on the desktop has a native window peer, and both focus and key presses go
  // through that peer.
  main.addToDesktop(0);
  main.setVisible(true);
  main.commandManager.setFirstCommandTarget(&main);
  auto *peer = main.getPeer();
  ASSERT_NE(peer, nullptr);
  // The window system may grant the focus late, so each poll asks for it again.
  ASSERT_TRUE(runMessagesUntil(
      [&] {
        main.grabKeyboardFocus();
        return peer->isFocused();
      },
      20000));
  // The peer offers a key to the focused component first and then to its parents until one uses
  // it. A field therefore gets the key before main does.
  const auto press = [&](const juce::KeyPress &key) { return peer->handleKeyPress(key); };
  // The last argument is the character an editor inserts. ctrlAltS carries 0 there, so it gives a
  // field nothing to type.
  const juce::KeyPress capitalQ('Q', juce::ModifierKeys::shiftModifier, 'Q');
  const juce::KeyPress ctrlAltS('s', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::altModifier, 0);

  // The code field, opened by its key, has the focus at once.
  EXPECT_TRUE(press(ctrlAltS));
  ASSERT_TRUE(runMessagesUntil([&] { return main.calibrationCodeEditor.hasKeyboardFocus(false); }));
  EXPECT_TRUE(press(capitalQ));
  EXPECT_EQ(main.calibrationCodeEditor.getText(), "Q");
  // With the text above, this shows that the key went to the field and did not also quit.
  EXPECT_FALSE(main.davedControl.abortRequested.load());
  // Hidden again, so that the last check of this test needs the key to open it anew.
  main.calibrationCodeEditor.setVisible(false);

  // The register fields, a channel name and a typed value, each opened for
  // typing as a click or double click opens it.
  main.updateMicControlsComponents(4, 1);
  // A component must be showing to take the focus. No device is selected here that would bring
  // these controls up, so the test shows them itself.
  main.channelStrip.setVisible(true);
  main.dravelGainBox.setVisible(true);
  // open puts the field into its typing state and returns the editor that takes the text. A label
  // makes its editor only while it is being edited, so the pointer can be null and must be fetched
  // after opening.
  struct Field {
    const char *name;
    std::function<juce::TextEditor *()> open;
  };
  const Field fields[] = {
      {"register",
       [&] {
         main.registerEditor.grabKeyboardFocus();
         return &main.registerEditor;
       }},
      {"value",
       [&] {
         main.valueEditor.grabKeyboardFocus();
         return &main.valueEditor;
       }},
      {"channel name",
       [&] {
         main.channelStrip.nameLabels[0].showEditor();
         return main.channelStrip.nameLabels[0].getCurrentTextEditor();
       }},
      {"gain value",
       [&]() -> juce::TextEditor * {
         // The slider keeps its text box as a Label among its children, so it is found by type.
         main.dravelGainBox.showTextBox();
         for (auto *child : main.dravelGainBox.getChildren())
           if (auto *label = dynamic_cast<juce::Label *>(child))
             return label->getCurrentTextEditor();
         return nullptr;
       }},
  };
  for (const auto &field : fields) {
    SCOPED_TRACE(field.name);
    // Use the pointer within this round only: a label may close its editor when the focus moves on
    // to the next field.
    auto *editor = field.open();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(runMessagesUntil([&] { return editor->hasKeyboardFocus(false); }));
    // Removes whatever the field held, so that the result is exactly "Q". The false keeps the
    // change from being announced.
    editor->setText("", false);
    EXPECT_TRUE(press(capitalQ));
    EXPECT_EQ(editor->getText(), "Q");
    EXPECT_FALSE(main.davedControl.abortRequested.load());
  }
  // A command key from inside a field.
  main.registerEditor.grabKeyboardFocus();
  ASSERT_TRUE(runMessagesUntil([&] { return main.registerEditor.hasKeyboardFocus(false); }));
  EXPECT_TRUE(press(ctrlAltS));
  EXPECT_TRUE(runMessagesUntil([&] { return main.calibrationCodeEditor.hasKeyboardFocus(false); }));
}

TEST_F(MainComponentTest, RefreshAndResetRaiseTheWorkersFlags) {
  // Lowered first, so that the check cannot pass on a value left from construction.
  main.davedControl.refreshRequested = false;
  // No worker runs to take the flags, so they stay raised until the checks read them.
  EXPECT_TRUE(perform(1));
  EXPECT_TRUE(main.davedControl.refreshRequested);
  EXPECT_TRUE(perform(3));
  EXPECT_TRUE(main.resetStatePending);
  // Each raised flag also wakes the worker.
  EXPECT_TRUE(main.waitForWakeUp(0));
}

// Writes an executable script that records its start in `marker`.
juce::File recordingProgram(const juce::File &file, const juce::File &marker) {
  file.getParentDirectory().createDirectory();
  // The script appends one line of its arguments per start, and the first start creates the
  // marker. The file is written without Unicode marks and with plain newlines, because the "#!"
  // must be its first bytes and the interpreter's path must not end in a carriage return.
  file.replaceWithText("#!/bin/sh\necho \"$@\" >> '" + marker.getFullPathName() + "'\n", false, false, "\n");
  file.setExecutePermission(true);
  return file;
}

TEST_F(MainComponentTest, DavedControllerStartsOnlyWhenPresent) {
  // TemporaryFile only supplies an unused path, which recordingProgram() turns into a folder. A
  // folder with contents needs the recursive delete at the end.
  const juce::TemporaryFile folder;
  const auto apps = folder.getFile();
  const auto marker = apps.getChildFile("started");
  main.applicationsDirectory = apps;
  EXPECT_TRUE(perform(8));  // nothing there: nothing happens
  recordingProgram(apps.getChildFile("bin/daved-controller"), marker);
  EXPECT_TRUE(perform(8));
  // The program runs as a process of its own, so its marker appears some time after perform() has
  // returned.
  EXPECT_TRUE(runMessagesUntil([&] { return marker.existsAsFile(); }));
  apps.deleteRecursively();
}

TEST_F(MainComponentTest, ManualOpensTheOneAddressInTheBrowser) {
  const juce::TemporaryFile folder;
  const auto bin = folder.getFile();
  const auto marker = bin.getChildFile("opened");
  recordingProgram(bin.getChildFile("xdg-open"), marker);
  // Copied into a string, because setenv() may invalidate the pointer that getenv() returned.
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin.getFullPathName().toStdString() + ":" + oldPath).c_str(), 1);
  // The script's folder stands first in PATH, so its xdg-open is found before an installed one.
  // The old PATH returns before the wait, so a failing ASSERT cannot leave it changed for later
  // tests.
  EXPECT_TRUE(perform(10));
  ::setenv("PATH", oldPath.c_str(), 1);
  // Waits for the newline and not just for the file, because the shell creates the file before
  // echo has written to it.
  ASSERT_TRUE(runMessagesUntil([&] { return marker.loadFileAsString().contains("\n"); }));
  // The script records every argument, so equality also rules out extra ones.
  EXPECT_EQ(marker.loadFileAsString().trim(), MainComponent::manualAddress);
  bin.deleteRecursively();
}

}  // namespace
