// One window as another X client sees and changes it, for the
// out-of-process GUI tests: a size the window had only for a moment, which
// a look at its geometry afterwards would miss, its frame, and its size
// hints written over as JUCE writes them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace app_process {

class WindowSizes {
 public:
  // Starts listening to window `id` on the test's display.
  explicit WindowSizes(unsigned long id);
  ~WindowSizes();
  WindowSizes(const WindowSizes &) = delete;
  WindowSizes &operator=(const WindowSizes &) = delete;

  bool listening() const { return connection != nullptr; }
  // Every size (width, height) the window was given or told of, real or
  // synthetic, since the call before: everything the server did before this
  // call is in it.
  std::vector<std::pair<int, int>> since();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection;
};

// The frame that the window manager put window `id` in; 0 while the
// window is a child of the root.
unsigned long frameOf(unsigned long id);

// Writes window `id`'s size hints as JUCE does whenever it moves or sizes a
// window: its place and size, without the least and the most size.
void writeSizeHintsWithoutLimits(unsigned long id);

// A plain top-level window of another client, mapped for as long as it
// lives: what the keyboard focus goes to when the user turns to another
// program.
class OtherWindow {
 public:
  OtherWindow();
  ~OtherWindow();
  OtherWindow(const OtherWindow &) = delete;
  OtherWindow &operator=(const OtherWindow &) = delete;
  // Its id, as xdotool names it ("" when it could not be made).
  std::string id() const;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection;
};

// A stand-in for a window manager that keeps window `id` in the states
// named (such as "_NET_WM_STATE_FULLSCREEN") with the size that goes with
// them, the whole screen from its top left corner, as a manager that
// ignores the application's requests does: both are put back whenever they
// change. It counts the _NET_WM_STATE requests about the window that reach
// the screen's root, where a manager takes them. No real manager may run
// beside it.
class StateKeeper {
 public:
  StateKeeper(unsigned long id, std::vector<std::string> states);
  ~StateKeeper();
  StateKeeper(const StateKeeper &) = delete;
  StateKeeper &operator=(const StateKeeper &) = delete;

  bool listening() const { return connection != nullptr; }
  // The requests counted so far.
  int requests() const;
  // Stops keeping them (and counting) and takes the states off the window,
  // as a user who deletes the property by hand.
  void release();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection;
};

}  // namespace app_process
