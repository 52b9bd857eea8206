// DFUWindow: the pop-up panel from which the user updates the selected
// device's firmware from a file, or reverts it to the factory firmware.
//
// Both actions take two clicks: a choice (a file that passes the name and
// size checks, or the revert button), then a confirming click on the same
// button; the close button cancels a choice. The window never talks to the
// device: it hands the action to the worker through the owner's seam
// (tryFirmwareUpdate, factoryRevertPending) and, every 100 ms, shows the
// worker's progress from DavedControl's firmware atomics. While an action
// runs its buttons are disabled and the owner's overlay covers the main
// window.
//
// The file dialog is JUCE's own; openFileDialog is the seam that opens it,
// and whatever replaces it hands the chosen file to checkChosenFile.
#pragma once
#include "OrvelaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class MainComponent;

class DFUWindow : public juce::Component, public juce::Timer, public juce::Button::Listener {
 public:
  static constexpr int timerIntervalMs = 100;

  explicit DFUWindow(MainComponent &owner);
  ~DFUWindow() override;

  void paint(juce::Graphics &g) override;
  void resized() override;
  void timerCallback() override;
  void buttonClicked(juce::Button *button) override;
  void visibilityChanged() override;

  // The timer, started with the window, runs while what it shows can be
  // seen: while the window is visible, while the overlay is up, and while a
  // firmware action is asked for or under way (the overlay follows the busy
  // state even with the window hidden). Hidden and idle, a tick would find
  // nothing to change and the timer stops; the owner's tick calls this to
  // run it again once one of those holds.
  void keepTicking();
  bool needsTicks() const;

  // The dialog's result: accepts `file` for the confirming click, or shows
  // why not. An empty File is a cancelled dialog.
  void checkChosenFile(const juce::File &file);
  // True while an update or a revert runs or the wait after it lasts.
  bool busy() const;

  // Opens the file dialog ("*.bin" from the user's home folder); its result
  // goes to checkChosenFile. Tests put a chooser of their own here.
  std::function<void()> openFileDialog;

  Orvela_LookAndFeel lookAndFeel;
  MainComponent &owner;
  juce::TextButton updateButton{"Device Firmware Update"};
  juce::TextButton revertButton{"Revert To Factory"};
  juce::TextButton closeButton{"Close"};
  juce::Label titleLabel;
  juce::Label statusLabel;
  juce::Label revertingLabel{{}, "Reverting firmware to factory"};
  juce::Label revertConfirmLabel{{}, "Are you sure that you want to revert this mic's firmware?"};
  juce::Label updateConfirmLabel{{}, "Are you sure that you want to update this mic's firmware?"};
  juce::Label invalidFileLabel{{}, "The selected binary is not valid"};
  juce::String targetName;
  std::unique_ptr<juce::FileChooser> fileChooser;
  // 1 while the confirming click of the revert or the update is awaited.
  int revertStage = 0;
  int updateStage = 0;
  // The accepted file; empty when none is chosen or it was refused.
  juce::String selectedPath;
  juce::DropShadower dropShadower;
  bool lastActionWasRevert = false;

 private:
  void launchFileChooser();
  // The whole milliseconds since the worker saw the firmware change are
  // at most its reset wait.
  bool inResetWait() const;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DFUWindow)
};
