// The embedded pictures and typeface: every picture decodes to its size and
// kind, JUCE's reader gives the pixels libpng reads from the same bytes
// (interlaced or not), and all look-and-feel instances share one typeface.
#include "EmbeddedPicture.h"
#include "OrvelaLookAndFeel.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

namespace {

// Each table row joins one embedded picture's bytes to the size, colour kind and interlacing it
// must have. The first test walks the table, checks the stored header and decodes the bytes twice,
// through decodeEmbeddedPicture() and through decodeWithLibpng(), so that two separate readers
// must agree pixel for pixel. The later tests take single pictures through EMBEDDED_PICTURE to
// check panel artwork and image ownership, and the last one checks typeface sharing.
struct Expected {
  const char *name;
  const unsigned char *data;
  int size;
  int width, height;
  bool rgb, interlaced;
};

// Writing the resource name once gives the trace text, the data pointer and the length, so these
// cannot come from different pictures. For example, res33_close_png yields the string
// "res33_close_png", OrvelaResources::res33_close_png and OrvelaResources::res33_close_pngSize.
// The order must follow the fields of Expected, because the braces fill them by position.
#define PICTURE(id, w, h, rgb, adam7) \
  { #id, OrvelaResources::id, OrvelaResources::id##Size, w, h, rgb, adam7 }
// The last two columns are both bool, so a swapped pair would still compile; these names keep the
// rows readable. RGBA is false because the field asks whether the picture is without alpha.
constexpr bool RGB = true, RGBA = false, ADAM7 = true, PLAIN = false;
// The numbers in the names have gaps: 8 to 87 would be 80 rows, but 22, 24 and 25 do not occur,
// which leaves 77. A row added or removed here needs the count in the first test changed too.
const Expected pictures[] = {
    PICTURE(res8_phantom_off_png, 20, 20, RGBA, PLAIN),
    PICTURE(res9_phantom_on_png, 20, 20, RGBA, PLAIN),
    PICTURE(res10_lowcut_off_png, 24, 43, RGBA, PLAIN),
    PICTURE(res11_lowcut_80_png, 24, 43, RGBA, PLAIN),
    PICTURE(res12_lowcut_120_png, 24, 43, RGBA, PLAIN),
    PICTURE(res13_lowcut_160_png, 24, 44, RGBA, PLAIN),
    PICTURE(res14_switch_off_png, 20, 20, RGBA, PLAIN),
    PICTURE(res15_switch_on_png, 20, 20, RGBA, PLAIN),
    PICTURE(res16_link_off_png, 20, 20, RGBA, PLAIN),
    PICTURE(res17_link_on_png, 20, 20, RGBA, PLAIN),
    PICTURE(res18_mute_off_png, 20, 20, RGBA, PLAIN),
    PICTURE(res19_mute_on_png, 20, 20, RGBA, PLAIN),
    PICTURE(res20_polarity_off_png, 20, 20, RGBA, PLAIN),
    PICTURE(res21_polarity_on_png, 20, 20, RGBA, PLAIN),
    PICTURE(res23_preamp_panel_png, 714, 415, RGBA, ADAM7),
    PICTURE(res26_speakers_5_1_png, 240, 240, RGBA, ADAM7),
    PICTURE(res27_speakers_7_1_png, 240, 240, RGBA, ADAM7),
    PICTURE(res28_speakers_4_0_4_png, 240, 240, RGBA, ADAM7),
    PICTURE(res29_speakers_5_1_2_png, 240, 240, RGBA, ADAM7),
    PICTURE(res30_ambix_order_png, 61, 15, RGBA, PLAIN),
    PICTURE(res31_dropdown_arrow_png, 10, 10, RGBA, ADAM7),
    PICTURE(res32_background_png, 890, 520, RGB, ADAM7),
    PICTURE(res33_close_png, 50, 30, RGB, PLAIN),
    PICTURE(res34_close_over_png, 50, 30, RGB, PLAIN),
    PICTURE(res35_format_back_png, 107, 20, RGBA, PLAIN),
    PICTURE(res36_fuma_order_png, 61, 15, RGBA, PLAIN),
    PICTURE(res37_identify_png, 60, 60, RGB, PLAIN),
    PICTURE(res38_identify_on_png, 60, 60, RGB, PLAIN),
    PICTURE(res39_info_png, 60, 60, RGB, PLAIN),
    PICTURE(res40_info_on_png, 60, 60, RGB, PLAIN),
    PICTURE(res41_lock_png, 53, 20, RGBA, PLAIN),
    PICTURE(res42_lock_on_png, 53, 20, RGBA, PLAIN),
    PICTURE(res43_order_5_1_png, 126, 35, RGBA, PLAIN),
    PICTURE(res44_order_7_1_png, 126, 35, RGBA, PLAIN),
    PICTURE(res45_order_4_0_4_png, 126, 35, RGBA, PLAIN),
    PICTURE(res46_order_5_1_2_png, 126, 35, RGBA, PLAIN),
    PICTURE(res47_orientation_upright_png, 46, 46, RGBA, PLAIN),
    PICTURE(res48_orientation_hanging_png, 46, 46, RGBA, PLAIN),
    PICTURE(res49_orientation_lying_up_png, 46, 46, RGBA, PLAIN),
    PICTURE(res50_orientation_lying_down_png, 46, 46, RGBA, PLAIN),
    PICTURE(res51_mic_panel_scale_png, 120, 360, RGB, PLAIN),
    PICTURE(res52_mic_panel_gain_scale_png, 180, 360, RGB, PLAIN),
    PICTURE(res53_mic_panel_gain_png, 120, 360, RGB, PLAIN),
    PICTURE(res54_dravel_mode_left_png, 193, 20, RGBA, PLAIN),
    PICTURE(res55_dravel_mode_right_png, 193, 20, RGBA, PLAIN),
    PICTURE(res56_divider_png, 221, 2, RGBA, PLAIN),
    PICTURE(res57_ambisonics_png, 93, 20, RGBA, PLAIN),
    PICTURE(res58_ambisonics_on_png, 93, 20, RGBA, PLAIN),
    PICTURE(res59_pattern_png, 93, 20, RGBA, PLAIN),
    PICTURE(res60_pattern_on_png, 93, 20, RGBA, PLAIN),
    PICTURE(res61_surround_png, 93, 20, RGBA, PLAIN),
    PICTURE(res62_surround_on_png, 93, 20, RGBA, PLAIN),
    PICTURE(res63_unprocessed_png, 93, 20, RGBA, PLAIN),
    PICTURE(res64_unprocessed_on_png, 93, 20, RGBA, PLAIN),
    PICTURE(res65_mute_png, 46, 46, RGBA, PLAIN),
    PICTURE(res66_mute_on_png, 46, 46, RGBA, PLAIN),
    PICTURE(res67_meters_front_back_png, 100, 360, RGB, PLAIN),
    PICTURE(res68_clip_protection_png, 160, 360, RGB, PLAIN),
    PICTURE(res69_processed_png, 257, 360, RGB, PLAIN),
    PICTURE(res70_unprocessed_gain_png, 173, 360, RGB, PLAIN),
    PICTURE(res71_meters_processed_png, 211, 360, RGBA, ADAM7),
    PICTURE(res72_meters_pattern_png, 346, 360, RGBA, ADAM7),
    PICTURE(res73_meters_surround_png, 535, 360, RGBA, ADAM7),
    PICTURE(res74_meters_unprocessed_png, 211, 360, RGB, ADAM7),
    PICTURE(res75_pad_png, 46, 46, RGBA, PLAIN),
    PICTURE(res76_pad_10_png, 46, 46, RGBA, PLAIN),
    PICTURE(res77_pad_20_png, 46, 46, RGBA, PLAIN),
    PICTURE(res78_minimise_png, 50, 30, RGB, PLAIN),
    PICTURE(res79_minimise_over_png, 50, 30, RGB, PLAIN),
    PICTURE(res80_head_orientation_png, 112, 222, RGBA, PLAIN),
    PICTURE(res81_head_front_png, 46, 46, RGBA, PLAIN),
    PICTURE(res82_head_above_png, 46, 46, RGBA, PLAIN),
    PICTURE(res83_settings_png, 52, 52, RGBA, PLAIN),
    PICTURE(res84_settings_on_png, 52, 52, RGBA, PLAIN),
    PICTURE(res85_network_good_png, 35, 20, RGBA, PLAIN),
    PICTURE(res86_network_bad_png, 35, 20, RGBA, PLAIN),
    PICTURE(res87_head_profile_png, 46, 46, RGBA, PLAIN),
};
#undef PICTURE

// libpng's reading of the same bytes, as RGBA rows.
struct Decoded {
  // Zero marks a failed decode; every row of the table has a positive width, so the width check in
  // the test catches it.
  int width = 0, height = 0;
  // Four bytes a pixel with no padding between rows, and colours not multiplied by alpha.
  std::vector<unsigned char> rgba;
};

// The read has two steps: the first parses the header and gives the size, the second fills the
// buffer. The size is copied out only after both succeed, so a caller never sees a real size
// beside incomplete pixels.
Decoded decodeWithLibpng(const unsigned char *data, int size) {
  Decoded out;
  png_image image{};
  // libpng's simplified reader expects a zeroed structure with the version filled in, and refuses
  // the read otherwise.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data, size_t(size)) == 0)
    return out;
  // This has to stand between the two calls: the first sets the format to the file's own, and
  // PNG_IMAGE_SIZE depends on the format. A 20 by 20 picture then needs 20 * 20 * 4 = 1600 bytes,
  // even if it is stored as RGB; its alpha is filled in as 255.
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which the pixel index in the test relies on. No
  // background colour is needed since alpha is kept. On failure a fresh result is returned, which
  // drops the partly filled buffer.
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0)
    return {};
  out.width = int(image.width);
  out.height = int(image.height);
  return out;
}

TEST(Artwork, EveryPictureDecodesToItsSizeKindAndTheSamePixelsAsLibpng) {
  // Without the count, a row lost from the table would simply go untested.
  ASSERT_EQ(std::size(pictures), 77u);
  for (const auto &p : pictures) {
    SCOPED_TRACE(p.name);
    // The stored header: colour type at byte 25 (2 RGB, 6 RGBA), depth 8,
    // interlace method at byte 28.
    ASSERT_GT(p.size, 33);
    // The signature and the first chunk's length and type take 16 bytes, and width and height the
    // next 8, which puts the depth at byte 24.
    EXPECT_EQ(p.data[24], 8);
    EXPECT_EQ(p.data[25], p.rgb ? 2 : 6);
    EXPECT_EQ(p.data[28], p.interlaced ? 1 : 0);

    const juce::Image image = decodeEmbeddedPicture(p.data, p.size);
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), p.width);
    EXPECT_EQ(image.getHeight(), p.height);
    EXPECT_EQ(image.hasAlphaChannel(), !p.rgb);

