// OrvelaControlApplication: the application object and its one window.
//
// initialise() opens the borderless 890 x 520 main window, centred; every way
// of quitting (the "Quit" command, the window manager's close, SIGINT,
// SIGTERM) ends the message loop, after which shutdown() deletes the window
// and MainComponent's destructor stops the worker. A display that goes away
// ends the process with status 1 (DesktopWindow.h).
#pragma once
#include "DesktopWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>
#include <optional>

class OrvelaControlApplication : public juce::JUCEApplication {
 public:
  class MainWindow : public juce::DocumentWindow, private juce::AsyncUpdater {
   public:
    MainWindow();
    void closeButtonPressed() override;
    // The window keeps its fixed 890 x 520: the size hints are published
    // again after every move and whatever else may have lost them (see
    // DesktopWindow.h), a size set from outside is set back, and a
    // maximised or full-screen state is dropped.
    void moved() override;
    void resized() override;
    void paint(juce::Graphics &g) override;
    // The window takes the keyboard focus when X gives it the input focus
    // and nothing inside it held the focus before (at first, or after the
    // field that held it was hidden); it passes it on to its content, where
    // the command keys are listened for.
    void focusGained(FocusChangeType cause) override;
    // No title bar, so no frame either: the window is exactly its content.
    juce::BorderSize<int> getBorderThickness() override { return {}; }

   private:
    void keepFixedFrame();
    void handleAsyncUpdate() override;
    bool paintedOnce = false;
    std::unique_ptr<desktop_window::FrameWatch> frameWatch;
    // Where the window stood before a manager maximised it or made it full
    // screen, and whether it is to go back there.
    std::optional<juce::Point<int>> normalPlace;
    bool returnToPlace = false;
  };

  OrvelaControlApplication() = default;
  ~OrvelaControlApplication() override;

  const juce::String getApplicationName() override { return "OrvelaControl"; }
  const juce::String getApplicationVersion() override { return "1.1.5"; }
  bool moreThanOneInstanceAllowed() override { return true; }
  void initialise(const juce::String &commandLine) override;
  void shutdown() override;
  void anotherInstanceStarted(const juce::String &) override {}
  void systemRequestedQuit() override;

  std::unique_ptr<MainWindow> mainWindow;

 private:
  // SIGTERM is turned into a quit on the message thread through this pipe.
  int termPipe[2] = {-1, -1};
};
