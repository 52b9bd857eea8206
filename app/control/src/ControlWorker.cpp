/*
 * Runs a loop that keeps the Daved connection up, turns raised requests into device messages and
 * then pauses until there is something to do. A pass goes through keepConnection, then runRequests
 * if the raise count moved, then pause. Answers are handled while the runtime is stepped:
 * DavedControl stores them in atomics and device records, which the waits here poll. The vendor
 * client's target name and send body are shared by the senders, so they are filled anew before a
 * send. ControlHarness runs the loop on a JUCE thread and stops it.
 */
#include "ControlWorker.h"

#include "FirmwareImage.h"
#include "ParameterConversions.h"

#include "aud_event_socket.h"
#include "aud_event_timer.h"
#include "aud_time.h"
#include "conmon_dizidaza_messages.h"
#include "dapi_utils.h"
#include "db_browse.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(controlClockNow() - since).count();
}

// Copies a Daved name into the ConMon client's 32-byte target field.
void setTargetName(vendor_client &client, const std::string &name) {
  // One byte is kept for the terminator: a 40-byte name is cut to 31 bytes and the zero goes to
  // index 31.
  const std::size_t n = std::min(name.size(), sizeof client.targetName - 1);
  std::memcpy(client.targetName, name.data(), n);
  client.targetName[n] = '\0';
}

}  // namespace

ControlWorker::ControlWorker(DavedControl &controlRef, ControlSeam &seamRef, TemperatureLogger &loggerRef,
                             std::function<bool()> exit)
    : control(controlRef), seam(seamRef), logger(loggerRef), exitRequested(std::move(exit)) {
  // Handed over before the first pass, so that a raise can also end a wait inside a runtime step,
  // where the seam's event would not be noticed.
  control.wakeUpFd = seam.wakeUpFd();
}

bool ControlWorker::stopping() const {
  // The abort flag cuts short steps and waits, but the loop in run() ends only on exitRequested,
  // which is why ControlHarness::stop signals both.
  return exitRequested() || control.abortRequested.load();
}

void ControlWorker::run() {
  g_isDavedEventLoopThread = true;
  pthread_setname_np(pthread_self(), osThreadName);
  while (runPass()) {
  }
  g_isDavedEventLoopThread = false;
}

// Returns false only when the exit was requested before the pass began. An exit requested later
// lets the pass finish, with stopping() shortening its waits.
bool ControlWorker::runPass() {
  // 1.
  if (exitRequested()) {
    return false;
  }
  // 3. Runs on every pass; the requests of 2 and 4 to 15 only when something
  // was raised since the last pass that looked.
  keepConnection();
  // Read before any flag is taken. If the count is 5 here and a raise makes it 6 during the
  // requests, the next pass sees 6 against 5 and looks again. At worst that pass finds its flags
  // already taken; no raise is missed.
  const std::uint64_t raises = seam.raiseCount();
  if (raises != lastRaiseCount) {
    lastRaiseCount = raises;
    runRequests();
  } else {
    // runRequests makes these two calls itself, at their place among the requests, so they happen
    // once in either branch.
    readChannelNamesWhenDue();
    watchFirmwareChange();
  }
  // 16.
  pause();
  return true;
}

void ControlWorker::keepConnection() {
  // Shutting down: no start-up, no runtime step to wait in.
  if (stopping()) {
    return;
  }
  // Everything below needs the connected state, 2. Until then a pass makes one start-up attempt
  // and leaves the next to the following pass.
  if (control.state != 2) {
    control.initialize();
    return;
  }
  // Compares under the lock but returns with it released, so the calls that follow do not hold up
  // other threads. It is evaluated anew on each use, because a runtime step may change the
  // interfaces.
  const auto interfacesDiffer = [&] {
    std::lock_guard<RecursivePriorityMutex> guard(control.lock);
    return control.connectedInterfaces.primary != control.connectedInterfaces.secondary;
  };
  // A raise that ended the last pause was read from the eventfd already:
  // with requests waiting, this step only takes what is ready. So too with
  // a refresh to make (a browse change found inside the last step).
  if (seam.raiseCount() != lastRaiseCount || (control.refreshRequested.load() && interfacesDiffer())) {
    seam.signalWakeUpFd();
  }
  control.refresh();
  // Tested again after the step: messages handled inside it can set the flag through
  // applyDeviceMessage.
  if (control.refreshRequested.load()) {
    if (interfacesDiffer()) {
      control.log(": Rediscover connected devices.");
      db_browse_rediscover(control.networkInfo.browse, 0);
      control.refreshConnectedDeviceList();
    }
  }
  control.describeAwaitingDevices();
  // A re-registration after a server restart moves metering again too.
  const bool resubscribe = control.meteringResubscribeRequested.exchange(false);
  if (take(seam.meteringSubscriptionPending) || resubscribe) {
    moveMeteringSubscription();
  }
  std::vector<std::string> resetDevices;
  {
    std::lock_guard<RecursivePriorityMutex> guard(control.lock);
    // The swap empties the shared list in one go. The updates then run without the lock, and a
    // reset reported meanwhile is added to the fresh list for the next pass.
    resetDevices.swap(control.stateWantedAfterReset);
  }
  for (const std::string &name : resetDevices) {
    if (stopping()) {
      break;
    }
    control.updateDeviceFromBulkState(name);
  }
}

