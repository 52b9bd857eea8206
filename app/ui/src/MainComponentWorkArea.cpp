// Fitting the work area to the selected device's kind and DSP mode.
#include "MainComponent.h"

void MainComponent::updateMicControlsComponents(int mode, int kind) {
  const KestovAudioDevice record = davedControl.getDevice(currentDeviceName.toStdString());
  const bool active = kind != 0 && mode != 4 && networkSettingsValid && record.responding;

  // Step 1: everything that only some layouts show starts hidden.
  preampBackground.setVisible(false);
  channelStrip.setVisible(false);

  // Step 2: the layout of the kind and mode.
  if (mode == 4 || !active)
    return;
  if (kind == static_cast<int>(KestovAudioDeviceType::Octrel)) {
    preampBackground.setVisible(true);
    channelStrip.setVisible(true);
  }
}
