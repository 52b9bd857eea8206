// MainComponent: the whole content of the application's one window.
//
// A fixed 890 x 520 component that draws its own title strip (the window has
// no native title bar), the header with the selected device and the network
// state, the device list, the work area and the pop-up panels. It owns the
// Daved connection (DavedControl), the worker thread that drives it, the
// hand-off to that worker (its ControlSeam base, whose request flags are its
// members), the commands and the menu bar.
#pragma once
#include "AboutWindow.h"
#include "CaretOnFocus.h"
#include "ChannelStrip.h"
#include "ControlSeam.h"
#include "ControlWorker.h"
#include "DavedControl.h"
#include "DFUWindow.h"
#include "DeviceListButtonsComponent.h"
#include "InfoWindow.h"
#include "InterfaceWindow.h"
#include "LogWindow.h"
#include "Meter.h"
#include "OrvelaLayout.h"
#include "OrvelaLookAndFeel.h"
#include "SettingsWindow.h"
#include "TemperatureLogger.h"
#include <juce_gui_basics/juce_gui_basics.h>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class MainComponent : public juce::Component,
                      public ControlSeam,
                      private juce::Button::Listener,
                      public juce::ApplicationCommandTarget,
                      public juce::MenuBarModel,
                      private juce::Slider::Listener,
                      public juce::Thread,
                      public juce::Timer,
                      private juce::ComboBox::Listener,
                      private juce::TextEditor::Listener {
 public:
  // Command ids; the commands' texts and keys are in MainComponentCommands.cpp.
  enum CommandIds {
    refreshDevicesCommand = 1,
    saveSettingsCommand,
    resetSettingsCommand,
    updateFirmwareCommand,
    interfacesCommand,
    logCommand,
    quitCommand,
    davedControllerCommand,
    aboutCommand,
    manualCommand,
    showCalibrationCommand,
  };
  // Where the user manual opens.
  static constexpr const char *manualAddress = "https://www.kestov-audio.example/manuals/orvela-control.pdf";
  // How long teardown waits for the worker before it gives up on the process.
  static constexpr int workerStopLimitMs = 5000;

  MainComponent();
  ~MainComponent() override;

  void mouseDown(const juce::MouseEvent &event) override;
  void mouseDrag(const juce::MouseEvent &event) override;
  void minimisationStateChanged(bool isNowMinimised) override;
  void paint(juce::Graphics &g) override;
  void resized() override;

  // Menus and commands.
  void menuItemSelected(int itemId, int menuIndex) override;
  juce::PopupMenu getMenuForIndex(int index, const juce::String &name) override;
  juce::StringArray getMenuBarNames() override;
  juce::ApplicationCommandTarget *getNextCommandTarget() override;
  void getAllCommands(juce::Array<juce::CommandID> &commands) override;
  void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo &info) override;
  bool perform(const InvocationInfo &info) override;

  // The worker thread: the Daved connection's passes (ControlWorker) until
  // it is asked to exit.
  void run() override;
  void timerCallback() override;

  // Shows, hides and places the work area's controls for a DSP mode and a
  // device kind, with the selected device's record.
  void updateMicControlsComponents(int mode, int kind);
  // Selects a device by its Daved name ("N/A" and an empty work area when it
  // is not in the map) and hands the metering subscription to the worker.
  // The settings and information panels follow with their own classes.
  void setCurrentDevice(const std::string &name);
  // Fills the information panel for a device name ("n/a" everywhere when
  // the name is not listed; nothing changes for the empty name).
  void setInfoWindowDetails(juce::String name);
  // The selected device's firmware version: major in the low byte, minor in
  // the high byte (0.0 when the name is not listed).
  std::uint16_t getCurrentDeviceFirmware();
  // A copy of a device name as the worker's inputs hold it.
  static std::string getSelectedDeviceName(const juce::String &text) { return text.toStdString(); }
  // The pictures and dots of the pad and orientation states.
  void updatePadButtonImage(int padState);
  void updateMicButtonImage(int orientation);
  // Turns the three head pictures (degrees, clockwise on screen).
  void updateHeadImageRotation(float rotation, float tilt, float roll);
  // The polar display for a pattern (0..100) and an included angle.
  void updateDirectivityDisplay(float pattern, float angle);
  // "Sample Rate: 48 kHz", "Bit Depth: 24 bits" of the selected device.
  void updateSampleRateLabel();
  void updateBitDepthLabel();
  // Requests calibration mode, or the way back from it, by the mode the
  // selected device reports.
  void updateCalibrationMode();
  // "Start Polling Device" or "Stop Polling Device" for the selected device.
  void updateTempPollingButton();
  // A register panel field's byte ("1F" -> 0x1F; "0x1F" and "" -> 0).
  static int registerByte(const juce::String &text);
  // The firmware test of the multi-capsule microphone's newer features.
  static bool isFullySupported(const KestovAudioDevice &record);

  // The GUI timer's mirror of the selected device into the controls, and
  // the temperature alerts of every device.
  void mirrorSelectedDevice(const KestovAudioDevice &snapshot);
  void raiseTemperatureAlerts();
  // Has the next tick copy the selected record and set every control from
  // it, whatever was shown before (another device was selected).
  void invalidateMirrorBaseline();
  // Where the temperature alerts go (tests catch them; empty: a message box)
  // and the clocks of the alert texts and of the refresh back-off.
  std::function<void(const juce::String &title, const juce::String &text)> alertSink;
  std::function<juce::Time()> alertClock = [] { return juce::Time::getCurrentTime(); };
  std::function<double()> guiClockMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
  static constexpr double refreshReraiseFirstDelayMs = 5000.0;
  static constexpr double refreshReraiseMaxDelayMs = 60000.0;
  double refreshReraiseDelayMs = 0.0;
  double nextRefreshReraiseMs = 0.0;
  // Ticks that copied and mirrored the selected device, and controls they
  // changed. A tick copies only when a record was written (the map's change
  // count) or the selection moved since its last copy, or the baseline was
  // invalidated.
  std::uint64_t mirrorChecks = 0, mirrorUpdates = 0;
  std::uint64_t mirroredDeviceChanges = 0;
  juce::String mirroredDeviceName;
  bool mirrorBaselineValid = false;
  bool mirrorEveryField = false;
  // The map's change count at the tick's last walks of every record: the
  // device list's check (with what it found) and the temperature alerts.
  std::uint64_t walkedDeviceChanges = 0, alertedDeviceChanges = 0;
  bool deviceWalkValid = false, alertWalkValid = false;
  std::size_t walkedDeviceCount = 0;
  bool walkedUndescribed = false;

  // Asks the worker to stop: raises abortRequested, signals the thread and
  // wakes it. Used by "Quit" and by the destructor.
  void requestWorkerExit();
  // The Daved connection ended as at a quit (the worker stopped, the stack
  // released) without touching any window: the display is gone.
  void endConnectionWithoutWindow();

  DavedControl davedControl;
  Orvela_LookAndFeel lookAndFeel;
  juce::Image backgroundImage, closeImage, closeOverImage, minimiseImage, minimiseOverImage;
  juce::ImageButton closeButton, minimiseButton;
  juce::Image identifyImage, identifyDownImage, infoImage, infoDownImage, settingsImage, settingsDownImage;
  juce::ImageButton identifyButton, infoButton, settingsButton;
  int guiTimerIntervalMs = 10;
  int identifyBlinkDurationMs = 5000;
  int identifyBlinkHalfPeriodMs = 250;
  InfoWindow infoWindow;
  SettingsWindow settingsWindow{ledSettingsPending, brightnessPending};
  juce::Image networkOkImage, networkFailImage;
  juce::ImageComponent networkStatusIcon;
  juce::Label networkStatusLabel, sampleRateLabel, bitDepthLabel, devicesLabel;
  juce::String currentDeviceName{"N/A"};
  juce::Label deviceNameLabel;
  juce::ComponentDragger windowDragger;
  bool windowDragActive = false;
  juce::TextEditor calibrationCodeEditor;
  std::unique_ptr<juce::MenuBarComponent> menuBar;
  juce::ApplicationCommandManager commandManager;

  // The microphone controls (MainComponentMicControls.cpp); which of them
  // show, and where the movable ones go, is updateMicControlsComponents'.
  juce::Image lockImage, lockDownImage;
  juce::ImageButton lockButton;
  bool controlsLocked = false;
  juce::Image dividerImage;
  juce::ImageComponent dividerLine;
  // Normal and down pictures of the unprocessed, ambisonics, surround and
  // pattern buttons, in that order.
  std::array<juce::Image, 8> modeButtonImages;
  std::array<juce::Image, 2> dravelModeImages;
  juce::ImageButton unprocessedModeButton, ambisonicsModeButton, surroundModeButton, patternModeButton;
  juce::ImageComponent dravelModeSelector;
  juce::TextButton dravelUnprocessedButton, dravelPatternButton;
  std::array<juce::Image, 4> channelOrderImages;
  juce::ImageComponent channelOrderLegend;
  std::array<juce::Image, 4> surroundLayoutImages;
  juce::ImageComponent surroundLayoutDiagram;
  juce::Image surroundArrowImage;
  juce::ImageComponent surroundArrow;
  juce::ComboBox surroundLayoutCombo;
  juce::ComboBox ambisonicFormatCombo;
  juce::Image ambisonicFormatBackImage;
  juce::ImageComponent ambisonicFormatBack;
  std::array<juce::Image, 2> formatOrderImages;
  juce::ImageComponent formatOrderLegend;
  juce::Image formatArrowImage;
  juce::ImageComponent formatArrow;
  std::array<juce::Image, 3> micGainPanelImages;
  juce::ImageComponent micGainPanel;
  juce::Image muteOffImage, muteOnImage;
  juce::ImageButton muteButton;
  std::array<juce::Image, 3> padImages;
  juce::ImageButton padButton;
  std::array<CircleButton, 3> padLevelButtons;
  std::array<juce::Image, 6> meterPanelImages;
  juce::ImageComponent meterPanel;
  std::array<juce::Image, 2> processedPanelImages;
  juce::ImageComponent processedPanel;
  std::array<juce::Image, 4> micOrientationImages;
  juce::ImageButton micOrientationButton;
  std::array<CircleButton, 4> micOrientationButtons;
  juce::Slider dravelGainSlider, dravelGainBox;
  juce::ImageComponent headOrientationPanel;
  juce::Slider rotationBox, rotationKnob, tiltBox, tiltKnob, rollBox, rollKnob;
  juce::Image tiltImage, rotationImage, rollImage;
  juce::ImageComponent tiltIcon, rotationIcon, rollIcon;
  juce::Slider modeLevelSlider, modeLevelBox;
  juce::Slider outputLevelSlider, outputLevelBox;
  std::array<Meter, 8> meters;
  std::array<PeakLight, 8> peakLights;
  DirectivityPatternDrawer directivityDrawer;
  std::vector<float> cosineTableA, cosineTableB;
  juce::Slider patternSlider, patternBox, angleSlider, angleBox;
  // The pad state last chosen; the pad request carries no value to the
  // device, so it stays here.
  int requestedPadButton = 0;

  juce::ImageComponent preampBackground;
  ChannelStrip channelStrip{*this};
  DeviceListButtonsComponent deviceList{*this};
  juce::Viewport deviceListViewport;
  LogWindow logWindow{&davedControl.logLines, &davedControl.lock};
  AboutWindow aboutWindow;
  // The overlay is declared before the firmware window, which hides it when
  // it goes; children still stack in the order they are added.
  TransparentOverlay overlay;
  DFUWindow dfuWindow{*this};
  bool calibrationMode = false;
  // The calibration and service controls (MainComponentCalibration.cpp).
  std::array<juce::Slider, 8> micTrimSliders;
  std::array<juce::Label, 8> micTrimLabels;
  std::array<juce::Label, 8> micTrimLevelLabels;
  juce::TextButton calibrationSaveButton;
  juce::Label temperatureStatusLabel, digitalTempLabel, analogTempLabel, auxTempLabel;
  juce::TextButton requestTempButton;
  juce::TextEditor registerEditor, valueEditor;
  juce::TextButton registerSendButton;
  juce::Label registerLabel, valueLabel;
  CaretOnFocus editorCarets{&calibrationCodeEditor, &registerEditor, &valueEditor};
  int selectedMicTrim = 0;
  int dspModeBeforeCalibration = 1;
  // The calibration access code: the user's setting "calibrationAccessCode"
  // in $XDG_CONFIG_HOME/OrvelaControl/OrvelaControl.settings, read at start;
  // this default when the file or the key is absent. Never logged or shown.
  static constexpr const char *defaultCalibrationAccessCode = "QuillTarnex";
  static juce::String readCalibrationAccessCode();
  juce::String calibrationAccessCode = readCalibrationAccessCode();
  KestovAudioDevice currentDevice;
  InterfaceWindow interfaceWindow{this};
  juce::TextButton networkStatusButton;
  juce::Label networkWarningLabel;
  bool networkSettingsValid = true;
  // The network hid the work area (GUI timer); it comes back with the device.
  bool workAreaHiddenByNetwork = false;
  // The worker's pass (run forwards to it) and the temperature poll list;
  // the logger is the last member, so it goes first.
  ControlWorker worker{davedControl, *this, temperatureLogger, [this] { return threadShouldExit(); }};
  TemperatureLogger temperatureLogger{*this};

  // Where command 8 looks for bin/daved-controller; tests point it elsewhere.
  juce::File applicationsDirectory = juce::File::getSpecialLocation(juce::File::globalApplicationsDirectory);
  // Start-up seam: false keeps the GUI timer from starting the worker.
  bool startsWorker = true;

 private:
  void buttonClicked(juce::Button *button) override;
  void sliderValueChanged(juce::Slider *slider) override;
  void comboBoxChanged(juce::ComboBox *box) override;
  // Copies the selected device's name and what `write` sets into the seam's
  // inputs, then raises `flag`.
  template <typename Writer>
  void request(Flag &flag, Writer &&write) {
    raise(flag, [&](ControlInputs &in) {
      in.currentDeviceName = currentDeviceName;
      write(in);
    });
  }
  void request(Flag &flag);
  void selectDspMode(int mode);
  void selectPad(int state);
  void selectOrientation(int orientation);
  void attachSliderCallbacks();
  void updateHeadPictures();
  void buildCalibrationControls();
  void setUpCalibrationCodeEditor();
  void layOutCalibrationControls();
  void hideCalibrationCodeEditor();
  void textEditorReturnKeyPressed(juce::TextEditor &editor) override;
  void textEditorEscapeKeyPressed(juce::TextEditor &editor) override;
  void textEditorFocusLost(juce::TextEditor &editor) override;
  bool deviceMapEmpty();
  void buildMicControls();
  void buildSurroundAndHeadControls();
  void layOutMicControls();
  void showOnly(juce::Component &panel, std::initializer_list<juce::Component *> hideFirst,
                bool hideInterfaces);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
