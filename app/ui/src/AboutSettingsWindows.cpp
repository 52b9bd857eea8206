/*
 * Draws two pop-up panels, which their close buttons hide but do not destroy, and the pill switch
 * used by the second. In the settings panel a flipped switch, or the end of a brightness drag,
 * goes through raise(), which either sets the request flag itself or leaves that to the
 * raiseRequest callback. The values do not travel with the flag: writeInputs() reads them from the
 * controls. setDeviceType() decides which rows and which message are seen, and the other methods
 * leave that choice alone.
 */
#include "AboutWindow.h"
#include "PanelStyle.h"
#include "SettingsWindow.h"

#include <cmath>

#include <initializer_list>

AboutWindow::AboutWindow() : dropShadower(panel_style::shadow()) {
  addAndMakeVisible(closeButton);
  panel_style::styleCloseButton(closeButton, lookAndFeel.darkestGrey);
  closeButton.addListener(this);
  dropShadower.setOwner(this);
}

AboutWindow::~AboutWindow() {
  closeButton.removeListener(this);
}

void AboutWindow::paint(juce::Graphics &g) {
  g.fillAll(lookAndFeel.lightestGrey);
  g.setColour(lookAndFeel.darkestGrey);
  const int w = getWidth();
  const int h = getHeight();
  const int m = h / 2;
  const int gap = juce::jmin(h - m, 5);
  const int r = h - m - gap;
  const int line = juce::jmin(r, 20);
  g.drawText(productName, 0, 0, w, m - juce::jmin(m, 5), juce::Justification::centredBottom);
  g.drawText(notice, 0, m + gap, w, r, juce::Justification::centredTop);
  g.drawText(juce::String("Version ") + version, 0, m + gap + line, w, r - line,
             juce::Justification::centredTop);
}

void AboutWindow::resized() {
  closeButton.setBounds(getWidth() - 25, 0, 25, 25);
}

void AboutWindow::buttonClicked(juce::Button *button) {
  if (button == &closeButton) {
    setVisible(false);
  }
}

ToggleSlider::~ToggleSlider() = default;

void ToggleSlider::paint(juce::Graphics &g) {
  const float w = static_cast<float>(getWidth());
  const float h = static_cast<float>(getHeight());
  g.setColour(findColour(juce::Slider::backgroundColourId));
  g.fillRoundedRectangle(0.0f, 0.0f, w, h, h / 2.0f);
  const float d = 0.8f * h;
  const float inset = (h - d) / 2.0f;
  // Zero puts the thumb at the left, any other value at the right. For a 50 x 25 switch, d is 20
  // and inset 2.5, so x is 2.5 or 27.5.
  const float x = getValue() == 0.0 ? inset : w - h + inset;
  g.setColour(findColour(juce::Slider::thumbColourId));
  g.fillEllipse(x, inset, d, d);
}

SettingsWindow::SettingsWindow(std::atomic<bool> &ledPending, std::atomic<bool> &brightPending)
    : dropShadower(panel_style::shadow()), ledSettingsPending(ledPending), brightnessPending(brightPending) {
  setLookAndFeel(&lookAndFeel);
  panel_style::styleCloseButton(closeButton, lookAndFeel.darkestGrey);
  closeButton.addListener(this);
  titleLabel.setFont(juce::Font(17.0f));
  for (auto *label : {&titleLabel, &networkLedsLabel, &uiLedsLabel, &brightnessLabel}) {
    label->setColour(juce::Label::textColourId, lookAndFeel.darkestGrey);
    label->setJustificationType(juce::Justification::centredLeft);
  }
  // The three row labels share one size, at which the longest fits its
  // label unsqueezed (a label narrows and shrinks text that does not fit).
  const juce::Font rowFont = networkLedsLabel.getFont();
  // Text width grows with font height, so each label's largest fitting height is the current
  // height times room over its measured width. At height 15 with 65 pixels of room, a text 80 wide
  // gives 12.19, which is floored to 12. The smallest result wins, and it never exceeds the
  // starting height.
  const float room = float(rowLabelWidth - networkLedsLabel.getBorderSize().getLeftAndRight());
  float height = rowFont.getHeight();
  for (auto *label : {&networkLedsLabel, &uiLedsLabel, &brightnessLabel})
    height = juce::jmin(height, rowFont.getHeight() * room / rowFont.getStringWidthFloat(label->getText()));
  for (auto *label : {&networkLedsLabel, &uiLedsLabel, &brightnessLabel})
    label->setFont(rowFont.withHeight(std::floor(height)));
  for (auto *label : {&firmwareNoticeLabel, &selectDeviceLabel}) {
    label->setColour(juce::Label::textColourId, lookAndFeel.darkestGrey);
    label->setJustificationType(juce::Justification::centred);
  }
  for (auto *toggle : {&networkLedsToggle, &uiLedsToggle}) {
    toggle->setRange(0.0, 1.0, 1.0);
    toggle->setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    toggle->setColour(juce::Slider::backgroundColourId, lookAndFeel.darkestGrey);
    toggle->addListener(this);
    updateToggleColour(*toggle);
  }
  brightnessSlider.setRange(1.0, 255.0, 1.0);
  brightnessSlider.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
  brightnessSlider.setColour(juce::Slider::thumbColourId, lookAndFeel.blue);
  brightnessSlider.setColour(juce::Slider::backgroundColourId, lookAndFeel.darkestGrey);
  // Matches the UI LEDs switch, which starts at 0; sliderValueChanged() enables the slider once
  // that switch is on.
  brightnessSlider.setEnabled(false);
  brightnessSlider.addListener(this);
  // Brightness is requested when a drag ends, not at each step; sliderValueChanged() has no branch
  // for this slider.
  brightnessSlider.onDragEnd = [this] { raise(brightnessPending); };
  for (juce::Component *child : std::initializer_list<juce::Component *>{
           &titleLabel, &closeButton, &networkLedsLabel, &uiLedsLabel, &brightnessLabel, &networkLedsToggle,
           &uiLedsToggle, &brightnessSlider}) {
    addAndMakeVisible(child);
  }
  addChildComponent(firmwareNoticeLabel);
  addChildComponent(selectDeviceLabel);
  dropShadower.setOwner(this);
  // No device is selected at first.
  setDeviceType(static_cast<KestovAudioDeviceType>(0), false);
}

