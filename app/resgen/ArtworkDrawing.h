// Drawing helpers shared by the artwork's picture functions: the palette,
// captions in the application's typeface, and the recurring shapes (pills,
// rings, panel frames, meter scales).
#pragma once
#include "Artwork.h"

namespace Artwork {

namespace Palette {
inline const juce::Colour darkestGrey{0xff232323}, darkGrey{0xff3f3f3f}, midGrey{0xff4c4c4c},
    lightGrey{0xff5e5e5e}, lightestGrey{0xff828282}, blue{0xff4f94d2}, green{0xff00ab71}, red{0xffdc2b54},
    teal{0xff009f98};
// Captions on dark ground, a step above lightestGrey.
inline const juce::Colour text{0xffc4c4c4};
// The grounds the RGB pictures sit on, so their edges meet the window's.
inline const juce::Colour titleStrip = darkestGrey, header = darkGrey, workArea = midGrey;
}  // namespace Palette

// The size the panels' titles are set in, the largest lettering of the
// panels; the captions that must read as well use it too.
inline constexpr float titleTextHeight = 12.0f;

juce::Font captionFont(float height, float kerning = 0.0f);
juce::String utf8(const char *text);
void caption(juce::Graphics &g, const juce::String &text, juce::Rectangle<float> area, float height,
             juce::Colour colour, juce::Justification justification = juce::Justification::centred,
             float kerning = 0.0f);

// A pill of the full height with a centred caption.
void pill(juce::Graphics &g, juce::Rectangle<float> area, const juce::String &text, bool on,
          float textHeight = 11.0f);
// A round 46 x 46 button: ring, or a filled disc when `filled`.
void ringButton(juce::Graphics &g, int size, const juce::String &text, juce::Colour ring, bool filled);
// A small 20 x 20 square button frame; `on` fills it with `colour`.
void squareButton(juce::Graphics &g, juce::Rectangle<float> area, juce::Colour colour, bool on);
// A soft glow around a rounded rectangle.
void glow(juce::Graphics &g, juce::Rectangle<float> area, float corner, juce::Colour colour, int spread);

// A panel frame filling a picture, with its caption in the top left.
void panelFrame(juce::Graphics &g, juce::Rectangle<float> area, const juce::String &title);
// The same frame with one bottom corner stepped in, so that `notch` (a
// rectangle reaching into the bottom left or bottom right corner) stays the
// plain ground: room for a group that lies across two panels.
void notchedPanelFrame(juce::Graphics &g, juce::Rectangle<float> area, juce::Rectangle<float> notch,
                       const juce::String &title);
// Where a meter group's dB figures go: beside its first meter, beside its
// last one where a control stands left of the group, or nowhere.
enum class ScaleSide { none, left, right };
// The wells, peak-light sockets and captions of work-area meters whose
// window x positions are `meterXs`, on a panel whose window x is `panelX`,
// with the dB scale on the side `scale` names.
void meterGroup(juce::Graphics &g, int panelX, const std::vector<int> &meterXs,
                const std::vector<juce::String> &labels, const juce::String &groupLabel, ScaleSide scale);
// A value box's well, in picture coordinates.
void valueWell(juce::Graphics &g, juce::Rectangle<float> area);
// The slot of a vertical slider with ticks at its side, and its caption.
void sliderSlot(juce::Graphics &g, juce::Rectangle<float> slider, const juce::String &title);

}  // namespace Artwork