// Makes the call at least once, then repeats it only while it reports that no request slot is
// free. Each repeat follows a runtime step, which is where running requests can finish and release
// their slots. The last result is returned, so the caller can still get AUD_ERR_NOBUFS after the
// time limit, a stop, a missing runtime or a failed step.
aud_error_t ControlWorker::retryWhileNoSlot(const std::function<aud_error_t()> &call) {
  aud_error_t result = call();
  const Clock::time_point start = controlClockNow();
  while (result == AUD_ERR_NOBUFS && elapsedMs(start) < requestSlotWaitMs && !stopping() &&
         control.networkInfo.runtime != nullptr &&
         dapi_utils_step(control.networkInfo.runtime) == AUD_SUCCESS) {
    result = call();
  }
  return result;
}

// Unsubscribes from every browsed device before subscribing to the chosen one, without needing to
// remember which device was metered before. Results of the unsubscribe calls are ignored, since
// devices without a subscription are asked too.
void ControlWorker::moveMeteringSubscription() {
  juce::String name;
  {
    std::lock_guard<RecursivePriorityMutex> guard(control.lock);
    // Copied so that the lock is free while the retries below step the runtime.
    name = control.meteringDeviceName;
  }
  vendor_client &client = control.networkInfo.vendorClient;
  db_browse_network *network = db_browse_get_network(control.networkInfo.browse);
  const unsigned count = db_browse_network_get_num_devices(network);
  for (unsigned i = 0; i < count && !stopping(); ++i) {
    const char *browsed = db_browse_device_get_name(db_browse_network_device_at_index(network, i));
    setTargetName(client, browsed != nullptr ? browsed : "");
    retryWhileNoSlot([&] {
      return conmon_client_unsubscribe(client.conmonClient, DavedControl::conmonRegClientSubscribeCallback,
                                       nullptr, CONMON_CHANNEL_TYPE_METERING, client.targetName);
    });
  }
  // An empty name means that no device is to be metered: the unsubscribing above was all.
  if (name.isEmpty()) {
    return;
  }
  setTargetName(client, name.toStdString());
  const aud_error_t result = retryWhileNoSlot([&] {
    return conmon_client_subscribe(client.conmonClient, DavedControl::conmonRegClientSubscribeCallback,
                                   nullptr, CONMON_CHANNEL_TYPE_METERING, client.targetName);
  });
  if (result != AUD_SUCCESS) {
    std::printf("Did not subscribe to %s for metering\n", name.toRawUTF8());
    std::fflush(stdout);
  }
}

void ControlWorker::send(const std::string &name, std::uint16_t id, std::uint16_t value) {
  control.setSmallStateChangeMessage(name, id, value);
}

