// OrvelaLayout: the coordinates that the artwork and the widgets share.
//
// The panel pictures carry the captions, scales and frames of the widgets
// placed on them, so both the application and the artwork generator take
// these numbers from here. All values are pixels of the 890 x 520 main
// window unless a name says otherwise.
#pragma once

namespace OrvelaLayout {

inline constexpr int windowWidth = 890;
inline constexpr int windowHeight = 520;
inline constexpr int titleStripHeight = 45;  // rows 0..44 drag the window
inline constexpr int headerBottom = 104;
inline constexpr int deviceColumnWidth = 173;
inline constexpr int workAreaLeft = 176;
inline constexpr int workAreaTop = 105;

// The panels of the microphone work area all start here and are this tall.
inline constexpr int panelTop = 150;
inline constexpr int panelHeight = 360;

// Meters of the microphone work area: (x, meterTop, meterWidth, meterHeight),
// their peak lights (x + 1, peakLightTop, 7, 7). The bar is linear in dB from
// 0 dB at its top to meterFloorDb at its bottom.
inline constexpr int meterTop = 235;
inline constexpr int meterWidth = 9;
inline constexpr int meterHeight = 220;
inline constexpr int peakLightTop = 221;
inline constexpr int peakLightSize = 7;
inline constexpr float meterFloorDb = -60.0f;

// The y of a level on a work-area meter, in window pixels.
constexpr float meterLevelY(float db) {
  return meterTop + meterHeight * (db / meterFloorDb);
}

// The head-orientation group of the multi-capsule microphone: its frame's
// bounds. It sits across the gain panel's and the meter panel's bottom
// corners, which step aside for it by headGroupClearance.
inline constexpr int headGroupX = 292;
inline constexpr int headGroupY = 287;
inline constexpr int headGroupWidth = 112;
inline constexpr int headGroupHeight = 222;
inline constexpr int headGroupClearance = 4;

// The preamplifier: its panel picture, the strip of eight columns on it, and
// the channel meters' bars inside each column's meter (strip coordinates).
inline constexpr int preampLeft = 176;
inline constexpr int stripLeft = 181;
inline constexpr int channelWidth = 88;
inline constexpr int channelMeterX = 28;  // meter component within a column
inline constexpr int channelMeterWidth = 32;
inline constexpr int channelMeterHeight = 172;
inline constexpr int channelBarTop = 34;    // 0 dB; the floor is at the meter's bottom
inline constexpr int channelBarWidth = 16;  // centred in the meter
inline constexpr int channelKnobY = 281;    // gain knob (x, 281, 88, 88)
inline constexpr int channelKnobSize = 88;

}  // namespace OrvelaLayout
