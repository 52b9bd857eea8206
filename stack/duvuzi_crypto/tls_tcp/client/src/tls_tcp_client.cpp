// The flat interface over TlsTcpClient: exceptions become error codes.
#include "tls_tcp_client.h"

#include "TlsTcpClient.h"
#include "TlsVerify.h"

#include <iostream>
#include <memory>
#include <new>

namespace {

class EventListenerProxy;

}  // namespace

// The object behind the flat interface's pointer. It shares the client and the listener proxy, and
// the proxy points back to it without owning it, so the proxy must be detached before the handle
// goes.
struct tls_tcp_client {
  std::shared_ptr<TlsTcpClient> client;
  std::shared_ptr<EventListenerProxy> listener;
  // Handed back unchanged in the callbacks and never dereferenced here.
  void *user = nullptr;
  tls_tcp_client_state_changed_fn stateCallback = nullptr;
  tls_tcp_client_message_fn messageCallback = nullptr;
};

namespace {

// Carries the client's listener calls over to the registered function pointers. The callbacks and
// the user pointer are looked up in the handle at the time of each call, so a change applies from
// the next report.
class EventListenerProxy : public ITlsTcpClientListener {
 public:
  explicit EventListenerProxy(tls_tcp_client *handle) : handle_(handle) {}

  void OnStateChanged(ClientState state) override {
    // States outside Disconnected to Connected are not passed on, and the number given to the
    // callback is one less than the ClientState value.
    if (state >= Disconnected && state <= Connected && handle_->stateCallback) {
      // Nothing may touch the handle after this call, because the callback is allowed to delete
      // it.
      handle_->stateCallback(handle_, static_cast<unsigned int>(state) - 1, handle_->user);
    }
  }

  void OnMessage(unsigned int type, std::vector<signed char> payload) override {
    if (handle_->messageCallback) {
      // The pointer is good only until the callback returns; the payload is destroyed afterwards.
      // An empty payload has length 0 and may come with a null pointer.
      handle_->messageCallback(handle_, type, reinterpret_cast<const uint8_t *>(payload.data()),
                               static_cast<uint32_t>(payload.size()), handle_->user);
    }
  }

 private:
  tls_tcp_client *handle_;
};

// Brings the code into the non-negative range before converting it: -1 becomes 0x7fffffff, a small
// value such as 2 stays as it is, and of a larger positive one the low 23 bits remain, so
// 0x0A000086 becomes 0x86.
aud_error_t fromSystemError(const std::system_error &e) {
  int value = e.code().value();
  value = value < 0 ? (value & 0x7fffffff) : (value & 0x7fffff);
  return aud_error_from_system_error(value);
}

}  // namespace

// The pointer is borrowed: the handle goes on owning the client.
TlsTcpClient *tls_tcp_client_get_client(tls_tcp_client *client) {
  return client ? client->client.get() : nullptr;
}

// On failure the caller's pointer is left untouched, since it is written only after every part has
// been made.
extern "C" aud_error_t tls_tcp_client_new(aud_env *, uint32_t receive_sync, uint32_t send_sync,
                                          tls_tcp_client **out) {
  if (out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  try {
    auto handle = std::make_unique<tls_tcp_client>();
    handle->client = std::make_shared<TlsTcpClient>(receive_sync, send_sync);
    // The proxy can keep the handle's address because the very same object is released to the
    // caller below.
    handle->listener = std::make_shared<EventListenerProxy>(handle.get());
    handle->client->SetListener(handle->listener);
    *out = handle.release();
    return AUD_SUCCESS;
  } catch (const std::exception &) {
    return AUD_ERR_FAULT;
  }
}

// Clears the caller's pointer as well, so a second call with the same variable does nothing.
extern "C" void tls_tcp_client_delete(tls_tcp_client **client) {
  if (client == nullptr || *client == nullptr) {
    return;
  }
  std::unique_ptr<tls_tcp_client> handle(*client);
  *client = nullptr;
  // Detached first, so that the disconnect of the client's destruction
  // reports nothing to a handle that is gone.
  handle->client->SetListener(nullptr);
  // Disconnects and joins the I/O thread, unless a connect, disconnect or process call further up
  // the stack still holds the client; then that happens when the call ends.
  handle->client.reset();
  handle->listener.reset();
}

extern "C" aud_error_t tls_tcp_client_set_user(tls_tcp_client *client, void *user) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  client->user = user;
  return AUD_SUCCESS;
}

// A null function switches these reports off.
extern "C" void tls_tcp_client_register_on_state_changed_cb(tls_tcp_client *client,
                                                            tls_tcp_client_state_changed_fn fn) {
  if (client != nullptr) {
    client->stateCallback = fn;
  }
}

extern "C" void tls_tcp_client_register_on_message_cb(tls_tcp_client *client, tls_tcp_client_message_fn fn) {
  if (client != nullptr) {
    client->messageCallback = fn;
  }
}