// Handles the raised requests in a fixed order, from one set of taken flags and one copy of the
// inputs. Several raises of one flag before a pass lead to a single message with the latest value.
void ControlWorker::runRequests() {
  // Every flag is taken first, then the values are copied: each request then
  // reads values at least as new as its raise, and one raised again during
  // the pass waits for the next one.
  struct Taken {
    bool firmwareUpdate, interfaces, identify;
    bool dravelGain, head[3], led, brightness, dravelMute, modeLevel, dspMode, pad, micOrientation, pattern,
        angle, outputLevel, calibrationSave, saveState, resetState, surround, ambisonic, registerWrite;
    bool micTrim[8], channelName[8], factoryRevert;
    bool lowCut[8], channelTrim[8], polarity[8], channelSwitch[8], channelGain[8], channelPair[4];
    bool temperaturePoll;
  } t{};
  ControlSeam &s = seam;
  // The upload's request stays raised until the upload is over: the firmware
  // window shows it as running, and raises no second one while it is.
  t.firmwareUpdate = s.firmwareUpdatePending.load(std::memory_order_acquire);
  t.interfaces = take(s.interfacesChanged);
  t.identify = take(s.identifyRequested);
  t.dravelGain = take(s.dravelGainPending);
  // The array index is the head, channel or pair number, both in the flag and in the matching
  // input value, so two heads changed together are sent separately.
  for (int k = 0; k < 3; ++k) {
    t.head[k] = take(s.headOrientationPending[k]);
  }
  t.led = take(s.ledSettingsPending);
  t.brightness = take(s.brightnessPending);
  t.dravelMute = take(s.dravelMutePending);
  t.modeLevel = take(s.modeLevelPending);
  t.dspMode = take(s.dspModePending);
  t.pad = take(s.padButtonPending);
  t.micOrientation = take(s.micOrientationPending);
  t.pattern = take(s.directivityPatternPending);
  t.angle = take(s.patternAnglePending);
  t.outputLevel = take(s.outputLevelPending);
  t.calibrationSave = take(s.calibrationSavePending);
  t.saveState = take(s.saveStatePending);
  t.resetState = take(s.resetStatePending);
  t.surround = take(s.surroundLayoutPending);
  t.ambisonic = take(s.ambisonicFormatPending);
  t.registerWrite = take(s.registerWritePending);
  for (int i = 0; i < 8; ++i) {
    t.micTrim[i] = take(s.micTrimPending[i]);
    t.channelName[i] = take(s.channelNamePending[i]);
    t.lowCut[i] = take(s.lowCutPending[i]);
    t.channelTrim[i] = take(s.channelTrimPending[i]);
    t.polarity[i] = take(s.polarityPending[i]);
    t.channelSwitch[i] = take(s.channelSwitchPending[i]);
    t.channelGain[i] = take(s.channelGainPending[i]);
  }
  t.factoryRevert = take(s.factoryRevertPending);
  for (int p = 0; p < 4; ++p) {
    t.channelPair[p] = take(s.channelPairPending[p]);
  }
  t.temperaturePoll = take(s.temperaturePollPending);
  const ControlInputs in = seam.copyInputs();

  // 2.
  const std::string selected = in.currentDeviceName.toStdString();
  // One copy serves most of the pass, so its messages go to the same device even if the record
  // changes meanwhile. For an unknown selection getDevice gives a default record, and the name
  // used is that record's, not the selected text.
  const KestovAudioDevice snapshot = control.getDevice(selected);
  const std::string &name = snapshot.name;

  // 4.
  if (t.firmwareUpdate) {
    uploadFirmware(in);
    // Cleared on every outcome, since uploadFirmware also returns here after a failure; otherwise
    // the next request pass would start the upload again.
    s.firmwareUpdatePending.store(false);
  }
  // 5.
  if (t.interfaces) {
    control.setNetworkInterfaces(in.chosenInterfaces);
  }
  // 6.
  if (t.identify) {
    vendor_client &client = control.networkInfo.vendorClient;
    // The identify query goes out under the Dizidaza vendor id, unlike the vendor requests
    // elsewhere, which use networkInfo.vendorId.
    conmon_dizidaza_init_query_message(&client.sendBody, CONMON_DIZIDAZA_IDENTIFY_QUERY, 0);
    conmon_vendor_id_t dizidaza = *CONMON_VENDOR_ID_DIZIDAZA;
    const aud_error_t r = control.sendConMonMessageNonBlocking(name, &client.sendBody, &dizidaza);
    if (r != AUD_SUCCESS) {
      control.log(": Error sending device identify request message to device " + juce::String(name) + ": " +
                  juce::String(static_cast<unsigned>(r)));
    } else {
      // The blink time restarts only once the request has been sent, so a failed send does not
      // show as a blinking device.
      seam.identifyBlinkElapsedMs.store(0);
    }
  }
  // 7.
  const auto sendValue = [&](const ParameterValue &p) { send(name, p.id, p.value); };
  if (t.dravelGain) {
    sendValue(dravelGainParameter(in.dravelGain));
  }
  for (int k = 0; k < 3; ++k) {
    if (t.head[k]) {
      sendValue(headOrientationParameter(k, in.headOrientation[k]));
    }
  }
  if (t.led) {
    sendValue(ledSettingsParameter(
        in.networkLedOn != 0, static_cast<KestovAudioDeviceType>(in.settingsDeviceKind), in.uiLedOn != 0));
  }
  if (t.brightness) {
    sendValue(brightnessParameter(in.brightness));
  }
  if (t.dravelMute) {
    // Built from the mute state in the device record, not from an input value as its neighbours
    // are.
    sendValue(dravelMuteParameter(snapshot.dravelMuted));
  }
  if (t.modeLevel) {
    // No value means that there is no level to send for this mode. The mode is the one in the
    // record: when a level and a new DSP mode are raised together, the level goes first and is
    // worked out for the old mode.
    if (const auto p = modeLevelParameter(snapshot.dspMode, in.modeLevel)) {
      sendValue(*p);
    }
  }
  if (t.dspMode) {
    sendValue(dspModeParameter(in.requestedDspMode));
  }
  // The pad request (t.pad) has no message: taking it is all.
  if (t.micOrientation) {
    sendValue(micOrientationParameter(in.requestedMicOrientation));
  }
  if (t.pattern) {
    sendValue(directivityPatternParameter(in.pattern));
  }
  if (t.angle) {
    sendValue(patternAngleParameter(in.angle));
  }
  if (t.outputLevel) {
    sendValue(outputLevelParameter(in.outputLevel));
  }
  if (t.calibrationSave) {
    sendValue(calibrationSaveParameter());
  }
  if (t.saveState) {
    // Saving and resetting share one message; the second argument is false to save and true to
    // reset.
    control.sendSaveStateMessage(name, false);
  }
  if (t.resetState) {
    control.sendSaveStateMessage(name, true);
  }
  if (t.surround) {
    sendValue(surroundLayoutParameter(in.requestedSurroundLayout));
  }
  if (t.ambisonic) {
    sendValue(ambisonicFormatParameter(in.requestedAmbisonicFormat));
  }
  if (t.registerWrite) {
    // The casts keep the low 16 bits, so a requested value of 65537 would be sent as 1.
    send(name, static_cast<std::uint16_t>(in.requestedRegister),
         static_cast<std::uint16_t>(in.requestedRegisterValue));
  }
  // 8. The selected device looked up afresh.
  for (int i = 0; i < 8; ++i) {
    if (t.micTrim[i]) {
      const ParameterValue p = micTrimParameter(i, in.micTrims[i]);
      send(control.getDevice(selected).name, p.id, p.value);
    }
  }
  // 9.
  for (int i = 0; i < 8; ++i) {
    if (t.channelName[i]) {
      control.renameTransmitChannel(name, i, in.channelNames[i]);
    }
  }
  // 10.
  readChannelNamesWhenDue();
  // 11.
  if (t.factoryRevert) {
    startFactoryRevert(in);
  }
  // 12.
  watchFirmwareChange();
  // 13.
  for (int i = 0; i < 8; ++i) {
    // The five settings of one channel go out together before the next channel's, each with its
    // own message.
    if (t.lowCut[i]) {
      sendValue(lowCutParameter(i, in.lowCut[i]));
    }
    if (t.channelTrim[i]) {
      sendValue(channelTrimParameter(i, in.channelTrims[i]));
    }
    if (t.polarity[i]) {
      sendValue(polarityParameter(i, in.polarity[i]));
    }
    if (t.channelSwitch[i]) {
      sendValue(channelSwitchParameter(i, in.channelSwitch[i]));
    }
    if (t.channelGain[i]) {
      sendValue(channelGainParameter(i, in.channelGains[i], in.channelLinked[i]));
    }
  }
  // 14.
  for (int p = 0; p < 4; ++p) {
    if (t.channelPair[p]) {
      // One parameter carries phantom power and mute for two channels: pair 1 covers channels 2
      // and 3. A change to either channel therefore sends the current values of both.
      sendValue(channelPairParameter(p, in.phantom[2 * p], in.phantom[2 * p + 1], in.channelMuted[2 * p],
                                     in.channelMuted[2 * p + 1]));
    }
  }
  // 15.
  if (t.temperaturePoll) {
    pollTemperatures();
  }
}

