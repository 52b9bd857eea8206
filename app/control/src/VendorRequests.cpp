// The three ways a request leaves for a device, and the wait for its reply.
#include "DavedControl.h"

#include "dapi_utils.h"

#include <algorithm>
#include <cstring>
#include <mutex>

// Every thread has its own copy, which starts as false; a thread counts as the event loop only
// after setting it itself.
thread_local bool g_isDavedEventLoopThread = false;

// Only writes the warning; the caller carries on regardless.
void DavedControl::checkThread(const char *warning) {
  if (!g_isDavedEventLoopThread) {
    log(warning);
  }
}

// For callers that don't follow the request further: the request id is dropped, so the response
// can only be logged.
aud_error_t DavedControl::sendVendorSpecificControlMsgOverConmon(conmon_message_body_t *body,
                                                                 vendor_client *client,
                                                                 conmon_vendor_id_t *vendorId) {
  conmon_client_request_id id = nullptr;
  return sendControlMessage(body, client, vendorId, &id);
}

aud_error_t DavedControl::sendControlMessage(conmon_message_body_t *body, vendor_client *client,
                                             conmon_vendor_id_t *vendorId, conmon_client_request_id *id) {
  *id = nullptr;
  // The id has been cleared by now, so after a refusal the caller holds null and not the id of an
  // older request.
  if (state != 2 || client == nullptr || client->conmonClient == nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (client->targetName[0] == '\0') {
    log(": Refusing to send a control message without a target device");
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_utime_t timeout = {1, 0};
  // Always sends kVendorBodySize bytes, however little of the body is used, so body must be that
  // large. Success here means only that the request was taken; its outcome arrives in
  // handleRegResponseCallback.
  const aud_error_t r = conmon_client_send_control_message(client->conmonClient, handleRegResponseCallback,
                                                           id, client->targetName, 0xFFFF, vendorId, body,
                                                           static_cast<uint16_t>(kVendorBodySize), &timeout);
  if (r != AUD_SUCCESS) {
    aud_errbuf_t text;
    log(": Error sending vendor specific control message (request): " +
        juce::String(aud_error_message(r, text)));
  } else {
    log(": sent vendor specific control message");
  }
  return r;
}

// Notes which answer to expect and sends without waiting. There is a single slot for the expected
// reply, so a second send replaces the expectation of the first.
aud_error_t DavedControl::sendConMonMessageNonBlocking(std::string name, conmon_message_body_t *body,
                                                       conmon_vendor_id_t *vendorId) {
  vendor_client &client = networkInfo.vendorClient;
  if (state != 2 || client.conmonClient == nullptr) {
    return AUD_ERR_INVALIDSTATE;
  }
  if (name.empty()) {
    log(": Refusing to send a control message without a target device");
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Leaves room for the terminating zero, which memcpy doesn't add.
  const std::size_t n = std::min(name.size(), sizeof client.targetName - 1);
  std::memcpy(client.targetName, name.data(), n);
  client.targetName[n] = '\0';
  // The head words are assembled high byte first, as they were written into the body, so they can
  // be compared with the words of an incoming message.
  client.expectedReplyHead[0] = static_cast<std::uint16_t>(body->data[0] << 8 | body->data[1]);
  client.expectedReplyHead[1] = static_cast<std::uint16_t>(body->data[2] << 8 | body->data[3]);
  // The reply comes from the name as it was sent: a longer one went out cut to 31 bytes.
  client.expectedReplyDevice = client.targetName;
  // Cleared before sending, so that a reply to an earlier request can't end the wait for this one.
  client.replyReceived = 0;
  const aud_error_t r = sendVendorSpecificControlMsgOverConmon(body, &client, vendorId);
  if (r != AUD_SUCCESS) {
    log(": Error sending control message (request): " + juce::String(static_cast<unsigned>(r)));
  }
  return r;
}

// Waits by stepping the runtime itself, for up to five seconds, until the reply flag is set. A
// send error other than the two refusals still leads into the wait.
aud_error_t DavedControl::sendConMonMessageBlocking(std::string name, conmon_message_body_t *body,
                                                    conmon_vendor_id_t *vendorId) {
  const aud_error_t sent = sendConMonMessageNonBlocking(std::move(name), body, vendorId);
  // Refused before anything was recorded: nothing can answer it.
  if (sent == AUD_ERR_INVALIDSTATE || sent == AUD_ERR_INVALIDPARAMETER) {
    return sent;
  }
  checkThread(": Waiting for a response on a thread that isn't the Daved event loop!");
  vendor_client &client = networkInfo.vendorClient;
  aud_utime_t deadline;
  aud_utime_get_for_timing(&deadline);
  const aud_utime_t wait = {5, 0};
  aud_utime_add(&deadline, &wait);
  for (;;) {
    // Tested ahead of the deadline, so a reply handled in the last step still counts as success.
    if (client.replyReceived != 0) {
      log(": Vendor specific conmon control message successful");
      return AUD_SUCCESS;
    }
    aud_utime_t now;
    aud_utime_get_for_timing(&now);
    // The order matters: stepRuntime is reached only if there was no abort, time is left and a
    // runtime exists. All four conditions end in the same timeout error.
    if (abortRequested.load() || aud_utime_compare(&now, &deadline) >= 0 || client.runtime == nullptr ||
        stepRuntime() != AUD_SUCCESS) {
      log(": Vendor specific conmon control message timed out");
      return AUD_ERR_TIMEDOUT;
    }
  }
}

// Static, as the library calls it; the owner is found through the client's context. The result
// concerns the delivery of the request, not the device's answer.
void DavedControl::handleRegResponseCallback(conmon_client *client, conmon_client_request_id id,
                                             aud_error_t result) {
  auto *vendor = static_cast<vendor_client *>(conmon_client_context(client));
  if (vendor == nullptr || vendor->owner == nullptr) {
    return;
  }
  aud_errbuf_t text;
  vendor->owner->log(": Got response for vendor request: " + juce::String(aud_error_message(result, text)));
  // A description request the server did not deliver is never answered by
  // the device: its chain need not wait for that.
  for (DescriptionChain &chain : vendor->owner->chains) {
    // A chain without an open request holds null, so a null id must not be compared. The request
    // is cleared on any result, but refused is set only for a failure while the chain still waits
    // unanswered.
    if (id != nullptr && chain.request == id) {
      chain.request = nullptr;
      if (chain.waiting && !chain.answered && result != AUD_SUCCESS) {
        chain.refused = result;
      }
    }
  }
}

// The answer is taken from the device record, not from the call: after a failed request the values
// known so far are returned, and an unlisted name gives an empty description.
KestovAudioDeviceDescription DavedControl::deviceDescriptionRequest(std::string name) {
  if (state != 2) {
    return {};
  }
  composeVendorBody(VendorRequest::deviceDescription());
  vendor_client &client = networkInfo.vendorClient;
  const aud_error_t r = sendConMonMessageBlocking(name, &client.sendBody, &networkInfo.vendorId);
  if (r != AUD_SUCCESS) {
    log(": Error sending device description request message to device " + juce::String(name) + ": " +
        juce::String(static_cast<int>(r)));
  }
  // Taken only after the wait, so this function doesn't hold the lock while the runtime is
  // stepped.
  std::lock_guard<RecursivePriorityMutex> guard(lock);
  const auto it = devices.find(name);
  if (it == devices.end()) {
    return {};
  }
  return {it->second.kind, it->second.firmwareMajor, it->second.firmwareMinor};
}

// The request is composed in the shared sendBody, so nothing else may be composed between this and
// the send. The result is dropped, so the caller can't tell a timeout from success.
void DavedControl::updateDeviceFromBulkState(std::string name) {
  composeVendorBody(VendorRequest::bulkState());
  sendConMonMessageBlocking(std::move(name), &networkInfo.vendorClient.sendBody, &networkInfo.vendorId);
}

// Returns once the request is handed over; the change isn't confirmed here.
void DavedControl::setSmallStateChangeMessage(std::string name, std::uint16_t id, std::uint16_t value) {
  composeVendorBody(VendorRequest::smallStateChange(id, value));
  sendConMonMessageNonBlocking(std::move(name), &networkInfo.vendorClient.sendBody, &networkInfo.vendorId);
}

void DavedControl::sendSaveStateMessage(std::string name, bool reset) {
  composeVendorBody(VendorRequest::saveState(reset));
  sendConMonMessageNonBlocking(std::move(name), &networkInfo.vendorClient.sendBody, &networkInfo.vendorId);
}
