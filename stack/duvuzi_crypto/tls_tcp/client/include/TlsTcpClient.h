// The client side of the Domain Manager's message channel: one TLS
// connection over TCP carrying the frames of tls_tcp_connection.h.
//
// Network I/O runs on a private I/O thread, one per connection attempt. That
// thread never changes the client's state and never calls the owner: each
// result (resolution, connection, handshake, activation, message, error) is
// pushed onto a Daved::EventQueue, and Process() runs them on the owner's
// thread, where every state change and every listener call happens. The owner
// watches GetSignalSocket() for reading in its event loop and calls Process()
// whenever it is readable.
//
// Every operation below is called on the owner's thread. Sockets and streams
// are touched only on the I/O thread while it runs; a disconnect stops and
// joins it before anything is closed or released, so nothing of the client
// is ever destroyed on the I/O thread.
#pragma once

#include "aud_error.h"
#include "aud_socket.h"
#include "tls_tcp_connection.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

enum ClientState { NotInitialised = 0, Disconnected = 1, Connecting = 2, Connected = 3 };

class ITlsTcpClientListener {
 public:
  virtual void OnStateChanged(ClientState state) = 0;
  virtual void OnMessage(unsigned int type, std::vector<signed char> payload) = 0;
  virtual ~ITlsTcpClientListener() = default;
};

using TlsVerifyFunction = std::function<bool(bool, asio::ssl::verify_context &)>;

class TlsTcpClient {
 public:
  // Resolution in place of the system's resolver, for tests that need a
  // name with several addresses: returns the endpoints in the order to try
  // them, or sets the error. Runs on the I/O thread.
  using ResolveHook = std::function<std::vector<asio::ip::tcp::endpoint>(
      const std::string &host, unsigned short port, std::error_code &error)>;

  TlsTcpClient(unsigned int receiveSync, unsigned int sendSync);
  ~TlsTcpClient();
  TlsTcpClient(const TlsTcpClient &) = delete;
  TlsTcpClient &operator=(const TlsTcpClient &) = delete;

  // Null detaches: no listener call follows.
  void SetListener(std::shared_ptr<ITlsTcpClientListener> listener);

  // Creates the TLS context trusting only the CA certificates of the PEM
  // text, and the event queue; state 1. Throws std::system_error when the
  // text holds no usable certificate, std::runtime_error when the queue
  // cannot be made, std::logic_error while connecting or connected.
  void InitialiseFromBuffer(const char *pem);

  // Used from the next Connect on; empty leaves the chain check to OpenSSL
  // against the context's CA certificates.
  void SetCustomVerifyCallback(TlsVerifyFunction verify);

  // Only in state 1: resolves the host, tries each endpoint in order, then
  // shakes hands with the host as TLS server name.
  void Connect(const std::string &host, unsigned short port);
  // In states 2 and 3: stops the I/O thread, drops queued events, state 1,
  // and the listener is told once. Otherwise nothing.
  void Disconnect();

  // Sent only while a connection exists (after the handshake); dropped
  // otherwise. Throws std::overflow_error for a payload too long for a frame.
  void EnqueueMessage(unsigned int type, std::vector<signed char> payload);

  // AUD_ERR_NOTCONN unless connected; AUD_ERR_AFNOSUPPORT for an IPv6 end.
  aud_error_t GetAddress(bool remote, aud_sockaddr *address) const;

  // AUD_SOCKET_INVALID before InitialiseFromBuffer.
  aud_socket_t GetSignalSocket() const;
  // Runs every queued event now. Exceptions of an event leave here.
  void Process();

  ClientState GetState() const;
  void SetResolveHookForTesting(ResolveHook hook);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The client object behind a flat handle (tls_tcp_client.h), for owners and
// tests that need the class operations; null for a null handle.
struct tls_tcp_client;
TlsTcpClient *tls_tcp_client_get_client(tls_tcp_client *client);