// Reads the names at most once per interval, whichever branch of runPass calls it. The selection
// is fetched here and not passed in, because passes without requests have no copy of the inputs.
void ControlWorker::readChannelNamesWhenDue() {
  const Clock::time_point now = controlClockNow();
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - seam.lastChannelNameRead).count();
  if (static_cast<double>(since) < seam.channelNameReadIntervalMs) {
    return;
  }
  juce::String selected;
  {
    std::lock_guard<std::mutex> guard(seam.inputsMutex);
    selected = seam.inputs.currentDeviceName;
  }
  control.refreshChannelNames(selected.toStdString());
  // Stores the time from before the read, so a slow read counts towards the interval and does not
  // push the next one back.
  seam.lastChannelNameRead = now;
}

// Runs a whole upload in one call: start request, blocks one at a time, end request. The passes
// stand still meanwhile, but the runtime is stepped during the waits, so other messages are still
// handled. dfuBlockError gathers every failure after the start and decides the outcome.
void ControlWorker::uploadFirmware(const ControlInputs &in) {
  // 1, 2.
  firmwareTarget = in.firmwareTarget;
  const std::string &target = firmwareTarget;
  // Clears what an earlier upload left behind: an old acknowledgement would pass for an answer to
  // this start request, and an old error would stop the block loop before its first turn.
  control.dfuStartAcknowledged.store(0);
  control.dfuBlockAcknowledged.store(0);
  control.dfuBlockError.store(0);
  control.dfuProgress.store(0.0);
  // 6, before anything is sent: an image that cannot go whole never puts the
  // device into upload mode.
  FirmwareImage image = openFirmwareImage(in.firmwarePath.getFullPathName());
  if (image.error.isNotEmpty()) {
    control.log(image.error);
    return;
  }
  conmon_vendor_id_t vendor = control.networkInfo.vendorId;
  vendor_client &client = control.networkInfo.vendorClient;
  // 3, 4.
  control.composeVendorBody(VendorRequest::firmwareUploadStart());
  control.sendConMonMessageBlocking(target, &client.sendBody, &vendor);
  // Set by applyFirmwareEffect if the device's answer arrived during the blocking send. Still
  // zero, it covers refusal and silence alike.
  if (control.dfuStartAcknowledged.load() == 0) {
    control.log(": Request to start DFU update failed. Firmware not updated!");
  } else {
    // 5.
    const KestovAudioDevice before = control.getDevice(target);
    // The version from before the upload is what watchFirmwareChange compares with to see that the
    // new firmware is running.
    control.firmwareMajorBefore.store(before.firmwareMajor);
    control.firmwareMinorBefore.store(before.firmwareMinor);
    // 7.
    control.log(": File open successful... Downloading image (" + in.firmwarePath.getFileName() +
                " to device");
    // 8, 9.
    const std::int64_t size = image.size;
    // Rounds up, so that a remainder gets a block of its own: one byte more than two full blocks
    // makes three, while exactly two full blocks stay two.
    const std::int64_t blocks = (size + static_cast<std::int64_t>(kFirmwareBlockBytes) - 1) /
                                static_cast<std::int64_t>(kFirmwareBlockBytes);
    std::uint8_t buffer[kFirmwareBlockBytes];
    for (std::int64_t n = 0; n < blocks && control.dfuBlockError.load() == 0; ++n) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kFirmwareBlockBytes), size - n * 1024));
      std::memset(buffer, 0, sizeof buffer);
      // A short read counts as a failure, because want never reaches past the size found on
      // opening. Setting the error makes the outcome below report it.
      if (std::fread(buffer, 1, want, image.file.get()) != want) {
        control.log(": Error: Failed to read input data file. Firmware not updated!");
        control.dfuBlockError.store(1);
        break;
      }
      // On false the error is already stored by sendBlock or its wait, so leaving the loop is
      // enough.
      if (!sendBlock(static_cast<std::uint16_t>(n), buffer, want, blocks)) {
        break;
      }
    }
    // 10.
    if (control.dfuBlockError.load() != 0) {
      control.awaitingFirmwareChange.store(false);
      control.log(": DFU Error. Data not successfully downloaded to device!");
    } else {
      control.log(": DFU data successfully downloaded to device!");
      // Starts the version watch, which first runs later in this same pass, after the end request
      // has been sent.
      control.awaitingFirmwareChange.store(true);
    }
  }
  // 11; the image closes with `image`.
  control.composeVendorBody(VendorRequest::firmwareUploadEnd());
  control.sendConMonMessageBlocking(target, &client.sendBody, &vendor);
  control.dfuStartAcknowledged.store(0);
}

