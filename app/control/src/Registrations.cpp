// The ConMon registrations and subscriptions, the callbacks that confirm
// them, the other callbacks start-up installs, and the handlers of the status
// and metering channels.
#include "DavedControl.h"

#include <algorithm>
#include <mutex>

namespace {

juce::String errorMessage(aud_error_t e) {
  aud_errbuf_t text;
  return aud_error_message(e, text);
}

// message + "(" + code + ")", the form every registration failure is logged in.
juce::String errorWithCode(aud_error_t e) {
  return errorMessage(e) + "(" + juce::String(static_cast<unsigned>(e)) + ")";
}

// Gives the context only when its owner is set, so callbacks may use owner without another check.
// Null means the callback has nothing to act on and must return.
vendor_client *vendorClientOf(const conmon_client *client) {
  auto *vendor = static_cast<vendor_client *>(conmon_client_context(client));
  return vendor != nullptr && vendor->owner != nullptr ? vendor : nullptr;
}

// The same rule for the contexts of the domain handler and of browsing: a result that isn't null
// has an owner.
NetworkInfo *networkInfoOf(void *context) {
  auto *info = static_cast<NetworkInfo *>(context);
  return info != nullptr && info->owner != nullptr ? info : nullptr;
}

// One answer to a registration or subscription of start-up has come.
void answered(vendor_client &vendor) {
  // Held at zero, so an answer beyond those counted can't make the number negative and hide a
  // later request.
  vendor.answersPending = std::max(0, vendor.answersPending - 1);
}

// The answer to a registration or subscription that start-up waits for: the
// line logged, and the confirmation set only on success.
void confirm(conmon_client *client, aud_error_t result, const char *success, const char *failure,
             int vendor_client::*confirmation) {
  vendor_client *vendor = vendorClientOf(client);
  if (vendor == nullptr) {
    return;
  }
  // Counted before the result is looked at, so a refused request also stops being waited for.
  answered(*vendor);
  if (result == AUD_SUCCESS) {
    vendor->owner->log(success);
    vendor->*confirmation = 1;
  } else {
    vendor->owner->log(failure + errorWithCode(result));
  }
}

}  // namespace

// Makes the one local request, once conmonClientEventCallback has found the client locally ready.
// Its answer comes to conmonRegisterControlMessagesCallback.
void DavedControl::setupLocalRegistrations(vendor_client *client) {
  conmon_client_request_id requestId = nullptr;
  const aud_error_t e =
      conmon_client_register_control_messages(client->conmonClient, conmonRegisterControlMessagesCallback,
                                              &requestId, vendorClientHandleControlMessageCallback);
  if (e != AUD_SUCCESS) {
    log(": Error registering in local setup (request): " + errorMessage(e));
  } else {
    // Only an accepted request is counted. One refused at once is logged here, and counting it
    // would leave answersPending waiting for an answer that isn't expected.
    ++client->answersPending;
  }
  // Set after a failure as well: it tells that the round was made, while controlRegistered tells
  // that it was confirmed.
  client->localRoundMade = true;
}

