/*
 * Takes the selected device through a firmware update or a factory revert, each confirmed by a
 * second click. Clicks and the file check move updateStage and revertStage and hand the request to
 * the owner; timerCallback turns those stages, and the atomics that report the work's progress,
 * into texts, visible labels and enabled buttons. An update passes from the dialog through
 * checkChosenFile to the confirming click, which checks the file again. The timer stops itself
 * once nothing needs it, and keepTicking starts it again.
 */
#include "DFUWindow.h"

#include "ControlClock.h"
#include "FirmwareImage.h"
#include "MainComponent.h"
#include "PanelStyle.h"

#include <chrono>
#include <initializer_list>

namespace {

KestovAudioDevice selectedRecord(MainComponent &owner) {
  return owner.davedControl.getDevice(owner.currentDeviceName.toStdString());
}

FirmwareNameVerdict verdictFor(const juce::File &file, const KestovAudioDevice &record) {
  return firmwareNameVerdict(file.getFileNameWithoutExtension(), record.kind, record.firmwareMajor,
                             record.firmwareMinor, record.macAddress);
}

}  // namespace

DFUWindow::DFUWindow(MainComponent &ownerComponent)
    : owner(ownerComponent), dropShadower(panel_style::shadow()) {
  openFileDialog = [this] { launchFileChooser(); };
  for (auto *button : {&updateButton, &revertButton, &closeButton}) {
    button->setColour(juce::TextButton::buttonColourId, lookAndFeel.darkestGrey);
    addAndMakeVisible(*button);
    button->addListener(this);
  }
  for (auto *label : {&titleLabel, &statusLabel, &revertingLabel, &revertConfirmLabel, &updateConfirmLabel,
                      &invalidFileLabel}) {
    label->setJustificationType(juce::Justification::centred);
    // addChildComponent adds a label without showing it, so all but the title stay hidden until a
    // tick or a file check shows them.
    addChildComponent(*label);
  }
  for (auto *label : {&titleLabel, &statusLabel, &revertingLabel})
    label->setColour(juce::Label::textColourId, lookAndFeel.darkestGrey);
  titleLabel.setVisible(true);
  dropShadower.setOwner(this);
  startTimer(timerIntervalMs);
}

DFUWindow::~DFUWindow() {
  stopTimer();
  for (auto *button : {&updateButton, &revertButton, &closeButton})
    button->removeListener(this);
  owner.overlay.setVisible(false);
  // The dialog's callback captures this, so the chooser goes while the members it would touch
  // still exist.
  fileChooser.reset();
}

void DFUWindow::paint(juce::Graphics &g) {
  g.fillAll(lookAndFeel.lightestGrey);
}

void DFUWindow::resized() {
  auto inner = getLocalBounds().reduced(5);
  titleLabel.setBounds(inner.removeFromTop(30));
  auto strip = inner.removeFromBottom(30);
  strip.removeFromTop(5);
  const int gap = 10;
  // Integer division may leave a pixel or two unused at the right: a strip of 390 gives 123 a
  // button, 389 with the gaps.
  const int width = (strip.getWidth() - 2 * gap) / 3;
  for (auto *button : {&updateButton, &revertButton, &closeButton}) {
    button->setBounds(strip.removeFromLeft(width));
    strip.removeFromLeft(gap);
  }
  for (auto *label :
       {&statusLabel, &revertingLabel, &revertConfirmLabel, &updateConfirmLabel, &invalidFileLabel})
    label->setBounds(inner);
}

bool DFUWindow::inResetWait() const {
  const auto start = owner.firmwareResetWaitStart.load();
  // The clock's zero is the member's value before any change was seen.
  if (start == ControlSeam::TimePoint{})
    return false;
  // Cut to whole milliseconds, and the end counts: with a wait of 1000, 1000.9 ms still reads as
  // waiting.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(controlClockNow() - start);
  return static_cast<double>(elapsed.count()) <= owner.firmwareResetWaitMs;
}