// Sends one block and waits for its answer before returning, so no two blocks are ever under way
// together. False means that dfuBlockError is set and the upload must end.
bool ControlWorker::sendBlock(std::uint16_t index, const std::uint8_t *data, std::size_t size,
                              std::int64_t blocks) {
  vendor_client &client = control.networkInfo.vendorClient;
  conmon_vendor_id_t vendor = control.networkInfo.vendorId;
  setTargetName(client, firmwareTarget);
  control.composeVendorBody(
      VendorRequest::firmwareDataBlock(index, std::span<const std::uint8_t>(data, size)));
  // Cleared before the send: only this block's answer can end the wait.
  control.dfuBlockAcknowledged.store(0);
  if (control.sendVendorSpecificControlMsgOverConmon(&client.sendBody, &client, &vendor) != AUD_SUCCESS) {
    control.log(": Error uploading block to device.");
    control.dfuBlockError.store(1);
    return false;
  }
  const int sent = index + 1;
  // Counts the block as soon as it is sent, before its answer: with 200 blocks, index 49 gives 50
  // / 200, or 0.25.
  control.dfuProgress.store(static_cast<double>(sent % 65536) / static_cast<double>(blocks));
  return waitForBlockAnswer();
}

// Steps the runtime until applyFirmwareEffect has set one of the two block flags. A rejection is
// looked for first, so an error wins over an acknowledgement.
bool ControlWorker::waitForBlockAnswer() {
  const Clock::time_point start = controlClockNow();
  for (;;) {
    if (control.dfuBlockError.load() != 0) {
      return false;
    }
    if (control.dfuBlockAcknowledged.load() != 0) {
      return true;
    }
    // The step stands last, so it is made only while there is time left, no stop and a runtime. A
    // stop, a missing runtime or a failed step ends the upload in the same way as a time-out.
    if (stopping() || elapsedMs(start) >= blockAnswerLimitMs || control.networkInfo.runtime == nullptr ||
        dapi_utils_step(control.networkInfo.runtime) != AUD_SUCCESS) {
      // The answer (if one came in this very step) still counts.
      if (control.dfuBlockAcknowledged.load() != 0 && control.dfuBlockError.load() == 0) {
        return true;
      }
      control.log(": DFU packet timed out.");
      control.dfuBlockError.store(1);
      return false;
    }
  }
}