// Makes four requests: a registration and a subscription for each of the status and metering
// channels. They don't depend on each other's return value, so a failure is logged and the next
// one is still tried. With all four accepted answersPending grows by 4, and the global
// subscription that follows adds one more.
void DavedControl::setupRemoteRegistrations(vendor_client *client) {
  conmon_client *cc = client->conmonClient;
  ++conmonLinkRound;
  aud_error_t e = conmon_client_register_monitoring_messages(cc, conmonRegMonitoringCallback, nullptr,
                                                             CONMON_CHANNEL_TYPE_STATUS, 1,
                                                             handleMonitoringMessageCallback);
  if (e != AUD_SUCCESS) {
    log(": failed to register to conmon monitoring messages " + errorWithCode(e));
  } else {
    ++client->answersPending;
  }
  // The answer goes to handleMeteringMessageResponse, which only counts it, so this registration
  // has no confirmation flag as the status one has.
  e = conmon_client_register_monitoring_messages(cc, handleMeteringMessageResponse, nullptr,
                                                 CONMON_CHANNEL_TYPE_METERING, 1, handleMeteringMessage);
  if (e != AUD_SUCCESS) {
    log(": failed to register to conmon monitoring metering messages " + errorWithCode(e));
  } else {
    ++client->answersPending;
    log(": Registering for rx metering messages");
  }
  // Both subscriptions write their id here and neither is kept, since their shared callback
  // doesn't tell the answers apart by id.
  conmon_client_request_id requestId = nullptr;
  e = conmon_client_subscribe(cc, conmonRegClientSubscribeCallback, &requestId, CONMON_CHANNEL_TYPE_STATUS,
                              client->targetName);
  if (e != AUD_SUCCESS) {
    log(": failed to subscribe to conmon status channel messages " + errorWithCode(e));
  } else {
    ++client->answersPending;
  }
  e = conmon_client_subscribe(cc, conmonRegClientSubscribeCallback, &requestId, CONMON_CHANNEL_TYPE_METERING,
                              client->targetName);
  if (e != AUD_SUCCESS) {
    log(": failed to subscribe to conmon metering channel messages " + errorWithCode(e));
  } else {
    ++client->answersPending;
  }
  // That subscription follows the last request's target, not the selection.
  meteringResubscribeRequested.store(true);
}

// Subscribes to the status channel of all devices. Unlike the other requests it keeps its id in
// the client, because conmonRegSubAllCallback accepts only the answer that carries it.
void DavedControl::setupRemoteSubscriptions(vendor_client *client) {
  const daved_domain_uuid domain = conmon_client_get_domain_uuid(client->conmonClient);
  char text[40] = {};
  daved_domain_uuid_to_string(&domain, text);
  log(": Subscribing for status messages from ALL devices (domain=" + juce::String(text) + ")");
  if (conmon_client_subscribe_global(client->conmonClient, conmonRegSubAllCallback,
                                     &client->subscribeAllRequestId,
                                     CONMON_CHANNEL_TYPE_STATUS) == AUD_SUCCESS) {
    ++client->answersPending;
  }
  // Set last, when the accepted requests of the remote round are already in answersPending. A
  // refused request doesn't keep it from being set.
  client->remoteRoundMade = true;
}

void DavedControl::conmonRegisterControlMessagesCallback(conmon_client *client, conmon_client_request_id,
                                                         aud_error_t result) {
  confirm(client, result, ": Conmon control registration successful",
          ": failed to subscribe to conmon status channel: ", &vendor_client::controlRegistered);
}

void DavedControl::conmonRegMonitoringCallback(conmon_client *client, conmon_client_request_id,
                                               aud_error_t result) {
  confirm(client, result, ": Conmon status registration successful",
          ": Failed to subscribe to conmon status channel: ", &vendor_client::statusRegistered);
}

// Counts the answer whatever its result, so a failed metering registration doesn't hold up the
// wait; the result is neither logged nor stored.
void DavedControl::handleMeteringMessageResponse(conmon_client *client, conmon_client_request_id,
                                                 aud_error_t) {
  if (vendor_client *vendor = vendorClientOf(client)) {
    answered(*vendor);
  }
}

// Serves the status and the metering subscription alike, so deviceSubscribed is set by whichever
// succeeds first. It doesn't say that both did.
void DavedControl::conmonRegClientSubscribeCallback(conmon_client *client, conmon_client_request_id,
                                                    aud_error_t result) {
  confirm(client, result, ": Conmon device subscribe registration successful",
          ": failed to subscribe to conmon status channel: ", &vendor_client::deviceSubscribed);
}

