/*
 * Builds and lays out the content of the main window: header, menu bar, device list, microphone
 * controls and the panels that start hidden. The object is also a thread, whose body is handed to
 * the worker, while a timer serves the user interface. Both sides use davedControl, so shutting
 * down follows a fixed path: requestWorkerExit() asks the worker to stop, and the caller waits for
 * it up to workerStopLimitMs before touching what it uses. Mouse handling here moves the
 * borderless top strip's parent window.
 */
#include "MainComponent.h"

#include "EditorMouseListener.h"
#include "EmbeddedPicture.h"

#include <unistd.h>

#include <cstdio>

namespace {

// Image buttons all take their pictures the same way: no preserved
// proportions, full opacity, a fully transparent overlay colour.
void setButtonImages(juce::ImageButton &button, const juce::Image &normal, const juce::Image &over,
                     const juce::Image &down) {
  const juce::Colour none(0x00ff0000);
  // The three leading flags size the button to the normal picture now, rescale the pictures when
  // the button is resized later, and let them stretch out of proportion to fill it.
  button.setImages(true, true, false, normal, 1.0f, none, over, 1.0f, none, down, 1.0f, none);
}

void styleLabel(juce::Label &label, const juce::String &text, juce::Justification justification, float height,
                juce::Colour colour, float kerning = 0.0f) {
  label.setText(text, juce::dontSendNotification);
  label.setJustificationType(justification);
  label.setFont(juce::Font(height).withExtraKerningFactor(kerning));
  label.setColour(juce::Label::textColourId, colour);
}

}  // namespace

