// The "INFO" pop-up panel: the selected device's identity and clock details
// and a lamp that shows whether the Daved network connection is up. Its
// texts come from MainComponent::setInfoWindowDetails.
#pragma once
#include "OrvelaLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

class InfoWindow : public juce::Component, public juce::Button::Listener {
 public:
  InfoWindow();
  ~InfoWindow() override;

  void paint(juce::Graphics &g) override;
  void resized() override;
  void buttonClicked(juce::Button *button) override;

  void formatLabelAsTitle(juce::Label &label);
  void formatLabelAsParamName(juce::Label &label);
  void formatLabelAsParamValue(juce::Label &label);
  // Sets the value labels (sample rate with " kHz", bit depth with " bit")
  // and the lamp.
  void setInfoParameters(juce::String name, juce::String model, juce::String firmware, juce::String ipAddress,
                         juce::String macAddress, bool networkOk, juce::String sampleRate,
                         juce::String pullUp, juce::String sync, juce::String bitDepth);

  Orvela_LookAndFeel lookAndFeel;
  int topMargin = 20, leftMargin = 10, rightMargin = 20;
  juce::Label infoTitle{{}, "INFO"}, networkSyncTitle{{}, "Network Sync"}, clockTitle{{}, "Clock"},
      bitDepthTitle{{}, "Bit Depth"};
  juce::Label nameCaption{{}, "Name"}, modelCaption{{}, "Model"}, firmwareCaption{{}, "Firmware"},
      ipAddressCaption{{}, "IP Address"}, macAddressCaption{{}, "Mac Address"},
      sampleRateCaption{{}, "Sample Rate"}, pullUpCaption{{}, "Pull Up/Pull Down"}, syncCaption{{}, "Sync"};
  juce::Label nameValue{{}, "Name"}, modelValue{{}, "Model"}, firmwareValue{{}, "Firmware"},
      ipAddressValue{{}, "IP Address"}, macAddressValue{{}, "Mac Address"},
      sampleRateValue{{}, "Sample Rate"}, pullUpValue{{}, "Pull Up/Pull Down"}, syncValue{{}, "Sync"},
      bitDepthValue{{}, "Bit Depth"};
  bool networkOk = false;
  juce::Rectangle<int> outerLight, innerLight;
  juce::DropShadower dropShadower;
  juce::TextButton closeButton{"x"};

 private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(InfoWindow)
};
