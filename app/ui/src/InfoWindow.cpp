/*
 * Shows a device's details as rows of caption and value, with a round light for the network state.
 * The constructor styles the labels and adds them as children, resized() stacks the rows and works
 * out the two rectangles of the light, and paint() draws the light from them. New values come in
 * through setInfoParameters(), which redraws the light only when its state changes. The close
 * button merely hides the panel, so its contents are kept for the next showing.
 */
#include "InfoWindow.h"

#include "PanelStyle.h"

#include <initializer_list>

namespace {

void styleLabel(juce::Label &label, juce::Colour colour, float height, juce::Justification justification) {
  label.setColour(juce::Label::textColourId, colour);
  label.setFont(juce::Font(height, juce::Font::plain));
  label.setJustificationType(justification);
}

// Cuts a row of `height` off the top of `area`, clamped to what is left.
juce::Rectangle<int> cutRow(juce::Rectangle<int> &area, int height) {
  return area.removeFromTop(juce::jmin(height, area.getHeight()));
}

}  // namespace

InfoWindow::InfoWindow() : dropShadower(panel_style::shadow()) {
  for (auto *title : {&infoTitle, &networkSyncTitle, &clockTitle, &bitDepthTitle}) {
    formatLabelAsTitle(*title);
  }
  for (auto *caption : {&nameCaption, &modelCaption, &firmwareCaption, &ipAddressCaption, &macAddressCaption,
                        &sampleRateCaption, &pullUpCaption, &syncCaption}) {
    formatLabelAsParamName(*caption);
  }
  for (auto *value : {&nameValue, &modelValue, &firmwareValue, &ipAddressValue, &macAddressValue,
                      &sampleRateValue, &pullUpValue, &syncValue, &bitDepthValue}) {
    formatLabelAsParamValue(*value);
  }
  // A label has to be in this list as well as in one of the style lists above: one that is only
  // styled never becomes a child and is not drawn.
  for (auto *label :
       {&infoTitle,      &networkSyncTitle, &clockTitle,       &bitDepthTitle,     &nameCaption,
        &modelCaption,   &firmwareCaption,  &ipAddressCaption, &macAddressCaption, &sampleRateCaption,
        &pullUpCaption,  &syncCaption,      &nameValue,        &modelValue,        &firmwareValue,
        &ipAddressValue, &macAddressValue,  &sampleRateValue,  &pullUpValue,       &syncValue,
        &bitDepthValue}) {
    addAndMakeVisible(*label);
  }
  addAndMakeVisible(closeButton);
  panel_style::styleCloseButton(closeButton, lookAndFeel.darkestGrey);
  closeButton.addListener(this);
  dropShadower.setOwner(this);
}

InfoWindow::~InfoWindow() {
  closeButton.removeListener(this);
}

void InfoWindow::formatLabelAsTitle(juce::Label &label) {
  styleLabel(label, lookAndFeel.darkestGrey, 17.0f, juce::Justification::centredLeft);
}

void InfoWindow::formatLabelAsParamName(juce::Label &label) {
  styleLabel(label, lookAndFeel.darkestGrey, 14.0f, juce::Justification::centredLeft);
}

void InfoWindow::formatLabelAsParamValue(juce::Label &label) {
  styleLabel(label, lookAndFeel.darkestGrey, 14.0f, juce::Justification::centredRight);
}

void InfoWindow::setInfoParameters(juce::String name, juce::String model, juce::String firmware,
                                   juce::String ipAddress, juce::String macAddress, bool isNetworkOk,
                                   juce::String sampleRate, juce::String pullUp, juce::String sync,
                                   juce::String bitDepth) {
  nameValue.setText(name, juce::dontSendNotification);
  modelValue.setText(model, juce::dontSendNotification);
  firmwareValue.setText(firmware, juce::dontSendNotification);
  ipAddressValue.setText(ipAddress, juce::dontSendNotification);
  macAddressValue.setText(macAddress, juce::dontSendNotification);
  // The unit is added here, so callers pass the bare number: "48" shows as "48 kHz".
  sampleRateValue.setText(sampleRate + " kHz", juce::dontSendNotification);
  pullUpValue.setText(pullUp, juce::dontSendNotification);
  syncValue.setText(sync, juce::dontSendNotification);
  bitDepthValue.setText(bitDepth + " bit", juce::dontSendNotification);
  if (networkOk != isNetworkOk) {
    networkOk = isNetworkOk;
    // innerLight lies within outerLight, so redrawing the outer rectangle covers both circles. The
    // labels redraw themselves when their text changes.
    repaint(outerLight);
  }
}

void InfoWindow::buttonClicked(juce::Button *button) {
  if (button == &closeButton) {
    setVisible(false);
  }
}

void InfoWindow::resized() {
  // Each cut below shrinks area, so the order of the calls is the order on screen. Rows and gaps
  // add up to 308 pixels under topMargin; in a lower panel the last rows shrink, down to zero
  // height.
  auto area = getLocalBounds();
  area.removeFromTop(juce::jmin(topMargin, area.getHeight()));
  area.removeFromLeft(juce::jmin(leftMargin, area.getWidth()));
  area.removeFromRight(juce::jmin(rightMargin, area.getWidth()));

  // Caption and value get the same rectangle: one is justified to the left and the other to the
  // right, so they share a row without a fixed column width.
  const auto pair = [&](juce::Label &caption, juce::Label &value, int height) {
    const auto row = cutRow(area, height);
    caption.setBounds(row);
    value.setBounds(row);
  };
  infoTitle.setBounds(cutRow(area, 20));
  cutRow(area, 20);
  pair(nameCaption, nameValue, 16);
  pair(modelCaption, modelValue, 16);
  pair(firmwareCaption, firmwareValue, 16);
  pair(ipAddressCaption, ipAddressValue, 16);
  pair(macAddressCaption, macAddressValue, 16);
  cutRow(area, 20);
  const auto syncRow = cutRow(area, 20);
  networkSyncTitle.setBounds(syncRow);
  // The light sits at the right end of the title row. With a full square of 20 and a right edge at
  // 270, outerLight starts at x 251 and is 18 wide, and innerLight starts at 257 and is 6 wide.
  const int s = juce::jmin(syncRow.getWidth(), 20);
  outerLight = {syncRow.getRight() - s + 1, syncRow.getY() + 1, juce::jmax(s - 2, 0),
                juce::jmax(syncRow.getHeight() - 2, 0)};
  // The 12 taken off is 6 on each side; in a squeezed row the result would go negative, so it
  // stops at 0.
  innerLight = {outerLight.getX() + 6, outerLight.getY() + 6, juce::jmax(outerLight.getWidth() - 12, 0),
                juce::jmax(outerLight.getHeight() - 12, 0)};
  cutRow(area, 20);
  clockTitle.setBounds(cutRow(area, 20));
  cutRow(area, 20);
  pair(sampleRateCaption, sampleRateValue, 16);
  pair(pullUpCaption, pullUpValue, 16);
  pair(syncCaption, syncValue, 16);
  cutRow(area, 20);
  pair(bitDepthTitle, bitDepthValue, 20);
  closeButton.setBounds(getWidth() - 25, 0, 25, 25);
}

void InfoWindow::paint(juce::Graphics &g) {
  g.fillAll(lookAndFeel.lightestGrey);
  g.setColour(lookAndFeel.midGrey);
  g.fillEllipse(outerLight.toFloat());
  // On a failed network the centre takes the background colour, which leaves a grey ring.
  g.setColour(networkOk ? lookAndFeel.green : lookAndFeel.lightestGrey);
  g.fillEllipse(innerLight.toFloat());
}