MainComponent::MainComponent() : juce::Thread("KestovAudio_Orvela") {
  setLookAndFeel(&lookAndFeel);

  // The chrome and the header.
  backgroundImage = EMBEDDED_PICTURE(res32_background_png);
  closeImage = EMBEDDED_PICTURE(res33_close_png);
  closeOverImage = EMBEDDED_PICTURE(res34_close_over_png);
  minimiseImage = EMBEDDED_PICTURE(res78_minimise_png);
  minimiseOverImage = EMBEDDED_PICTURE(res79_minimise_over_png);
  identifyImage = EMBEDDED_PICTURE(res37_identify_png);
  identifyDownImage = EMBEDDED_PICTURE(res38_identify_on_png);
  infoImage = EMBEDDED_PICTURE(res39_info_png);
  infoDownImage = EMBEDDED_PICTURE(res40_info_on_png);
  settingsImage = EMBEDDED_PICTURE(res83_settings_png);
  settingsDownImage = EMBEDDED_PICTURE(res84_settings_on_png);
  networkOkImage = EMBEDDED_PICTURE(res85_network_good_png);
  networkFailImage = EMBEDDED_PICTURE(res86_network_bad_png);
  for (auto *button : {&closeButton, &minimiseButton}) {
    addAndMakeVisible(*button);
    button->addListener(this);
  }
  setButtonImages(closeButton, closeImage, closeOverImage, closeOverImage);
  setButtonImages(minimiseButton, minimiseImage, minimiseOverImage, minimiseOverImage);
  addAndMakeVisible(identifyButton);
  setButtonImages(identifyButton, identifyImage, identifyImage, identifyDownImage);
  identifyButton.addListener(this);
  addAndMakeVisible(infoButton);
  setButtonImages(infoButton, infoImage, infoImage, infoDownImage);
  infoButton.addListener(this);
  addAndMakeVisible(networkStatusIcon);
  networkStatusIcon.setImage(networkFailImage);
  const auto left = juce::Justification::centredLeft;
  addAndMakeVisible(networkStatusLabel);
  styleLabel(networkStatusLabel, "Network\nStatus", juce::Justification::centred, 12.0f,
             lookAndFeel.lightestGrey);
  addAndMakeVisible(sampleRateLabel);
  styleLabel(sampleRateLabel, {}, left, 12.0f, lookAndFeel.lightestGrey);
  updateSampleRateLabel();
  addAndMakeVisible(bitDepthLabel);
  styleLabel(bitDepthLabel, {}, left, 12.0f, lookAndFeel.lightestGrey);
  updateBitDepthLabel();
  addAndMakeVisible(devicesLabel);
  styleLabel(devicesLabel, "DEVICES", left, 17.0f, lookAndFeel.lightestGrey, lookAndFeel.titleKerning);
  addAndMakeVisible(deviceNameLabel);
  styleLabel(deviceNameLabel, currentDeviceName, left, 17.0f, lookAndFeel.lightestGrey,
             lookAndFeel.titleKerning);
  addAndMakeVisible(settingsButton);
  setButtonImages(settingsButton, settingsImage, settingsImage, settingsDownImage);
  settingsButton.addListener(this);
  for (auto *button : {&closeButton, &minimiseButton, &identifyButton, &infoButton, &settingsButton}) {
    if (const auto image = button->getNormalImage(); image.isValid())
      button->setSize(image.getWidth(), image.getHeight());
  }

  // The menu bar and the commands.
  menuBar = std::make_unique<juce::MenuBarComponent>(this);
  addAndMakeVisible(*menuBar);
  menuBar->setColour(juce::TextButton::textColourOffId, lookAndFeel.lightGrey);
  menuBar->setColour(juce::TextButton::textColourOnId, lookAndFeel.lightestGrey);
  setApplicationCommandManagerToWatch(&commandManager);
  // Registering calls getAllCommands() and getCommandInfo() on this object; the default keys given
  // there end up in the key mappings, which the next line hooks up to this component's key
  // presses.
  commandManager.registerAllCommandsForTarget(this);
  addKeyListener(commandManager.getKeyMappings());
  // The keys reach the mappings only from this component or one inside it:
  // it takes the keyboard focus itself whenever nothing inside it holds it
  // (the window passes the focus on to it, and a field that hides hands it
  // back here).
  setWantsKeyboardFocus(true);

  // The microphone controls, then the device list, then the rest of them.
  buildMicControls();

  addAndMakeVisible(deviceListViewport);
  deviceListViewport.setBounds(0, 104, 173, 416);
  // The false keeps ownership here: the viewport must not delete deviceList.
  deviceListViewport.setViewedComponent(&deviceList, false);
  deviceListViewport.getVerticalScrollBar().setColour(juce::ScrollBar::thumbColourId, lookAndFeel.midGrey);
  // The list is 162 wide in a viewport of 173, which leaves 11 pixels for the vertical scroll bar.
  deviceList.setBounds(0, 104, 162, 416);
  deviceList.refreshButtonList();

  buildSurroundAndHeadControls();
  attachSliderCallbacks();
  buildCalibrationControls();

  addAndMakeVisible(networkStatusButton);
  // The button is transparent and resized() gives it the same bounds as the status icon, so a
  // click on the icon reaches the button.
  networkStatusButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
  networkStatusButton.setColour(juce::TextButton::buttonOnColourId, juce::Colours::transparentBlack);
  networkStatusButton.addListener(this);
  addAndMakeVisible(networkWarningLabel);
  styleLabel(networkWarningLabel, "Invalid network settings!", left, 12.0f, lookAndFeel.red);

  addAndMakeVisible(preampBackground);
  const auto preampImage = EMBEDDED_PICTURE(res23_preamp_panel_png);
  preampBackground.setImage(preampImage);
  preampBackground.setBounds(176, 105, preampImage.getWidth(), preampImage.getHeight());
  addAndMakeVisible(channelStrip);
  // The strip takes its height from the background picture, so preampBackground needs its bounds
  // first.
  channelStrip.setBounds(181, 105, 704, preampBackground.getHeight());

  // addChildComponent() leaves the panels hidden until something shows them. They are added after
  // the ordinary controls because later children are drawn on top of earlier ones.
  for (juce::Component *panel : std::initializer_list<juce::Component *>{
           &infoWindow, &logWindow, &overlay, &dfuWindow, &aboutWindow, &settingsWindow, &interfaceWindow})
    addChildComponent(*panel);
  // The settings panel's values travel with its two requests.
  settingsWindow.raiseRequest = [this](Flag &flag) {
    request(flag, [this](ControlInputs &in) { settingsWindow.writeInputs(in); });
  };
  addChildComponent(calibrationCodeEditor);
  setUpCalibrationCodeEditor();
  for (auto *editor : {&calibrationCodeEditor, &registerEditor, &valueEditor})
    withdrawGlobalMouseListener(*editor);

  updateMicControlsComponents(1, 0);
  setCurrentDevice({});

  // setSize() calls resized() at once, so the controls must exist by now. The timer starts last,
  // so that its ticks find a fully built component.
  setSize(890, 520);
  startTimer(guiTimerIntervalMs);
}

