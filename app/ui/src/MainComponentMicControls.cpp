// The microphone controls of the work area: their set-up, in the order the
// constructor builds them, and their fixed bounds.
#include "EmbeddedPicture.h"
#include "MainComponent.h"

#include <cmath>

namespace {

// Controls are created and filled with pictures by the two build methods, placed mostly by
// layOutMicControls, and redrawn by the update methods that the handlers and the GUI timer call.
// The build has to come first: the update methods index picture arrays and cosine tables that it
// fills, and head pictures turn about bounds that it sets. buildMicControls must run once only,
// because it appends to those tables. Children are added from back to front, so frames and
// backgrounds precede the controls that lie on them.
const juce::Colour transparent(0x00ff0000);

// The overlay colour has zero alpha, so the pictures are drawn untinted. JUCE falls back to the
// normal picture when the hover one is empty, and shows the down picture while the button is
// toggled on as well as while it is pressed; the lock and mute buttons show their state that way.
void setImages(juce::ImageButton &button, bool resizeToImage, bool rescale, const juce::Image &normal,
               const juce::Image &over, const juce::Image &down) {
  button.setImages(resizeToImage, rescale, false, normal, 1.0f, transparent, over, 1.0f, transparent, down,
                   1.0f, transparent);
}

// Sets style, range and colours but no text box style, which the callers choose themselves. The
// step makes values snap, so a step of 1 gives whole numbers.
void linearSlider(juce::Slider &slider, juce::Slider::SliderStyle style, double low, double high, double step,
                  const Orvela_LookAndFeel &lf, juce::Colour thumb, juce::Colour track,
                  juce::Colour background) {
  slider.setSliderStyle(style);
  slider.setRange(low, high, step);
  slider.setColour(juce::Slider::thumbColourId, thumb);
  slider.setColour(juce::Slider::trackColourId, track);
  slider.setColour(juce::Slider::backgroundColourId, background);
  juce::ignoreUnused(lf);
}

}  // namespace