    const Decoded reference = decodeWithLibpng(p.data, p.size);
    // Fatal, because after a failed reference decode the buffer may be empty and the loop below
    // would index past it.
    ASSERT_EQ(reference.width, p.width);
    const juce::Image::BitmapData bits(image, juce::Image::BitmapData::readOnly);
    // Mismatches are counted so that a broken picture gives one failure with a total; the
    // background alone has 890 * 520 = 462800 pixels.
    int differing = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        // For example, x = 3, y = 2 in a picture 20 wide is pixel 43 and starts at byte 172.
        const unsigned char *c = &reference.rgba[(size_t(y) * size_t(p.width) + size_t(x)) * 4];
        // JUCE keeps premultiplied pixels: compare in that form.
        const juce::PixelARGB expected = juce::Colour(c[0], c[1], c[2], c[3]).getPixelARGB();
        // Pictures with alpha are read raw, because getPixelColour() would undo the
        // premultiplication and lose precision at low alpha. Opaque RGB pixels lose nothing that
        // way, and their layout is not PixelARGB, so the cast would not fit them.
        const juce::PixelARGB actual =
            p.rgb ? bits.getPixelColour(x, y).getPixelARGB()
                  : *reinterpret_cast<const juce::PixelARGB *>(bits.getPixelPointer(x, y));
        // All four channels are compared at once. A fully transparent pixel is zero on both sides,
        // whatever colour the file keeps under it.
        differing += expected.getNativeARGB() != actual.getNativeARGB();
      }
    EXPECT_EQ(differing, 0);
  }
}