// Accepts the answer to the global subscription. Success is silent and sets no confirmation; only
// a failure is logged.
void DavedControl::conmonRegSubAllCallback(conmon_client *client, conmon_client_request_id id,
                                           aud_error_t result) {
  vendor_client *vendor = vendorClientOf(client);
  if (vendor == nullptr) {
    return;
  }
  // The null check is needed because subscribeAllRequestId is itself null while no request is
  // open, and a null id would then match. An answer that doesn't match isn't counted, so
  // answersPending keeps waiting for the right one.
  if (id == nullptr || id != vendor->subscribeAllRequestId) {
    vendor->owner->log(": Unexpected subscription response\n");
    return;
  }
  answered(*vendor);
  if (result != AUD_SUCCESS) {
    vendor->owner->log(": Failed to subscribe to all devices: " + errorWithCode(result));
  }
  // Forgotten once answered, so a second answer with the same id is logged as unexpected and not
  // counted twice.
  vendor->subscribeAllRequestId = nullptr;
}

void DavedControl::vendorClientHandleControlMessageCallback(conmon_client *client,
                                                            const conmon_message_head *,
                                                            const conmon_message_body_t *) {
  if (vendor_client *vendor = vendorClientOf(client)) {
    vendor->owner->log(": vendorClientHandControlMessageCallback reached.");
  }
}

// Puts the stored domain name back when the handler reports a change and has no current domain.
// Without a stored name there is nothing to restore, and the callback returns.
void DavedControl::eventHandDdhChangesCallback(const ddh_changes *changes) {
  daved_domain_handler *handler = ddh_changes_get_domain_handler(changes);
  NetworkInfo *info = networkInfoOf(daved_domain_handler_get_context(handler));
  if (info == nullptr || (ddh_changes_get_change_flags(changes) & 8u) == 0 || info->domainName[0] == '\0') {
    return;
  }
  const daved_domain_info current = daved_domain_handler_get_current_domain(info->domainHandler);
  // A domain that already has a name is left alone. This also ends the chain if the update below
  // raises another change event, once the name has been taken over.
  if (current.name[0] == '\0') {
    dapi_utils_update_ddh_current_domain(info->domainHandler, info->domainName);
  }
}

void DavedControl::networkChangedCallback(const db_browse *browse) {
  NetworkInfo *info = networkInfoOf(db_browse_get_context(browse));
  if (info == nullptr) {
    return;
  }
  DavedControl *owner = info->owner;
  const int count = static_cast<int>(db_browse_network_get_num_devices(db_browse_get_network(browse)));
  // The count is stored before the two flags are raised, so a reader that sees networkChanged
  // finds this count or a newer one, not the one from before the change.
  owner->browsedDeviceCount.exchange(count);
  owner->networkChanged.exchange(true);
  owner->refreshRequested.exchange(true);
  owner->log(": The network has changed. " + juce::String(count) + " devices in network.");
}

// Logs changes of device nodes only; nodes of other types are passed over. It raises no flag and
// stores no count, which is left to networkChangedCallback.
void DavedControl::nodeChangedCallback(db_browse *browse, const db_node_t *node, db_node_change_t) {
  NetworkInfo *info = networkInfoOf(db_browse_get_context(browse));
  if (info == nullptr || node == nullptr || node->type != DB_NODE_TYPE_DEVICE) {
    return;
  }
  const unsigned count = db_browse_network_get_num_devices(db_browse_get_network(browse));
  info->owner->log(": Device node changed. " + juce::String(count) + " devices in network.");
}

// Reads no details of the change: the connection list is simply built anew, as it is after a
// change of networks.
void DavedControl::conmonHandleConnectionStateChanged(conmon_client *client) {
  if (vendor_client *vendor = vendorClientOf(client)) {
    vendor->owner->log(": Conmon connection state changed.");
    vendor->owner->refreshNetworkConnectionList();
  }
}

void DavedControl::conmonHandleNetworksChangedCallback(conmon_client *client) {
  if (vendor_client *vendor = vendorClientOf(client)) {
    vendor->owner->log(": Conmon handle networks changed.");
    vendor->owner->refreshNetworkConnectionList();
  }
}

void DavedControl::conmonHandleDavedDeviceNameChangedCallback(conmon_client *client) {
  if (vendor_client *vendor = vendorClientOf(client)) {
    const char *name = conmon_client_get_daved_device_name(client);
    // A null name is logged as empty text.
    vendor->owner->log(":  Daved device name changed, now " + juce::String(name != nullptr ? name : ""));
  }
}