void MainComponent::buildMicControls() {
  auto &lf = lookAndFeel;
  // 1. The lock of the DSP-mode buttons.
  lockImage = EMBEDDED_PICTURE(res41_lock_png);
  lockDownImage = EMBEDDED_PICTURE(res42_lock_on_png);
  addAndMakeVisible(lockButton);
  setImages(lockButton, false, true, lockImage, {}, lockDownImage);
  lockButton.addListener(this);
  // 2. The divider.
  dividerImage = EMBEDDED_PICTURE(res56_divider_png);
  addAndMakeVisible(dividerLine);
  dividerLine.setImage(dividerImage);
  // 3. The four DSP-mode buttons.
  modeButtonImages = {EMBEDDED_PICTURE(res63_unprocessed_png), EMBEDDED_PICTURE(res64_unprocessed_on_png),
                      EMBEDDED_PICTURE(res57_ambisonics_png),  EMBEDDED_PICTURE(res58_ambisonics_on_png),
                      EMBEDDED_PICTURE(res61_surround_png),    EMBEDDED_PICTURE(res62_surround_on_png),
                      EMBEDDED_PICTURE(res59_pattern_png),     EMBEDDED_PICTURE(res60_pattern_on_png)};
  // This order must match the picture pairs above, and mirrorSelectedDevice repeats it. It is not
  // the order of the mode numbers: surround is mode 5 but sits at index 2.
  juce::ImageButton *modeButtons[] = {&unprocessedModeButton, &ambisonicsModeButton, &surroundModeButton,
                                      &patternModeButton};
  // Button i takes picture 2i for its normal and hover looks and 2i + 1 for pressed; surround, i =
  // 2, uses pictures 4 and 5.
  for (size_t i = 0; i < 4; ++i)
    setImages(*modeButtons[i], false, false, modeButtonImages[2 * i], modeButtonImages[2 * i],
              modeButtonImages[2 * i + 1]);
  for (auto *button : modeButtons) {
    addAndMakeVisible(*button);
    button->addListener(this);
  }
  // 4. The single-capsule microphone's two-part mode switch.
  dravelModeImages = {EMBEDDED_PICTURE(res54_dravel_mode_left_png),
                      EMBEDDED_PICTURE(res55_dravel_mode_right_png)};
  addAndMakeVisible(dravelModeSelector);
  dravelModeSelector.setImage(dravelModeImages[0]);
  // The two buttons are added after the selector picture and lie over it. Their colours are all
  // made transparent, so they take the clicks while the picture shows through.
  for (auto *button : {&dravelUnprocessedButton, &dravelPatternButton}) {
    addAndMakeVisible(*button);
    for (const int id : {int(juce::TextButton::buttonColourId), int(juce::TextButton::buttonOnColourId),
                         int(juce::TextButton::textColourOffId), int(juce::TextButton::textColourOnId),
                         int(juce::ComboBox::outlineColourId)})
      button->setColour(id, transparent);
    button->addListener(this);
  }
  // 5. The gain panel's frames.
  addAndMakeVisible(micGainPanel);
  micGainPanelImages = {EMBEDDED_PICTURE(res53_mic_panel_gain_png),
                        EMBEDDED_PICTURE(res52_mic_panel_gain_scale_png),
                        EMBEDDED_PICTURE(res51_mic_panel_scale_png)};
  // 6. Mute.
  muteOffImage = EMBEDDED_PICTURE(res65_mute_png);
  muteOnImage = EMBEDDED_PICTURE(res66_mute_on_png);
  addAndMakeVisible(muteButton);
  setImages(muteButton, false, true, muteOffImage, {}, muteOnImage);
  muteButton.addListener(this);
  // 7. Pad and its three level dots.
  addAndMakeVisible(padButton);
  // The array index is the pad state, which updatePadButtonImage relies on.
  padImages = {EMBEDDED_PICTURE(res75_pad_png), EMBEDDED_PICTURE(res76_pad_10_png),
               EMBEDDED_PICTURE(res77_pad_20_png)};
  padButton.addListener(this);
  for (auto &dot : padLevelButtons) {
    addAndMakeVisible(dot);
    dot.setColour(juce::TextButton::buttonColourId, lf.lightestGrey);
    dot.setColour(juce::TextButton::buttonOnColourId, transparent);
    dot.addListener(this);
  }
  // Must follow both the picture array, which it indexes, and the loop above, which would
  // otherwise paint the green dot of state 0 grey again.
  updatePadButtonImage(0);
  // 8. The meter and processed-signal panels.
  addAndMakeVisible(meterPanel);
  addAndMakeVisible(processedPanel);
  meterPanelImages = {
      EMBEDDED_PICTURE(res74_meters_unprocessed_png), EMBEDDED_PICTURE(res71_meters_processed_png),
      EMBEDDED_PICTURE(res73_meters_surround_png),    EMBEDDED_PICTURE(res72_meters_pattern_png),
      EMBEDDED_PICTURE(res67_meters_front_back_png),  EMBEDDED_PICTURE(res70_unprocessed_gain_png)};
  processedPanelImages = {EMBEDDED_PICTURE(res68_clip_protection_png), EMBEDDED_PICTURE(res69_processed_png)};
  // 9. Orientation and its four dots.
  addAndMakeVisible(micOrientationButton);
  // The array index is the orientation number sent to the device, so reordering the pictures would
  // show the wrong one.
  micOrientationImages = {
      EMBEDDED_PICTURE(res47_orientation_upright_png), EMBEDDED_PICTURE(res48_orientation_hanging_png),
      EMBEDDED_PICTURE(res49_orientation_lying_up_png), EMBEDDED_PICTURE(res50_orientation_lying_down_png)};
  micOrientationButton.addListener(this);
  for (auto &dot : micOrientationButtons) {
    addAndMakeVisible(dot);
    dot.setColour(juce::TextButton::buttonColourId, lf.lightestGrey);
    dot.setColour(juce::TextButton::buttonOnColourId, transparent);
    dot.addListener(this);
  }
  // Comes after the dots get their base colour, because it recolours all four; the fourth also
  // depends on the selected device's record.
  updateMicButtonImage(0);

  // 10. Sliders, boxes, meters, peak lights, the polar display.
  const auto vertical = juce::Slider::LinearVertical;
  // Formats the slider as a text box first, then gives it a range and, unless the suffix is null,
  // a unit. The suffix is decoded as UTF-8.
  const auto valueBox = [&](juce::Slider &box, double low, double high, double step, const char *suffix) {
    lf.formatSliderAsTextBox(box);
    box.setRange(low, high, step);
    if (suffix != nullptr)
      box.setTextValueSuffix(juce::String(juce::CharPointer_UTF8(suffix)));
  };
  for (auto *slider : {&dravelGainSlider, &dravelGainBox, &modeLevelSlider, &modeLevelBox})
    addAndMakeVisible(*slider);
  // Slider and box are given the same range on purpose of sliderValueChanged, which copies values
  // between them: a narrower twin would limit the value it receives.
  linearSlider(dravelGainSlider, vertical, -8, 34, 1, lf, lf.green, lf.green, lf.darkestGrey);
  valueBox(dravelGainBox, -8, 34, 1, " dB");
  linearSlider(modeLevelSlider, vertical, 0, 24, 1, lf, lf.green, lf.green, lf.darkestGrey);
  valueBox(modeLevelBox, 0, 24, 1, " dB");
  for (auto *slider : {&dravelGainSlider, &dravelGainBox, &modeLevelSlider, &modeLevelBox}) {
    // The test depends on the style already being set: the vertical sliders are not bars and lose
    // their text box, while a bar-style slider keeps its own.
    slider->setTextBoxStyle(slider->isBar() ? juce::Slider::TextBoxLeft : juce::Slider::NoTextBox, false, 75,
                            25);
    slider->addListener(this);
  }
  // The count comes from meters alone, and the same k indexes peakLights, so that array must be at
  // least as long.
  for (size_t k = 0; k < meters.size(); ++k) {
    addAndMakeVisible(meters[k]);
    addAndMakeVisible(peakLights[k]);
    meters[k].levelColour = lf.blue;
    meters[k].orientation = 0;
    meters[k].setLevel(-80.0f);
  }
  addAndMakeVisible(directivityDrawer);
  for (auto *slider : {&patternSlider, &patternBox, &angleSlider, &angleBox})
    addAndMakeVisible(*slider);
  linearSlider(patternSlider, juce::Slider::LinearHorizontal, 0, 100, 1, lf, lf.blue, lf.darkestGrey,
               lf.darkestGrey);
  patternSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 75, 25);
  patternSlider.getProperties().set("halfCircleTop", true);
  valueBox(patternBox, 0, 100, 1, nullptr);
  linearSlider(angleSlider, juce::Slider::LinearHorizontal, 0, 180, 1, lf, lf.blue, lf.darkestGrey,
               lf.darkestGrey);
  angleSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 75, 25);
  angleSlider.getProperties().set("halfCircleBottom", true);
  valueBox(angleBox, 0, 180, 1, nullptr);
  // The notification is asynchronous, so it is delivered from the message loop after the listeners
  // below are attached. sliderValueChanged then redraws the polar display with pattern 50.
  for (auto *slider : {&patternSlider, &patternBox})
    slider->setValue(50.0, juce::sendNotificationAsync);
  for (auto *slider : {&angleSlider, &angleBox})
    slider->setValue(0.0, juce::sendNotificationAsync);
  for (auto *slider : {&patternSlider, &patternBox, &angleSlider, &angleBox})
    slider->addListener(this);

  // 11. Two coinciding figure-eight curves until the pattern is set.
  for (int d = 0; d <= 360; ++d) {
    // One entry per degree with both ends included, 361 in all, so the last point meets the first.
    // The factor turns degrees into radians: entry 0 is 1, entry 90 about 0 and entry 180 is -1.
    // updateDirectivityDisplay overwrites these entries in place and needs all of them to exist.
    const float value = std::cos(float(d) * 0.017453292f);
    cosineTableA.push_back(value);
    cosineTableB.push_back(value);
  }
  directivityDrawer.firstPattern = cosineTableA;
  directivityDrawer.secondPattern = cosineTableB;
  directivityDrawer.repaint();

  // 12. The output level of the multi-capsule pattern mode.
  addAndMakeVisible(outputLevelSlider);
  addAndMakeVisible(outputLevelBox);
  linearSlider(outputLevelSlider, vertical, 0, 24, 1, lf, lf.green, lf.green, lf.darkestGrey);
  outputLevelSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 75, 25);
  valueBox(outputLevelBox, 0, 24, 1, " dB");
  outputLevelSlider.addListener(this);
  outputLevelBox.addListener(this);
}