// One of these conditions is enough. A revert counts from its acknowledgement on:
// factoryRevertPending alone does not make the window busy.
bool DFUWindow::busy() const {
  const DavedControl &control = owner.davedControl;
  return owner.firmwareUpdatePending.load() || control.awaitingFirmwareChange.load() ||
         control.revertAcknowledged.load() || inResetWait();
}

void DFUWindow::timerCallback() {
  const unsigned version = owner.getCurrentDeviceFirmware();
  // The low byte goes before the dot and the bits above it after: 0x0203 reads as v3.2.
  titleLabel.setText("Mic to update/revert: " + owner.currentDeviceName + " v" +
                         juce::String(version & 0xffu) + "." + juce::String(version >> 8),
                     juce::dontSendNotification);
  if (revertStage == 1) {
    revertButton.setButtonText("Click To Revert");
    revertConfirmLabel.setVisible(true);
    statusLabel.setVisible(false);
    closeButton.setButtonText("Cancel Revert");
  } else {
    revertButton.setButtonText("Revert To Factory");
    revertConfirmLabel.setVisible(false);
  }
  if (updateStage == 1) {
    updateButton.setButtonText("Click To Update");
    updateConfirmLabel.setVisible(true);
    statusLabel.setVisible(false);
    closeButton.setButtonText("Cancel Update");
  } else {
    updateButton.setButtonText("Device Firmware Update");
    updateConfirmLabel.setVisible(false);
  }
  // The text goes back only when neither action waits; resetting it in an else branch above could
  // wipe out the other action's Cancel text.
  if (revertStage == 0 && updateStage == 0)
    closeButton.setButtonText("Close");

  const DavedControl &control = owner.davedControl;
  const bool isBusy = busy();
  const bool hasDevice = selectedRecord(owner).kind != KestovAudioDeviceType::None;
  // A button is shut while the other action awaits its confirming click. Its own stage does not
  // shut it, since the second click comes through the same button.
  updateButton.setEnabled(!isBusy && hasDevice && revertStage == 0);
  revertButton.setEnabled(!isBusy && hasDevice && updateStage == 0);
  closeButton.setEnabled(!isBusy);
  owner.overlay.setVisible(isBusy);

  const bool uploadRequested = owner.firmwareUpdatePending.load();
  const bool reverting = control.revertAcknowledged.load();
  // Set after the stage branches, which may have hidden the label, so running work has the last
  // word.
  statusLabel.setVisible(uploadRequested || (isBusy && !reverting));
  if (uploadRequested && control.dfuStartAcknowledged.load() == 0) {
    statusLabel.setText("Starting firmware update for " + targetName, juce::dontSendNotification);
  } else if (uploadRequested) {
    // dfuProgress is a fraction: 0.256 shows as 25.6 %.
    statusLabel.setText("Updating " + targetName +
                            " progress = " + juce::String(control.dfuProgress.load() * 100.0, 1) + " % ",
                        juce::dontSendNotification);
  } else if (isBusy && !lastActionWasRevert) {
    statusLabel.setText("Firmware uploaded. Processing...", juce::dontSendNotification);
  } else if (inResetWait()) {
    // Reached after a revert; the reset wait that follows an update still shows the processing
    // text above.
    statusLabel.setText("Resetting device. Please wait.", juce::dontSendNotification);
  }
  revertingLabel.setVisible(reverting);
  // Asked last, because needsTicks reads the overlay's visibility set above: the tick that finds
  // the work over hides the overlay before the timer stops.
  if (!needsTicks())
    stopTimer();
}

// A revert raised but not yet acknowledged is not busy, so it is asked for by itself; otherwise a
// hidden window could stop ticking before the acknowledgement and miss it.
bool DFUWindow::needsTicks() const {
  return isVisible() || owner.overlay.isVisible() || busy() || owner.factoryRevertPending.load();
}

void DFUWindow::keepTicking() {
  if (!isTimerRunning() && needsTicks())
    startTimer(timerIntervalMs);
}

// Shown, the window is brought up to date at once rather than at the next
// tick, so it never shows the texts it had when it was last hidden.
void DFUWindow::visibilityChanged() {
  if (isVisible()) {
    timerCallback();
    keepTicking();
  }
}

