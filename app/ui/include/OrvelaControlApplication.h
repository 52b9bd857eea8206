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
#include <chrono>
#include <memory>
#include <optional>

class OrvelaControlApplication : public juce::JUCEApplication {
 public:
  class MainWindow : public juce::DocumentWindow, private juce::AsyncUpdater, private juce::Timer {
   public:
    MainWindow();
    void closeButtonPressed() override;
    // The window keeps its fixed 890 x 520 and its place: the size hints
    // are published again after every move and whatever else may have lost
    // them (see DesktopWindow.h), a size set from outside is set back, a
    // maximised or full-screen state is refused, and the window goes back to
    // where it stood after either, and after a window manager has taken it
    // over. A move alone, by the user or any other client, stands.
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

    // How soon the same refusal is made again when it did not hold (a
    // manager that keeps its state, or sets its size again): at first, and
    // at most, doubling in between.
    static constexpr int firstRefusalPauseMs = 1000, longestRefusalPauseMs = 30000;
    // While a window manager takes the window over, a move is the
    // manager's placing, and is set back: until the manager is done, or for
    // this long at most (one that goes away gives no sign of being done).
    static constexpr int longestTakeoverMs = 3000;

   private:
    void keepFixedFrame();
    void handleAsyncUpdate() override;
    void keepSizeAndPlace(juce::ComponentPeer &peer);
    void timerCallback() override;
    bool paintedOnce = false;
    std::unique_ptr<desktop_window::FrameWatch> frameWatch;
    // Where the window belongs: centred at start, then wherever a move
    // alone takes it.
    juce::Point<int> home;
    // Set when a refused state may have taken the window from `home`, until
    // it is back there.
    bool returnHome = false;
    // The end of a takeover, and whether it ends once the update that
    // answers its last step has run.
    std::chrono::steady_clock::time_point takeoverEnds;
    bool takeoverDone = false;
    // The last thing refused (the states held and the server's bounds), when
    // it may be refused again and the pause before that.
    struct Refused {
      unsigned states = 0;
      juce::Rectangle<int> bounds;
      bool operator==(const Refused &) const = default;
    };
    std::optional<Refused> lastRefused;
    std::chrono::steady_clock::time_point refuseAgainAt;
    int refusalPauseMs = firstRefusalPauseMs;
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