// The orientation captions ("up" to "end down") of the panels that carry
// them stay inside the frame: just inside its line, beside the captions,
// the panel shows its plain body as it does above them.
TEST(Artwork, TheMountingCaptionsStayInsideTheirPanelsFrame) {
  const std::pair<const char *, juce::Image> panels[] = {
      {"processed", EMBEDDED_PICTURE(res71_meters_processed_png)},
      {"pattern", EMBEDDED_PICTURE(res72_meters_pattern_png)},
      {"surround", EMBEDDED_PICTURE(res73_meters_surround_png)},
  };
  // Two columns by 59 rows are compared, each pixel with row 60 of its own column, so no colour is
  // written into the test and the columns may differ from each other.
  for (const auto &[name, panel] : panels) {
    SCOPED_TRACE(name);
    // getPixelAt() returns a default colour for an invalid image, so without this check the
    // comparisons would all pass on a picture that failed to decode.
    ASSERT_TRUE(panel.isValid());
    // The four captions' rows; below them the frame turns its corner to
    // make room for the head-orientation group.
    for (int x = 3; x <= 4; ++x)
      for (int y = 68; y < 127; ++y)
        ASSERT_EQ(panel.getPixelAt(x, y), panel.getPixelAt(x, 60)) << x << ", " << y;
  }
}