void MainComponent::buildSurroundAndHeadControls() {
  auto &lf = lookAndFeel;
  // 13. The surround layout and the ambisonic format.
  channelOrderImages = {EMBEDDED_PICTURE(res43_order_5_1_png), EMBEDDED_PICTURE(res44_order_7_1_png),
                        EMBEDDED_PICTURE(res46_order_5_1_2_png), EMBEDDED_PICTURE(res45_order_4_0_4_png)};
  addAndMakeVisible(channelOrderLegend);
  channelOrderLegend.setImage(channelOrderImages[0]);
  // Legends, diagrams and the combo's items share one index, so the three lists must stay in the
  // same order: index 2 is 5.1.2 in each.
  surroundLayoutImages = {EMBEDDED_PICTURE(res26_speakers_5_1_png), EMBEDDED_PICTURE(res27_speakers_7_1_png),
                          EMBEDDED_PICTURE(res29_speakers_5_1_2_png),
                          EMBEDDED_PICTURE(res28_speakers_4_0_4_png)};
  addAndMakeVisible(surroundLayoutDiagram);
  surroundLayoutDiagram.setImage(surroundLayoutImages[0]);
  surroundArrowImage = EMBEDDED_PICTURE(res31_dropdown_arrow_png);
  addAndMakeVisible(surroundArrow);
  surroundArrow.setImage(surroundArrowImage);
  const auto styleCombo = [&](juce::ComboBox &combo, juce::StringArray items) {
    addAndMakeVisible(combo);
    // Item IDs start at 1 because JUCE uses 0 for no selection. The handlers and the timer work
    // with the zero-based index instead.
    combo.addItemList(items, 1);
    combo.setColour(juce::ComboBox::textColourId, lf.darkestGrey);
    combo.setColour(juce::ComboBox::backgroundColourId, transparent);
    combo.setColour(juce::ComboBox::outlineColourId, transparent);
    combo.setColour(juce::ComboBox::arrowColourId, lf.lightestGrey);
    combo.setJustificationType(juce::Justification::centred);
    combo.addListener(this);
  };
  styleCombo(surroundLayoutCombo, {"5.1", "7.1", "5.1.2", "4.0.4"});
  ambisonicFormatBackImage = EMBEDDED_PICTURE(res35_format_back_png);
  addAndMakeVisible(ambisonicFormatBack);
  ambisonicFormatBack.setImage(ambisonicFormatBackImage);
  formatArrowImage = EMBEDDED_PICTURE(res31_dropdown_arrow_png);
  addAndMakeVisible(formatArrow);
  formatArrow.setImage(formatArrowImage);
  // Added after its background and arrow pictures, so the combo lies in front and receives clicks
  // on the arrow too, while its transparent background lets both show.
  styleCombo(ambisonicFormatCombo, {"AmbiX", "FuMa"});
  formatOrderImages = {EMBEDDED_PICTURE(res30_ambix_order_png), EMBEDDED_PICTURE(res36_fuma_order_png)};
  addAndMakeVisible(formatOrderLegend);
  formatOrderLegend.setImage(formatOrderImages[0]);

  // 14. The head orientation: frame, value boxes, pictures, knobs.
  addAndMakeVisible(headOrientationPanel);
  headOrientationPanel.setImage(EMBEDDED_PICTURE(res80_head_orientation_png));
  headOrientationPanel.setBounds(OrvelaLayout::headGroupX, OrvelaLayout::headGroupY,
                                 OrvelaLayout::headGroupWidth, OrvelaLayout::headGroupHeight);
  // These are the two UTF-8 bytes of the degree sign, so the text has to be read through
  // CharPointer_UTF8.
  const char *degree = "\xc2\xb0";
  const auto headBox = [&](juce::Slider &box, double low, double high) {
    addAndMakeVisible(box);
    lf.formatSliderAsTextBox(box);
    // A step of 2 keeps the box on even degrees; 31 becomes 32.
    box.setRange(low, high, 2);
    box.setTextValueSuffix(juce::String(juce::CharPointer_UTF8(degree)));
  };
  headBox(rotationBox, -180, 180);
  headBox(tiltBox, -90, 90);
  headBox(rollBox, -180, 180);
  tiltImage = EMBEDDED_PICTURE(res87_head_profile_png);
  rotationImage = EMBEDDED_PICTURE(res82_head_above_png);
  rollImage = EMBEDDED_PICTURE(res81_head_front_png);
  const std::pair<juce::ImageComponent *, const juce::Image *> icons[] = {
      {&tiltIcon, &tiltImage}, {&rotationIcon, &rotationImage}, {&rollIcon, &rollImage}};
  for (int i = 0; i < 3; ++i) {
    addAndMakeVisible(*icons[i].first);
    icons[i].first->setImage(*icons[i].second);
    // The rows start at y 310, 375 and 440 for tilt, rotation and roll, the same 65 pixel spacing
    // as the knobs in layOutMicControls. Moving one set means moving the other.
    icons[i].first->setBounds(296, 310 + 65 * i, 46, 46);
    // Picture and knob overlap, so the picture lets the mouse through to the knob.
    icons[i].first->setInterceptsMouseClicks(false, false);
  }
  const float pi = juce::MathConstants<float>::pi;
  const auto knob = [&](juce::Slider &k, double low, double high, float start, float end, bool stops) {
    addAndMakeVisible(k);
    k.setSliderStyle(juce::Slider::RotaryVerticalDrag);
    k.setTextBoxStyle(juce::Slider::NoTextBox, false, 75, 25);
    k.setRange(low, high, 2);
    // JUCE measures these angles clockwise from the top, and the range is spread evenly between
    // start and end.
    k.setRotaryParameters(start, end, stops);
    k.getProperties().set("noThumb", true);
    k.getProperties().set("fromCentre", true);
    k.setColour(juce::Slider::rotarySliderFillColourId, lf.teal);
    k.setColour(juce::Slider::rotarySliderOutlineColourId, lf.darkestGrey);
  };
  // Covers a full turn, so a degree of rotation is a degree on the dial and 0 points straight up
  // at 2 pi. Without stops, a drag can pass from one end to the other.
  knob(rotationKnob, -180, 180, pi, 3.0f * pi, false);
  // Covers the upper half circle: -90 points left, 0 up and 90 right, with a stop at both ends.
  knob(tiltKnob, -90, 90, 1.5f * pi, 2.5f * pi, true);
  knob(rollKnob, -90, 90, 1.5f * pi, 2.5f * pi, true);
}