SettingsWindow::~SettingsWindow() {
  // The look and feel is a member and is destroyed before the Component base, so the base must let
  // go of it here.
  setLookAndFeel(nullptr);
  closeButton.removeListener(this);
  networkLedsToggle.removeListener(this);
  uiLedsToggle.removeListener(this);
  brightnessSlider.removeListener(this);
}

void SettingsWindow::paint(juce::Graphics &g) {
  g.fillAll(lookAndFeel.lightestGrey);
}

void SettingsWindow::resized() {
  const int w = getWidth();
  const int h = getHeight();
  const int W = juce::jmax(w - 20, 0);
  const int H = juce::jmax(h - 20, 0);
  titleLabel.setBounds(10, 10, 100, 30);
  firmwareNoticeLabel.setBounds(10, 10, W, H);
  selectDeviceLabel.setBounds(10, 10, W, H);
  closeButton.setBounds(w - 25, 0, 25, 25);

  juce::Rectangle<int> inner(10, 10, W, H);
  // The top quarter is left to the title. With h = 200, 50 pixels go from an area that starts at y
  // 10, so the three rows start at 60, 90 and 120.
  inner.removeFromTop(juce::jmin(H, h / 4));
  const std::initializer_list<std::pair<juce::Label *, juce::Component *>> rows{
      {&networkLedsLabel, &networkLedsToggle},
      {&uiLedsLabel, &uiLedsToggle},
      {&brightnessLabel, &brightnessSlider}};
  bool first = true;
  for (const auto &[label, control] : rows) {
    if (!first) {
      inner.removeFromTop(juce::jmin(5, inner.getHeight()));
    }
    first = false;
    const auto row = inner.removeFromTop(juce::jmin(25, inner.getHeight()));
    label->setBounds(10, row.getY(), rowLabelWidth, row.getHeight());
    const int controlWidth = control == &brightnessSlider ? 200 : 50;
    // Switches and slider share one centre line. With w = 300, W is 280 and the centre 200, so a
    // switch spans x 175 to 225 and the slider 100 to 300, clear of the labels, which end at 85.
    control->setBounds(juce::Rectangle<int>(controlWidth, 25).withCentre({W / 2 + 60, row.getCentreY()}));
  }
}

void SettingsWindow::buttonClicked(juce::Button *button) {
  if (button == &closeButton) {
    setVisible(false);
  }
}

// The colour is stored, not worked out while painting, so code that sets a switch without
// notifying listeners must call this too.
void SettingsWindow::updateToggleColour(ToggleSlider &toggle) {
  toggle.setColour(juce::Slider::thumbColourId,
                   toggle.getValue() == 1.0 ? lookAndFeel.blue : lookAndFeel.blue.darker(0.4f));
}

// Once raiseRequest is set, the flag is not touched here; setting it is then the callback's task.
void SettingsWindow::raise(std::atomic<bool> &flag) {
  if (raiseRequest) {
    raiseRequest(flag);
  } else {
    flag.store(true);
  }
}

void SettingsWindow::sliderValueChanged(juce::Slider *slider) {
  if (slider == &networkLedsToggle) {
    updateToggleColour(networkLedsToggle);
    raise(ledSettingsPending);
  } else if (slider == &uiLedsToggle) {
    updateToggleColour(uiLedsToggle);
    // Runs on notified changes only; a value set silently leaves the slider's enabled state as it
    // was.
    brightnessSlider.setEnabled(uiLedsToggle.getValue() == 1.0);
    raise(ledSettingsPending);
  }
}

// Reads live widgets, so it belongs on the message thread.
void SettingsWindow::writeInputs(ControlInputs &inputs) const {
  inputs.networkLedOn = networkLedsToggle.getValue() != 0.0 ? 1 : 0;
  inputs.uiLedOn = uiLedsToggle.getValue() != 0.0 ? 1 : 0;
  inputs.settingsDeviceKind = deviceType;
  inputs.brightness = brightnessSlider.getValue();
}

// Only kind 1 looks at `supported`, to choose between its single row and the firmware notice.
void SettingsWindow::setDeviceType(KestovAudioDeviceType type, bool supported) {
  const int kind = static_cast<int>(type);
  deviceType = kind;
  const auto showNetwork = [&](bool on) {
    networkLedsLabel.setVisible(on);
    networkLedsToggle.setVisible(on);
  };
  const auto showUi = [&](bool on) {
    for (juce::Component *c : std::initializer_list<juce::Component *>{&uiLedsLabel, &uiLedsToggle,
                                                                       &brightnessLabel, &brightnessSlider}) {
      c->setVisible(on);
    }
  };
  switch (kind) {
    case 0:
    case 2:
      showNetwork(false);
      showUi(false);
      firmwareNoticeLabel.setVisible(false);
      break;
    case 1:
      showNetwork(supported);
      showUi(false);
      firmwareNoticeLabel.setVisible(!supported);
      break;
    case 3:
      showNetwork(true);
      showUi(true);
      firmwareNoticeLabel.setVisible(false);
      break;
    // A kind without a case keeps the rows and notice that the previous call left.
    default:
      break;
  }
  selectDeviceLabel.setVisible(kind == 0);
  repaint();
}