// The caller can tell a client in use (invalid state) from a certificate or system error (the
// converted code).
extern "C" aud_error_t tls_tcp_client_initialise_from_buffer(tls_tcp_client *client, const char *pem) {
  if (client == nullptr || pem == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  try {
    client->client->InitialiseFromBuffer(pem);
    return AUD_SUCCESS;
  } catch (const std::system_error &e) {
    return fromSystemError(e);
  } catch (const std::logic_error &) {
    return AUD_ERR_INVALIDSTATE;
  } catch (const std::exception &e) {
    std::cout << "Failed to initialise tls_tcp_client: " << e.what() << std::endl;
    return AUD_ERR_FAULT;
  }
}

// Applies from the next connect. The fingerprint is copied into the callback, so the caller's
// string need not outlive this call.
extern "C" aud_error_t tls_tcp_client_set_pinned_public_key(tls_tcp_client *client, const char *fingerprint) {
  if (client == nullptr || fingerprint == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  try {
    client->client->SetCustomVerifyCallback(
        [expected = std::string(fingerprint)](bool, asio::ssl::verify_context &ctx) {
          return Daved::TlsVerify::verifyPinnedKey(expected, ctx.native_handle());
        });
    return AUD_SUCCESS;
  } catch (const std::bad_alloc &) {
    return AUD_ERR_NOMEMORY;
  }
}

// Shares one slot with the pinned key: whichever of the two is set last is used.
extern "C" aud_error_t tls_tcp_client_set_use_native_trustchain(tls_tcp_client *client) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  client->client->SetCustomVerifyCallback([](bool, asio::ssl::verify_context &ctx) {
    return Daved::TlsVerify::verifyNativeTrust(ctx.native_handle());
  });
  return AUD_SUCCESS;
}

// From the next connect, the peer is checked against the certificates given at initialisation
// again.
extern "C" aud_error_t tls_tcp_client_clear_custom_verify_callback(tls_tcp_client *client) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  client->client->SetCustomVerifyCallback(nullptr);
  return AUD_SUCCESS;
}

// An exception is only logged, as there is no return value to carry it; progress is learned from
// the state callback.
extern "C" void tls_tcp_client_connect(tls_tcp_client *client, const char *host, uint16_t port) {
  if (client == nullptr || host == nullptr) {
    return;
  }
  auto keep = client->client;  // the handle may be deleted by the callback
  try {
    keep->Connect(host, port);
  } catch (const std::exception &e) {
    std::cerr << "Connect failed: " << e.what() << std::endl;
  }
}

// Succeeds even if there was no connection to end.
extern "C" aud_error_t tls_tcp_client_disconnect(tls_tcp_client *client) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto keep = client->client;  // the handle may be deleted by the callback
  keep->Disconnect();
  return AUD_SUCCESS;
}

// A null payload is accepted with length 0, for a message that consists of its header alone.
extern "C" void tls_tcp_client_enqueue_message(tls_tcp_client *client, unsigned int type,
                                               const uint8_t *payload, size_t length) {
  if (client == nullptr || (payload == nullptr && length != 0)) {
    return;
  }
  try {
    // Checked before the payload is copied, so an oversized length costs no allocation.
    if (length > kMaxOutboundPayload) {
      throw std::overflow_error("Payload size plus header size is too large to be handled");
    }
    const auto *bytes = reinterpret_cast<const signed char *>(payload);
    client->client->EnqueueMessage(type, std::vector<signed char>(bytes, bytes + length));
  } catch (const std::exception &e) {
    std::cerr << "tls_tcp_client_enqueue_message: " << e.what() << std::endl;
  }
}

// Any non-zero value of remote selects the peer's address, zero the local one.
extern "C" aud_error_t tls_tcp_client_get_address(tls_tcp_client *client, int remote, aud_sockaddr *out) {
  if (client == nullptr || out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return client->client->GetAddress(remote != 0, out);
}

// Adds to the caller's set instead of replacing it. Before initialisation there is no socket to
// add, which still counts as success.
extern "C" aud_error_t tls_tcp_client_get_sockets(tls_tcp_client *client, daved_sockets *sockets) {
  if (client == nullptr || sockets == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const aud_socket_t fd = client->client->GetSignalSocket();
  // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
  if (fd != AUD_SOCKET_INVALID && fd < FD_SETSIZE) {
    FD_SET(fd, &sockets->read_fds);
    // Only ever raises the bound: descriptor 7 turns 5 into 8 and leaves 12 alone.
    if (sockets->max_fd_plus_one < fd + 1) {
      sockets->max_fd_plus_one = fd + 1;
    }
  }
  return AUD_SUCCESS;
}

// Runs the queued events without looking at the sockets, so it may be called whether or not select
// reported anything.
extern "C" aud_error_t tls_tcp_client_process(tls_tcp_client *client, daved_sockets *) {
  if (client == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto keep = client->client;  // the handle may be deleted by a callback
  try {
    keep->Process();
  } catch (const std::bad_alloc &) {
    return AUD_ERR_NOMEMORY;
  } catch (const std::exception &e) {
    std::cerr << "tls_tcp_client_process: " << e.what() << std::endl;
    return AUD_ERR_FAULT;
  }
  return AUD_SUCCESS;
}
