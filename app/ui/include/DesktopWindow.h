// DesktopWindow: what the X desktop is told about the main window, and what
// happens when the X server goes away.
//
// The window is drawn whole by the application at one fixed size, so the
// window manager is asked for no frame of its own and is given that size as
// both the least and the most the window may have. The hints are properties
// of the window, but they do not stay put: JUCE writes size hints of its own
// (without the limits) whenever it places the window, which it also does on
// its first paint after a few idle seconds, and a window manager that
// starts later, or restarts, reads whatever is there when it takes the
// window over. So they are published again after each move, and
// whenever a `FrameWatch` reports that a manager took the screen, that the
// window was reparented or mapped anew, or that the hints were written over.
// A maximised or full-screen state is not kept: the manager is asked to drop
// it, and the window goes back to where it stood. The icon is the installed
// one, in its 48 and 128 pixel sizes, for task bars and switchers.
//
// These functions read and write the window's X state; what to refuse, and
// when, is the window's own business (OrvelaControlApplication::MainWindow).
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace desktop_window {

// Publishes min = max = `bounds`' size and its position, and no decorations
// of the window manager (moving, minimising and closing stay allowed).
void publishFixedFrame(juce::ComponentPeer &peer, juce::Rectangle<int> bounds);

// The maximised (either way) and full-screen states the window manager has
// the window in, one bit for each: 0 when it has none of them.
unsigned enlargedStatesOf(juce::ComponentPeer &peer);

// Asks the window manager to drop `states` (bits as `enlargedStatesOf`
// gives them). A manager gives the window back the size it had before; not
// every one gives back the place, and some keep the state.
void askToDrop(juce::ComponentPeer &peer, unsigned states);

// The native window's place on the screen and its size, as the server has
// them.
std::optional<juce::Rectangle<int>> boundsOf(juce::ComponentPeer &peer);

// Moves and sizes the native window to `bounds`, JUCE's bounds aside.
void moveTo(juce::ComponentPeer &peer, juce::Rectangle<int> bounds);

// Publishes the application's icon as _NET_WM_ICON.
void publishIcon(juce::ComponentPeer &peer);

// What a change tells of a window manager taking the window over.
enum class Takeover {
  none,
  // A manager took the screen or gave the window a new parent: until it is
  // done it may go on to place the window where it likes.
  begun,
  // It has given the window its WM_STATE, the last step of taking it over.
  done,
};

// A change the watch saw, and what it tells of a manager's takeover.
struct FrameChange {
  Takeover takeover = Takeover::none;
  // With `Takeover::begun`: where the window last stood at its fixed size
  // before the takeover, as the server reported it (the program may not
  // have heard of that move yet).
  std::optional<juce::Point<int>> placeBefore;
};

// Calls `onChange` on the message thread whenever the window may have lost
// its fixed frame: a window manager takes the screen (the WM_S<n> selection
// changes hands), the window is reparented or mapped, its size hints are
// written without the limits of `size`, or a manager maximises it or makes
// it full screen, and once it is out of that state again; when it is moved
// or sized, and when a manager is done taking the window over. JUCE reads its own X connection
// and passes none of this on, so the watch opens a second connection, which
// JUCE's event loop serves only when the server has something to say on it:
// it costs nothing while the desktop is still. Make it once the window is on
// the screen.
class FrameWatch {
 public:
  FrameWatch(juce::ComponentPeer &peer, juce::Point<int> size, std::function<void(FrameChange)> onChange);
  ~FrameWatch();
  FrameWatch(const FrameWatch &) = delete;
  FrameWatch &operator=(const FrameWatch &) = delete;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection;
};

// When the connection to the X server breaks: one line "lost the display"
// on the standard error, `beforeExit` (which must not touch the display),
// then exit status 1. Installed after JUCE's own handler, which would let
// the process die inside Xlib with its teardown left undone. A display that
// cannot be opened at all ends the process with "cannot open the display"
// and status 1. Call it before the first window is made.
void exitWhenTheDisplayIsLost(std::function<void()> beforeExit);

}  // namespace desktop_window
