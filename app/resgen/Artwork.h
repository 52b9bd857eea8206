// Artwork: how each of the application's pictures is drawn.
//
// Every picture the program embeds is listed here with its resource index,
// file name, size, colour type and interlacing, and a function that draws it
// with JUCE's software renderer. The generator (ResourceGenerator.cpp) turns
// them into PNG files; nothing here runs inside the application.
#pragma once
#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <vector>

namespace Artwork {

struct Picture {
  int index;
  const char *name;  // file name without the "res<index>_" prefix and ".png"
  int width, height;
  bool rgb;         // RGB without alpha; otherwise RGBA
  bool interlaced;  // Adam7
  std::function<void(juce::Graphics &)> draw;
};

// The typeface every caption is set in; must be set before drawing.
void setTypeface(juce::Typeface::Ptr typeface);

// All pictures, in the order of their indexes.
std::vector<Picture> pictures();

// The application icon at `size` x `size` pixels.
void drawIcon(juce::Graphics &g, int size);

}  // namespace Artwork