MainComponent::~MainComponent() {
  // An open menu draws with this component's look and feel.
  juce::PopupMenu::dismissAllActiveMenus();
  // The menu bar model unregisters itself from the command manager it
  // watches, so it has to let go while the manager still exists.
  setApplicationCommandManagerToWatch(nullptr);
  removeKeyListener(commandManager.getKeyMappings());
  menuBar.reset();
  stopTimer();

  requestWorkerExit();
  // The worker uses members of this object, which are destroyed once the destructor returns, so
  // the destructor must not go on while the thread still runs.
  if (!waitForThreadToExit(workerStopLimitMs)) {
    // Killing the worker could leave DavedControl's lock held or its state
    // half changed; ending the process is the only safe way out.
    std::fputs("OrvelaControl: the Daved worker did not stop within 5000 ms; exiting\n", stderr);
    // _exit() does not flush stdio buffers, so the message is pushed out by hand.
    std::fflush(stderr);
    ::_exit(1);
  }
  // The component must let go of lookAndFeel before that member is destroyed.
  setLookAndFeel(nullptr);
}

void MainComponent::requestWorkerExit() {
  // Both stop marks are set before wake(), so that a worker roused by it already finds them. This
  // only asks: callers that need the thread gone must wait for it themselves.
  davedControl.abortRequested = true;
  signalThreadShouldExit();
  wake();
}

// Disconnects only after the worker has ended, because until then the worker may be using
// davedControl. If it does not stop within the limit, the connection is left as it is; unlike the
// destructor, this method does not end the process.
void MainComponent::endConnectionWithoutWindow() {
  stopTimer();
  requestWorkerExit();
  if (waitForThreadToExit(workerStopLimitMs))
    davedControl.disconnect();
}

void MainComponent::run() {
  worker.run();
}

void MainComponent::paint(juce::Graphics &g) {
  g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
  if (backgroundImage.isValid())
    g.drawImage(backgroundImage, getLocalBounds().toFloat());
}

void MainComponent::resized() {
  // The layout is in fixed pixels for the 890 by 520 window set in the constructor; for example,
  // the close button ends at 840 + 50 = 890. In this method only the overlay and the code field
  // follow the actual size.
  const auto w = getWidth(), h = getHeight();
  overlay.setBounds(0, 0, w, h);
  minimiseButton.setBounds(790, 0, 50, 30);
  closeButton.setBounds(840, 0, 50, 30);
  if (menuBar != nullptr)
    menuBar->setBounds(175, 0, 250, 30);
  devicesLabel.setBounds(24, 45, 100, 60);
  deviceNameLabel.setBounds(208, 45, 240, 60);
  settingsButton.setBounds(394, 49, 52, 52);
  identifyButton.setBounds(473, 45, 60, 60);
  infoButton.setBounds(533, 45, 60, 60);
  networkStatusIcon.setBounds(654, 49, 35, 20);
  networkStatusButton.setBounds(654, 49, 35, 20);
  networkStatusLabel.setBounds(634, 69, 75, 30);
  networkWarningLabel.setBounds(747, 48, 150, 20);
  sampleRateLabel.setBounds(747, 65, 100, 20);
  bitDepthLabel.setBounds(747, 82, 100, 20);
  infoWindow.setBounds(390, 96, 290, 344);
  logWindow.setBounds(280, 60, 450, 420);
  dfuWindow.setBounds(310, 60, 450, 120);
  aboutWindow.setBounds(330, 180, 350, 180);
  settingsWindow.setBounds(330, 180, 350, 180);
  interfaceWindow.setBounds(330, 60, 410, 120);
  calibrationCodeEditor.setBounds(w / 2 - 100, h / 2 - 15, 200, 30);
  layOutMicControls();
  layOutCalibrationControls();
}

void MainComponent::mouseDown(const juce::MouseEvent &event) {
  // A drag moves the window only if it began in the top strip. The rounded position decides: 44.4
  // counts as 44 and is inside, 44.6 becomes 45 and is not. mouseDrag() reads this stored answer,
  // so a drag goes on when the pointer leaves the strip.
  windowDragActive = juce::roundToInt(event.position.y) <= 44;
  if (windowDragActive && getParentComponent() != nullptr)
    windowDragger.startDraggingComponent(getParentComponent(),
                                         event.getEventRelativeTo(getParentComponent()));
}

void MainComponent::mouseDrag(const juce::MouseEvent &event) {
  if (windowDragActive && getParentComponent() != nullptr)
    windowDragger.dragComponent(getParentComponent(), event.getEventRelativeTo(getParentComponent()),
                                nullptr);
}

void MainComponent::minimisationStateChanged(bool isNowMinimised) {
  // The state goes to the native window, which is reached through the peer of the top-level
  // component; there is no peer while that component is not on the desktop. The false passed to
  // toFront() means the keyboard focus is not requested.
  if (auto *window = getTopLevelComponent(); window != nullptr) {
    if (auto *peer = window->getPeer(); peer != nullptr)
      peer->setMinimised(isNowMinimised);
  }
  toFront(false);
}
