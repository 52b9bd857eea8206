// withdrawGlobalMouseListener: takes a text editor's own global mouse
// listener off the desktop's list.
//
// Every juce::TextEditor registers a member object of its own with
// juce::Desktop as a global mouse listener. It only notes whether the last
// click fell inside the editor, which the framework reads for an on-screen
// keyboard that a click elsewhere may dismiss: off by default, and never
// switched on here. But while any global mouse listener is registered, the
// desktop asks the X server for the pointer's position every 100 ms, in a
// timer pass of its own, for the whole life of the window: ten wake-ups and
// ten round trips a second with the window idle. The framework's other
// global listeners (open menus, a drag of a view port) come and go with what
// they track and keep their own registration.
//
// Call it once, after the editor is built. The editor's destructor takes the
// listener off again, which the list ignores.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

void withdrawGlobalMouseListener(juce::TextEditor &editor);
