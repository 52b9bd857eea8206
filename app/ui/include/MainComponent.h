// MainComponent: the whole content of the application's one window.
//
// A fixed 890 x 520 component that draws its own title strip (the window has
// no native title bar), the header with the selected device and the network
// state, the device list, the work area and the pop-up panels. It owns the
// Daved connection (DavedControl), the worker thread that drives it, the
// hand-off to that worker (its ControlSeam base, whose request flags are its
// members), the commands and the menu bar.
//
// Panels and widgets whose own classes are not built yet are plain
// components, constructed and placed where the layout puts them.
#pragma once
#include "ControlSeam.h"
#include "DavedControl.h"
#include "OrvelaLookAndFeel.h"
#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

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

  // The worker thread. It waits on the seam's wake-up until it is asked to
  // exit; the Daved connection's pass runs in this loop.
  void run() override;
  void timerCallback() override;

  // Shows, hides and places the work area's controls for a DSP mode and a
  // device kind, with the selected device's record.
  void updateMicControlsComponents(int mode, int kind);

  // Asks the worker to stop: raises abortRequested, signals the thread and
  // wakes it. Used by "Quit" and by the destructor.
  void requestWorkerExit();

  DavedControl davedControl;
  Orvela_LookAndFeel lookAndFeel;
  juce::Image backgroundImage, closeImage, closeOverImage, minimiseImage, minimiseOverImage;
  juce::ImageButton closeButton, minimiseButton;
  juce::Image identifyImage, identifyDownImage, infoImage, infoDownImage, settingsImage, settingsDownImage;
  juce::ImageButton identifyButton, infoButton, settingsButton;
  int guiTimerIntervalMs = 10;
  int identifyBlinkDurationMs = 5000;
  int identifyBlinkHalfPeriodMs = 250;
  juce::Component infoWindow, settingsWindow;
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
  juce::ImageComponent preampBackground;
  juce::Component channelStrip;
  juce::Component deviceList;
  juce::Viewport deviceListViewport;
  juce::Component logWindow, aboutWindow;
  // The overlay is declared before the firmware window, which hides it when
  // it goes; children still stack in the order they are added.
  juce::Component overlay;
  juce::Component dfuWindow;
  bool calibrationMode = false;
  KestovAudioDevice currentDevice;
  juce::Component interfaceWindow;
  juce::TextButton networkStatusButton;
  juce::Label networkWarningLabel;
  bool networkSettingsValid = true;

  // Where command 8 looks for bin/daved-controller; tests point it elsewhere.
  juce::File applicationsDirectory = juce::File::getSpecialLocation(juce::File::globalApplicationsDirectory);
  // Start-up seam: false keeps the GUI timer from starting the worker.
  bool startsWorker = true;

 private:
  void buttonClicked(juce::Button *button) override;
  void sliderValueChanged(juce::Slider *) override {}
  void comboBoxChanged(juce::ComboBox *) override {}
  void showOnly(juce::Component &panel, std::initializer_list<juce::Component *> hideFirst,
                bool hideInterfaces);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