// Only sends the request and returns; the result is followed by watchFirmwareChange over later
// passes.
void ControlWorker::startFactoryRevert(const ControlInputs &in) {
  firmwareTarget = in.firmwareTarget;
  const KestovAudioDevice before = control.getDevice(firmwareTarget);
  control.firmwareMajorBefore.store(before.firmwareMajor);
  control.firmwareMinorBefore.store(before.firmwareMinor);
  // Set before the send, because a refusal clears it: set afterwards, it could undo a refusal that
  // had already been handled.
  control.awaitingFirmwareChange.store(true);
  conmon_vendor_id_t vendor = control.networkInfo.vendorId;
  control.composeVendorBody(VendorRequest::factoryRevert());
  control.sendConMonMessageNonBlocking(firmwareTarget, &control.networkInfo.vendorClient.sendBody, &vendor);
}

// Works in two stages spread over many passes. First it waits until the firmware has changed, then
// it lets firmwareResetWaitMs go by before it resets the device and reads its state again. Without
// a pending change or reset it does nothing.
void ControlWorker::watchFirmwareChange() {
  if (control.awaitingFirmwareChange.load()) {
    bool changed = false;
    if (control.revertAcknowledged.load()) {
      // After an acknowledged revert the time alone decides: three seconds from the
      // acknowledgement, with no comparison of versions.
      changed = controlClockNow() - control.revertAcknowledgedTime.load() >= std::chrono::seconds(3);
    } else if (!stopping() && control.pingDevice(firmwareTarget)) {
      const KestovAudioDeviceDescription now = control.deviceDescriptionRequest(firmwareTarget);
      changed = now.firmwareMajor != control.firmwareMajorBefore.load() ||
                now.firmwareMinor != control.firmwareMinorBefore.load();
    }
    if (changed) {
      // Moves from the first stage to the second: the watch flags are cleared so that the change
      // is found once, and the waiting time starts now.
      control.postUpdateResetPending.store(true);
      control.awaitingFirmwareChange.store(false);
      control.revertAcknowledged.store(false);
      seam.firmwareResetWaitStart.store(controlClockNow());
    }
  }
  if (control.postUpdateResetPending.load() &&
      static_cast<double>(elapsedMs(seam.firmwareResetWaitStart.load())) > seam.firmwareResetWaitMs) {
    control.log(": Resetting " + juce::String(firmwareTarget) + " after firmware change.");
    // The reset comes before the two reads, so that the record shows the settings the device has
    // afterwards. The flag is cleared last, which ends the second stage.
    control.sendSaveStateMessage(firmwareTarget, true);
    control.updateDeviceFromBulkState(firmwareTarget);
    control.deviceDescriptionRequest(firmwareTarget);
    control.postUpdateResetPending.store(false);
  }
}