void MainComponent::layOutMicControls() {
  lockButton.setBounds(700, 126, 53, 20);
  dividerLine.setBounds(384, 135, 221, 2);
  unprocessedModeButton.setBounds(300, 126, 93, 20);
  ambisonicsModeButton.setBounds(400, 126, 93, 20);
  surroundModeButton.setBounds(500, 126, 93, 20);
  patternModeButton.setBounds(600, 126, 93, 20);
  // Spans the two buttons laid over it: 93 pixels, a gap of 7 and another 93 make 193.
  dravelModeSelector.setBounds(300, 126, 193, 20);
  dravelUnprocessedButton.setBounds(300, 126, 93, 20);
  dravelPatternButton.setBounds(400, 126, 93, 20);
  // The dots form a column with tops at y 223, 239, 255 and 271.
  for (int i = 0; i < 4; ++i)
    micOrientationButtons[size_t(i)].setBounds(370, 223 + 16 * i, 7, 7);
  micOrientationButton.setBounds(387, 235, 46, 46);
  channelOrderLegend.setBounds(432, 183, 125, 34);
  surroundArrow.setBounds(778, 205, 10, 10);
  surroundLayoutDiagram.setBounds(610, 245, 240, 240);
  surroundLayoutCombo.setBounds(670, 200, 123, 20);
  ambisonicFormatCombo.setBounds(418, 175, 107, 20);
  // Must keep the same bounds as the combo, whose transparent background shows this picture.
  ambisonicFormatBack.setBounds(418, 175, 107, 20);
  formatOrderLegend.setBounds(447, 202, 61, 15);
  formatArrow.setBounds(510, 180, 10, 10);
  tiltKnob.setBounds(293, 306, 52, 52);
  tiltBox.setBounds(350, 330, 46, 20);
  rotationKnob.setBounds(293, 371, 52, 52);
  rotationBox.setBounds(350, 395, 46, 20);
  rollKnob.setBounds(293, 436, 52, 52);
  rollBox.setBounds(350, 460, 46, 20);
}

