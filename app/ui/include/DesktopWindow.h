// DesktopWindow: what the X desktop is told about the main window, and what
// happens when the X server goes away.
//
// The window is drawn whole by the application at one fixed size, so the
// window manager is asked for no frame of its own and is given that size as
// both the least and the most the window may have; the hints are properties
// of the window, so a window manager started (or restarted) later reads them
// too. JUCE writes the size hints anew on every move, so they are published
// again after each. The icon is the installed one, in its 48 and 128 pixel
// sizes, for task bars and switchers.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace desktop_window {

// Publishes min = max = `bounds`' size and its position, and no decorations
// of the window manager (moving, minimising and closing stay allowed).
void publishFixedFrame(juce::ComponentPeer &peer, juce::Rectangle<int> bounds);

// Publishes the application's icon as _NET_WM_ICON.
void publishIcon(juce::ComponentPeer &peer);

// When the connection to the X server breaks: one line "lost the display"
// on the standard error, `beforeExit` (which must not touch the display),
// then exit status 1. Installed after JUCE's own handler, which would let
// the process die inside Xlib with its teardown left undone. A display that
// cannot be opened at all ends the process with "cannot open the display"
// and status 1. Call it before the first window is made.
void exitWhenTheDisplayIsLost(std::function<void()> beforeExit);

}  // namespace desktop_window