void ControlWorker::pollTemperatures() {
  conmon_vendor_id_t vendor = control.networkInfo.vendorId;
  // Goes through a copy of the list, so devices can be added or removed while the blocking
  // requests run.
  for (const juce::String &polled : logger.copyPolledDevices()) {
    if (stopping()) {
      return;
    }
    const std::string name = polled.toStdString();
    // Composed again for every device, because messages handled during the previous wait may have
    // led to other use of the shared body.
    control.composeVendorBody(VendorRequest::temperatureQuery());
    control.sendConMonMessageBlocking(name, &control.networkInfo.vendorClient.sendBody, &vendor);
    // Read after the blocking send, as an answer reaches the log line only by way of the device
    // record.
    const KestovAudioDevice record = control.getDevice(name);
    appendTemperatureLogLine(documents, polled,
                             temperatureLogLine(lineClock(), record.temperatureStatus, record.temperatures));
  }
}

namespace {

// Called from inside a runtime step on the worker's own thread, which is why a plain bool is
// enough.
void onPauseOver(aud_event_cause_t, aud_timer_event *timer) {
  *static_cast<bool *>(aud_timer_event_user(timer)) = true;
}

}  // namespace

// Without a connection or a timer there are no runtime steps to wait in, so the pause falls back
// to the seam's event. Both ways last about passPauseMs unless something ends them sooner.
void ControlWorker::pause() {
  daved_runtime *runtime = control.networkInfo.runtime;
  aud_env *env = control.networkInfo.env;
  if (control.state != 2 || runtime == nullptr || env == nullptr) {
    seam.waitForWakeUp(passPauseMs);
    return;
  }
  // Connected: the pause is spent in runtime steps, each ending at once on
  // input, on the wake-up or when the pause is over.
  pauseOver = false;
  aud_timer_event *timer = nullptr;
  // The whole delay goes into the microseconds field: a pause of 20 ms would be 20000.
  const aud_utime_t delay = {0, passPauseMs * 1000};
  if (aud_event_loop_timer_add_single(env->loop, onPauseOver, nullptr, &delay, &pauseOver, &timer) !=
      AUD_SUCCESS) {
    seam.waitForWakeUp(passPauseMs);
    return;
  }
  const std::uint64_t raises = seam.raiseCount();
  // A finished step does not end the pause by itself. After network input the loop steps again,
  // until the timer fires, a request is raised or a stop is wanted.
  while (!pauseOver && seam.raiseCount() == raises && !stopping()) {
    if (dapi_utils_step(runtime) != AUD_SUCCESS) {
      break;
    }
  }
  if (!pauseOver) {
    // A timer that has fired is done with, but one still waiting must go: it would set pauseOver
    // during a later pause and cut that one short.
    aud_timer_event_remove(timer);
  }
}

ControlHarness::ControlHarness() : juce::Thread("KestovAudio_Orvela") {}

ControlHarness::~ControlHarness() {
  // The thread uses the worker, the seam and the control, so it has to end before these members
  // are destroyed.
  stop(5000);
}

void ControlHarness::run() {
  worker.run();
}

// Both stop signals are set before the wake-up, so that the woken worker finds them and does not
// go back to waiting. Returns false if the thread is still running after ms milliseconds.
bool ControlHarness::stop(int ms) {
  control.abortRequested.store(true);
  signalThreadShouldExit();
  seam.wake();
  return waitForThreadToExit(ms);
}