void DFUWindow::buttonClicked(juce::Button *button) {
  if (button == &closeButton) {
    // Decided before the stages are cleared: with a confirmation pending this button cancels it
    // and the window stays open.
    if (revertStage == 0 && updateStage == 0)
      setVisible(false);
    owner.overlay.setVisible(false);
    revertStage = 0;
    updateStage = 0;
    selectedPath.clear();
    invalidFileLabel.setVisible(false);
    return;
  }
  const KestovAudioDevice record = selectedRecord(owner);
  if (record.kind == KestovAudioDeviceType::None)
    return;
  if (button == &updateButton) {
    if (updateStage == 0) {
      // The stage stays at 0 here; checkChosenFile raises it when the file passes, so a cancelled
      // dialog leaves nothing to confirm.
      openFileDialog();
      return;
    }
    // The file was checked when it was chosen; what may have changed since
    // is checked again: it must still be there with a size that fits, and
    // its name must fit the device now selected.
    const juce::File file = selectedPath.isNotEmpty() ? juce::File(selectedPath) : juce::File();
    if (selectedPath.isNotEmpty() && file.existsAsFile() && firmwareImageSizeFits(selectedPath)) {
      const FirmwareNameVerdict verdict = verdictFor(file, record);
      if (verdict == FirmwareNameVerdict::Accepted) {
        lastActionWasRevert = false;
        // Kept apart from the selection, so that the progress texts go on naming this device if
        // another is selected meanwhile.
        targetName = owner.currentDeviceName;
        owner.tryFirmwareUpdate(MainComponent::getSelectedDeviceName(targetName), file);
      } else {
        invalidFileLabel.setText(firmwareNameVerdictText(verdict), juce::dontSendNotification);
        invalidFileLabel.setVisible(true);
      }
    }
    // Done after a refusal as well as after a start, so another try begins with choosing a file.
    selectedPath.clear();
    updateStage = 0;
  } else if (button == &revertButton) {
    invalidFileLabel.setVisible(false);
    if (revertStage == 0) {
      revertStage = 1;
      return;
    }
    lastActionWasRevert = true;
    const std::string target = MainComponent::getSelectedDeviceName(owner.currentDeviceName);
    // The lambda refers to the local target, so raise must run it before this function returns.
    owner.raise(owner.factoryRevertPending, [&](ControlInputs &in) { in.firmwareTarget = target; });
    revertStage = 0;
  }
}

void DFUWindow::launchFileChooser() {
  // JUCE's own dialog, the same on every machine.
  fileChooser = std::make_unique<juce::FileChooser>(
      "Select the firmware binary file", juce::File::getSpecialLocation(juce::File::userHomeDirectory),
      "*.bin", false);
  // Returns at once; the chooser is a member so that it outlives this call. A cancelled dialog
  // ends in checkChosenFile with an empty file.
  fileChooser->launchAsync(
      juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
      [this](const juce::FileChooser &chooser) { checkChosenFile(chooser.getResult()); });
}

void DFUWindow::checkChosenFile(const juce::File &file) {
  selectedPath = file.getFullPathName();
  const FirmwareNameVerdict verdict = verdictFor(file, selectedRecord(owner));
  if (selectedPath.isEmpty() || !file.existsAsFile()) {
    selectedPath.clear();
    invalidFileLabel.setText("Please select a file.", juce::dontSendNotification);
    invalidFileLabel.setVisible(true);
    return;
  }
  if (verdict == FirmwareNameVerdict::Accepted && firmwareImageSizeFits(selectedPath)) {
    invalidFileLabel.setVisible(false);
    updateStage = 1;
    return;
  }
  // An accepted name on a file that is too large, or whose size cannot be
  // known, keeps the label's last text.
  selectedPath.clear();
  invalidFileLabel.setVisible(true);
  if (verdict != FirmwareNameVerdict::Accepted)
    invalidFileLabel.setText(firmwareNameVerdictText(verdict), juce::dontSendNotification);
}