// juce::Image is a handle to shared pixels, and copying it does not copy them. If the macro handed
// out one cached image, painting on the first arrow would also change the second.
TEST(Artwork, TheDropDownMarkDecodesIntoTwoIndependentImages) {
  juce::Image surroundArrow = EMBEDDED_PICTURE(res31_dropdown_arrow_png);
  const juce::Image formatArrow = EMBEDDED_PICTURE(res31_dropdown_arrow_png);
  const auto before = formatArrow.getPixelAt(5, 5);
  surroundArrow.setPixelAt(5, 5, juce::Colours::white);
  EXPECT_EQ(formatArrow.getPixelAt(5, 5), before);
  // Shows that the write took effect; otherwise the check above would prove nothing.
  EXPECT_NE(surroundArrow.getPixelAt(5, 5), before);
}

TEST(Artwork, OneEmbeddedTypefaceServesEveryLookAndFeelAndHasTheDegreeSign) {
  const Orvela_LookAndFeel first;
  const auto typeface = Orvela_LookAndFeel::sharedTypeface();
  const Orvela_LookAndFeel second;
  ASSERT_NE(typeface, nullptr);
  // The pointer was fetched between the two constructions, so equality here means the second
  // instance did not replace the typeface.
  EXPECT_EQ(Orvela_LookAndFeel::sharedTypeface(), typeface);
  EXPECT_EQ(typeface->getName(), "Inter");
  // Every font of the default sans-serif family resolves to it.
  EXPECT_EQ(juce::LookAndFeel::getDefaultLookAndFeel().getTypefaceForFont(juce::Font(12.0f)), typeface);
  // Another height than the 12 above: size belongs to the font, not to the typeface.
  EXPECT_EQ(juce::Font(17.0f).getTypefacePtr(), typeface);
  juce::Array<int> glyphs;
  juce::Array<float> offsets;
  // The two bytes are the UTF-8 form of one character, U+00B0, so exactly one glyph is expected.
  typeface->getGlyphPositions(juce::String(juce::CharPointer_UTF8("\xc2\xb0")), glyphs, offsets);
  ASSERT_EQ(glyphs.size(), 1);
  EXPECT_NE(glyphs[0], 0) << "the degree sign is the missing-glyph box";
}

}  // namespace