void DavedControl::conmonHandleSubscriptionsChangedCallback(conmon_client *client, unsigned,
                                                            const conmon_client_subscription *const *) {
  if (vendor_client *vendor = vendorClientOf(client)) {
    vendor->owner->log(": Subscription changed");
  }
}

// Starts the registration rounds as the client becomes ready. An event that carries both flags
// runs the local round first and then the remote one. A later event with the same flag makes the
// requests again, which conmonLinkRound counts for the remote round.
void DavedControl::conmonClientEventCallback(const conmon_client_event *event) {
  conmon_client *client = conmon_client_event_get_client(event);
  vendor_client *vendor = vendorClientOf(client);
  if (vendor == nullptr) {
    return;
  }
  DavedControl *owner = vendor->owner;
  owner->log(": Got a conmon client event.");
  const uint32_t flags = conmon_client_event_get_flags(event);
  // The flag tells that readiness has changed, the query that it holds now. Both are asked, so an
  // event announcing the loss of readiness starts no round.
  if ((flags & CONMON_CLIENT_EVENT_FLAG_LOCAL_READY) != 0 && conmon_client_is_local_ready(client) != 0) {
    owner->setupLocalRegistrations(vendor);
  }
  if ((flags & CONMON_CLIENT_EVENT_FLAG_REMOTE_READY) != 0 && conmon_client_is_remote_ready(client) != 0) {
    owner->setupRemoteRegistrations(vendor);
    // Comes after the registrations, so the status handler has been asked for before messages from
    // all devices are subscribed to.
    owner->setupRemoteSubscriptions(vendor);
  }
}

// Passes a status message on to the record of its sender. The message carries only an instance id,
// so the client has to translate it into the device name first.
void DavedControl::handleMonitoringMessageCallback(conmon_client *client, std::uint16_t,
                                                   std::uint16_t direction, const conmon_message_head *head,
                                                   const conmon_message_body_t *body) {
  if (head == nullptr || body == nullptr) {
    return;
  }
  daved_instance_id sender{};
  conmon_message_head_get_instance_id(head, &sender);
  const char *name = conmon_client_device_name_for_instance_id(client, &sender);
  vendor_client *vendor = vendorClientOf(client);
  // A null name means the client can't name the sender, so there is no record to update. Messages
  // whose direction isn't 1 are dropped as well.
  if (direction != 1 || name == nullptr || vendor == nullptr) {
    return;
  }
  vendor->owner->updateDeviceWithMessage(name, head, body, conmon_message_head_get_vendor_id(head));
}

// Takes levels from one device only. A message must carry the expected vendor id, come from a
// sender the client can name, and match meteringDeviceName; others are dropped without a log line.
void DavedControl::handleMeteringMessage(conmon_client *client, std::uint16_t, std::uint16_t,
                                         const conmon_message_head *head, const conmon_message_body_t *body) {
  vendor_client *vendor = vendorClientOf(client);
  if (vendor == nullptr || head == nullptr || body == nullptr ||
      conmon_vendor_id_equals(conmon_message_head_get_vendor_id(head), CONMON_VENDOR_ID_DIZIDAZA) == 0) {
    return;
  }
  daved_instance_id sender{};
  conmon_message_head_get_instance_id(head, &sender);
  const char *name = conmon_client_device_name_for_instance_id(client, &sender);
  if (name == nullptr) {
    return;
  }
  DavedControl *owner = vendor->owner;
  {
    // Held for the comparison alone, because the name may be changed by another thread. The block
    // ends before applyMeteringBody, so the levels are not worked out under this guard.
    std::lock_guard<RecursivePriorityMutex> guard(owner->lock);
    if (owner->meteringDeviceName != name) {
      return;
    }
  }
  // The size stated in the head is limited to the largest body, so an overstated one can't lead
  // the reader beyond it.
  const std::size_t size =
      std::min<std::size_t>(conmon_message_head_get_body_size(head), CONMON_MESSAGE_BODY_MAX_SIZE);
  owner->applyMeteringBody(body->data, size);
}