void MainComponent::updatePadButtonImage(int padState) {
  // Any state other than 1 or 2 falls back to 0, so an unexpected value cannot index past the
  // pictures; state 7 shows picture 0 and a green first dot.
  const int i = padState == 2 ? 2 : padState == 1 ? 1 : 0;
  setImages(padButton, false, true, padImages[size_t(i)], {}, padImages[size_t(i)]);
  const auto &lf = lookAndFeel;
  padLevelButtons[0].setColour(juce::TextButton::buttonColourId, i == 0 ? lf.green : lf.lightestGrey);
  padLevelButtons[1].setColour(juce::TextButton::buttonColourId, padState == 1 ? lf.green : lf.lightestGrey);
  padLevelButtons[2].setColour(juce::TextButton::buttonColourId, padState == 2 ? lf.green : lf.lightestGrey);
}

void MainComponent::updateMicButtonImage(int orientation) {
  // Values outside 1 to 3 are shown as 0, which keeps the picture index in range.
  const int i = (orientation >= 1 && orientation <= 3) ? orientation : 0;
  setImages(micOrientationButton, false, true, micOrientationImages[size_t(i)], {},
            micOrientationImages[size_t(i)]);
  const auto record = davedControl.getDevice(currentDeviceName.toStdString());
  const auto &lf = lookAndFeel;
  for (int j = 0; j < 3; ++j)
    micOrientationButtons[size_t(j)].setColour(juce::TextButton::buttonColourId,
                                               j == i ? lf.blue : lf.lightestGrey);
  // The fourth dot is blue when selected; otherwise its grey is darker for a device that is not
  // fully supported, setting that position apart from the other three.
  const juce::Colour fourth =
      i == 3 ? lf.blue : (isFullySupported(record) ? lf.lightestGrey : lf.lightestGrey.darker());
  micOrientationButtons[3].setColour(juce::TextButton::buttonColourId, fourth);
}

void MainComponent::updateHeadImageRotation(float rotation, float tilt, float roll) {
  const auto turn = [](juce::ImageComponent &icon, float degrees) {
    // getBounds leaves the transform out, so the centre stays fixed and each call replaces the
    // previous turn instead of adding to it. The rotation picture at 296, 375 with size 46 turns
    // about 319, 398.
    const auto b = icon.getBounds();
    const float cx = float(b.getX() + b.getWidth() / 2), cy = float(b.getY() + b.getHeight() / 2);
    // The transform applies in the parent's coordinates, about the centre.
    icon.setTransform(juce::AffineTransform::rotation(juce::degreesToRadians(degrees), cx, cy));
  };
  turn(rotationIcon, rotation);
  turn(tiltIcon, -tilt);
  turn(rollIcon, roll);
}

void MainComponent::updateDirectivityDisplay(float pattern, float angle) {
  // The share p blends a circle with a cosine: 0 gives a constant 1, 100 a figure of eight, and 50
  // gives 0.5 + 0.5 cos, which falls to 0 at the back.
  const float p = pattern / 100.0f;
  for (int i = 0; i <= 360; ++i) {
    // The curves are turned half the angle each way: with angle 90, A peaks at entry 45 and B at
    // entry 315.
    cosineTableA[size_t(i)] = (1.0f - p) + p * std::cos((float(i) - angle / 2.0f) * 0.017453292f);
    cosineTableB[size_t(i)] = (1.0f - p) + p * std::cos((float(i) + angle / 2.0f) * 0.017453292f);
  }
  directivityDrawer.firstPattern = cosineTableA;
  directivityDrawer.secondPattern = cosineTableB;
  directivityDrawer.repaint();
}
