// The TLS channel client: owner-thread state machine over an I/O thread.
#include "TlsTcpClient.h"

#include "EventQueue.h"

#include <openssl/ssl.h>

#include <cstring>
#include <deque>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

using asio::ip::tcp;

namespace {

using Endpoints = std::deque<tcp::endpoint>;

// Uses the endpoint's own stream operator, so an IPv6 address comes out in brackets, as in
// [::1]:443, and stays distinct from the port.
std::string endpointText(const tcp::endpoint &endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Outbound bytes (the token frame among them) on their way: wiped however
// they go, handed on or dropped with a handler that never runs.
class WipedBytes {
 public:
  // Takes the bytes over by move, so the caller's vector leaves no second copy behind to wipe.
  explicit WipedBytes(std::vector<signed char> bytes) : bytes_(std::move(bytes)) {}
  WipedBytes(WipedBytes &&other) noexcept = default;  // leaves the other empty
  WipedBytes &operator=(WipedBytes &&) = delete;
  // Runs on an emptied object as well; the wipe then finds no bytes and does nothing.
  ~WipedBytes() { tls_tcp_wipe(bytes_); }
  std::vector<signed char> &bytes() { return bytes_; }

 private:
  std::vector<signed char> bytes_;
};

}  // namespace

// Everything that one connection attempt's I/O thread touches. The owner
// creates it in Connect and destroys it in the disconnect after joining the
// thread; handlers on the I/O thread refer to it by plain pointer, because
// they only ever run while it exists.
struct ConnectionAttempt {
  // The number given here never changes and is copied into the attempt's events, which is how a
  // late event is told from one of the present attempt.
  explicit ConnectionAttempt(uint64_t generation) : generation(generation) {}

  const uint64_t generation;
  // Declared before the resolver, stream and connection that use it, so that it is destroyed after
  // them.
  asio::io_context io;
  tcp::resolver resolver{io};
  std::shared_ptr<tls_stream> stream;
  std::shared_ptr<connection_base> connection;
  // The connection refers to this object only weakly, so this member is what keeps the reports
  // coming while the attempt lives.
  std::shared_ptr<connection_cb> events;
  std::thread thread;
  // Keeps io.run() from returning while no handler is pending, for instance between a finished
  // resolve and the connect that the owner thread has yet to post.
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

// Does the work behind TlsTcpClient. Connect starts a thread that runs the attempt's io_context;
// each asynchronous step there pushes its result onto queue_, and Process() on the owner thread
// takes it up and posts the next step: resolve, connect, handshake, then the connection's start.
// The members are therefore touched on the owner thread alone and carry no lock, while the stream
// is used on the I/O thread until that thread has been joined.
class TlsTcpClient::Impl : public std::enable_shared_from_this<TlsTcpClient::Impl> {
 public:
  Impl(unsigned int receiveSync, unsigned int sendSync) : receiveSync_(receiveSync), sendSync_(sendSync) {}
  // Drops the listener before disconnecting, so the final state change is reported to nobody.
  ~Impl() {
    listener_.reset();
    toDisconnectedState();
  }

  void InitialiseFromBuffer(const char *pem);
  void Connect(const std::string &host, unsigned short port);
  void EnqueueMessage(unsigned int type, std::vector<signed char> payload);
  aud_error_t GetAddress(bool remote, aud_sockaddr *address) const;
  void toDisconnectedState();

  void Process() {
    // The local copy keeps the queue alive if an event handler releases the last outside reference
    // to this object.
    if (auto queue = queue_) {
      queue->Process();
    }
  }

  // Invalid until InitialiseFromBuffer has made the queue.
  aud_socket_t signalSocket() const { return queue_ ? queue_->GetSignalSocket() : AUD_SOCKET_INVALID; }

  const unsigned int receiveSync_;
  const unsigned int sendSync_;
  std::shared_ptr<asio::ssl::context> context_;
  // Made by the first initialisation and reused by later ones, so the signal socket keeps coming
  // from the same queue.
  std::shared_ptr<Daved::EventQueue> queue_;
  std::shared_ptr<ITlsTcpClientListener> listener_;
  // Initialising leads to Disconnected, Connect to Connecting, and the connection's onActive to
  // Connected; every failure goes back to Disconnected through toDisconnectedState.
  ClientState state_ = NotInitialised;
  std::string host_;
  // Read when Connect sets up the stream, so a change made during an attempt counts from the next
  // one.
  TlsVerifyFunction customVerify_;
  ResolveHook resolveHook_;
  std::unique_ptr<ConnectionAttempt> attempt_;
  // Raised before each attempt, so the first one is number 1 and a number is not used again by
  // this object.
  uint64_t generations_ = 0;
  // True during the teardown in toDisconnectedState; events that would run meanwhile are dropped.
  bool disconnecting_ = false;
  // Written after a successful handshake and kept after a disconnect, which is why GetAddress
  // checks the state before using them.
  tcp::endpoint localEndpoint_, remoteEndpoint_;

 private:
  // Pushes an owner-thread event of the given attempt. Runs on the I/O
  // thread, so it holds the Impl only weakly and locks it on the owner's.
  template <typename F>
  static void push(const std::shared_ptr<Daved::EventQueue> &queue, std::weak_ptr<Impl> weak,
                   uint64_t generation, F &&event) {
    try {
      queue->Push([weak, generation, event = std::forward<F>(event)]() mutable {
        auto self = weak.lock();
        // Drops events that no longer apply. If attempt 1 failed and the listener has connected
        // again, an event still carrying generation 1 meets attempt 2 here and must not tear it
        // down.
        if (!self || self->disconnecting_ || !self->attempt_ || self->attempt_->generation != generation) {
          return;
        }
        event(*self);
      });
    } catch (const std::exception &) {
      // Out of memory on the I/O thread: nothing can be handed over.
    }
  }

  void startResolve();
  void onResolved(const std::error_code &error, Endpoints endpoints);
  void connectTo(Endpoints endpoints);
  void onConnected(const std::error_code &error, Endpoints remaining);
  void onHandshake(const std::error_code &error, tcp::endpoint local, tcp::endpoint remote);
  void tell(ClientState state) {
    if (auto listener = listener_) {
      listener->OnStateChanged(state);
    }
  }

  friend class ChannelEvents;
};

// The connection's owner interface: turns each report into an event.
class ChannelEvents : public connection_cb {
 public:
  // Holds the queue strongly, so a push from the I/O thread has somewhere to go, and the client
  // weakly, so the connection's reports do not keep the client alive.
  ChannelEvents(std::shared_ptr<Daved::EventQueue> queue, std::weak_ptr<TlsTcpClient::Impl> client,
                uint64_t generation)
      : queue_(std::move(queue)), client_(std::move(client)), generation_(generation) {}

  // The kind of error makes no difference: any of them ends the attempt, on the owner thread,
  // since the disconnect joins the thread that calls this.
  void onError(std::shared_ptr<connection_base>, ErrorType) override {
    TlsTcpClient::Impl::push(queue_, client_, generation_,
                             [](TlsTcpClient::Impl &c) { c.toDisconnectedState(); });
  }
  void onActive(std::shared_ptr<connection_base>) override {
    TlsTcpClient::Impl::push(queue_, client_, generation_, [](TlsTcpClient::Impl &c) {
      // Set before the listener is told, so that GetState and GetAddress already work inside its
      // callback.
      c.state_ = Connected;
      c.tell(Connected);
    });
  }
  void onMessage(std::shared_ptr<connection_base> connection, message_header_t header,
                 std::vector<signed char> payload) override {
    // The payload is moved along, not copied, and the connection is held weakly so that waiting
    // messages cannot prolong its life.
    TlsTcpClient::Impl::push(
        queue_, client_, generation_,
        [type = header.type, payload = std::move(payload),
         connection = std::weak_ptr<connection_base>(connection)](TlsTcpClient::Impl &c) mutable {
          // Reported however the listener returns, so reading goes on.
          struct Processed {
            // Gives the frame's share of the inbound allowance back from its destructor, hence
            // also when the listener throws. The length is taken before the payload is moved away,
            // since a moved-from vector would report the wrong size.
            std::weak_ptr<connection_base> connection;
            size_t length;
            ~Processed() {
              if (auto live = connection.lock()) {
                live->inboundProcessed(length);
              }
            }
          } processed{connection, payload.size()};
          if (auto listener = c.listener_) {
            listener->OnMessage(type, std::move(payload));
          }
        });
  }

 private:
  std::shared_ptr<Daved::EventQueue> queue_;
  std::weak_ptr<TlsTcpClient::Impl> client_;
  uint64_t generation_;
};

// Builds the context completely before storing it: if the PEM text is rejected with an exception,
// the earlier context, queue and state remain as they were.
void TlsTcpClient::Impl::InitialiseFromBuffer(const char *pem) {
  // Replacing the trust settings is refused while an attempt is under way.
  if (state_ == Connecting || state_ == Connected) {
    throw std::logic_error("tls_tcp_client is in use");
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  const std::string text = pem ? pem : "";
  context->add_certificate_authority(asio::buffer(text));
  auto queue = queue_ ? queue_ : std::make_shared<Daved::EventQueue>();
  context_ = std::move(context);
  queue_ = std::move(queue);
  state_ = Disconnected;
}

// Returns without waiting for the network; the outcome arrives through Process(). A call in any
// state but Disconnected is ignored, which covers a client not yet initialised and one already
// connecting.
void TlsTcpClient::Impl::Connect(const std::string &host, unsigned short port) {
  if (state_ != Disconnected) {
    return;
  }
  std::cout << "Connecting to TLS TCP endpoint: " << host << ":" << port << std::endl;
  state_ = Connecting;
  auto attempt = std::make_unique<ConnectionAttempt>(++generations_);
  attempt->stream = std::make_shared<tls_stream>(attempt->io, *context_);
  // The stream's settings override those inherited from the context, so the choice of check is
  // made anew for each attempt.
  if (customVerify_) {
    attempt->stream->set_verify_mode(asio::ssl::verify_fail_if_no_peer_cert);
    attempt->stream->set_verify_callback(customVerify_);
  } else {
    attempt->stream->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  // Kept because onConnected needs the name later, for the handshake.
  host_ = host;
  attempt_ = std::move(attempt);
  ConnectionAttempt *a = attempt_.get();
  auto queue = queue_;
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint64_t generation = a->generation;
  // Both ways of resolving end in this one function, which carries the result over to onResolved
  // on the owner thread.
  auto resolved = [queue, weak, generation](const std::error_code &error, Endpoints endpoints) {
    push(queue, weak, generation, [error, endpoints = std::move(endpoints)](Impl &c) mutable {
      c.onResolved(error, std::move(endpoints));
    });
  };
  if (resolveHook_) {
    // Posted rather than called, so the hook runs on the I/O thread and its result takes the same
    // route as a real lookup.
    asio::post(a->io, [hook = resolveHook_, host, port, resolved] {
      std::error_code error;
      auto list = hook(host, port, error);
      resolved(error, Endpoints(list.begin(), list.end()));
    });
  } else {
    // The flag limits the answer to address families that this machine has configured.
    a->resolver.async_resolve(host, std::to_string(port), tcp::resolver::address_configured,
                              [resolved](const std::error_code &error, tcp::resolver::results_type results) {
                                Endpoints endpoints;
                                for (const auto &entry : results) {
                                  endpoints.push_back(entry.endpoint());
                                }
                                resolved(error, std::move(endpoints));
                              });
  }
  // Must exist before the thread starts, or run() could return as soon as the resolve was done.
  a->work =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(a->io.get_executor());
  try {
    a->thread = std::thread([a, queue, weak, generation] {
      // An exception from a handler must not end the thread (or the
      // process): it becomes an error event and the loop goes on until the
      // owner stops it.
      for (;;) {
        try {
          a->io.run();
          // A normal return from run() means that the owner has stopped the context; after an
          // exception the loop calls run() again.
          return;
        } catch (const std::exception &e) {
          push(queue, weak, generation, [what = std::string(e.what())](Impl &c) {
            std::cerr << "TLS TCP I/O failed: " << what << std::endl;
            c.toDisconnectedState();
          });
        } catch (...) {
          push(queue, weak, generation, [](Impl &c) { c.toDisconnectedState(); });
        }
      }
    });
  } catch (const std::system_error &e) {
    std::cerr << "TLS TCP I/O thread failed to start: " << e.what() << std::endl;
    // The listener still sees Connecting followed by Disconnected, as with a failure that comes
    // later. The disconnect copes with a thread that never started, because it joins only a
    // joinable one.
    tell(Connecting);
    toDisconnectedState();
    return;
  }
  // Comes last because the listener may disconnect from inside the call, which destroys the
  // attempt that the pointer above refers to.
  tell(Connecting);
}

void TlsTcpClient::Impl::onResolved(const std::error_code &error, Endpoints endpoints) {
  // A lookup that succeeds but finds nothing is treated as a failure; connectTo needs at least one
  // endpoint.
  if (error || endpoints.empty()) {
    std::cout << "Resolve failed: " << (error ? error.message() : std::string("no address")) << "\n";
    toDisconnectedState();
    return;
  }
  if (state_ != Connecting) {
    return;
  }
  std::cout << "Trying first resolved endpoint: " << endpointText(endpoints.front()) << "\n";
  connectTo(std::move(endpoints));
}

// Tries the first endpoint and hands the rest on to onConnected. With A, B and C, a refusal by A
// brings back {B, C}, then B is tried with {C} left over, and a refusal by C leaves an empty list,
// which ends the attempt.
void TlsTcpClient::Impl::connectTo(Endpoints endpoints) {
  ConnectionAttempt *a = attempt_.get();
  auto queue = queue_;
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint64_t generation = a->generation;
  asio::post(a->io, [a, queue, weak, generation, endpoints = std::move(endpoints)]() mutable {
    const tcp::endpoint endpoint = endpoints.front();
    endpoints.pop_front();
    auto connected = [queue, weak, generation](const std::error_code &error, Endpoints remaining) {
      push(queue, weak, generation, [error, remaining = std::move(remaining)](Impl &c) mutable {
        c.onConnected(error, std::move(remaining));
      });
    };
    auto &socket = a->stream->next_layer();
    std::error_code error;
    // The socket of a failed try is still open and may be of the other address family; it has to
    // be closed before it can be opened for the next endpoint.
    if (socket.is_open()) {
      socket.close(error);
    }
    socket.open(endpoint.protocol(), error);
    if (error) {
      // Reported like a refused connect, so a family that cannot be opened merely moves on to the
      // next endpoint.
      connected(error, std::move(endpoints));
      return;
    }
    socket.async_connect(endpoint,
                         [connected, endpoints = std::move(endpoints)](const std::error_code &e) mutable {
                           connected(e, std::move(endpoints));
                         });
  });
}

void TlsTcpClient::Impl::onConnected(const std::error_code &error, Endpoints remaining) {
  if (error) {
    std::cerr << "Connect failed: " << error.message() << "\n";
    if (remaining.empty()) {
      toDisconnectedState();
      return;
    }
    std::cout << "Trying next resolved endpoint: " << endpointText(remaining.front()) << "\n";
    connectTo(std::move(remaining));
    return;
  }
  if (state_ != Connecting) {
    return;
  }
  ConnectionAttempt *a = attempt_.get();
  auto queue = queue_;
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint64_t generation = a->generation;
  // The host is copied into the handler, because host_ belongs to the owner thread.
  asio::post(a->io, [a, queue, weak, generation, host = host_] {
    // The server name doubles as the name the platform-trust check compares.
    SSL_set_tlsext_host_name(a->stream->native_handle(), host.c_str());
    a->stream->async_handshake(asio::ssl::stream_base::client, [a, queue, weak,
                                                                generation](const std::error_code &error) {
      // The addresses are read here, on the thread that is using the socket. A failed read yields
      // a default endpoint instead of an exception.
      std::error_code ignored;
      const tcp::endpoint local = a->stream->next_layer().local_endpoint(ignored);
      const tcp::endpoint remote = a->stream->next_layer().remote_endpoint(ignored);
      push(queue, weak, generation, [error, local, remote](Impl &c) { c.onHandshake(error, local, remote); });
    });
  });
}

// Success does not yet mean Connected: that state follows when the connection has started on the
// I/O thread and its onActive event has been processed.
void TlsTcpClient::Impl::onHandshake(const std::error_code &error, tcp::endpoint local,
                                     tcp::endpoint remote) {
  if (error) {
    std::cout << "Handshake failed: " << error.message() << "\n";
    toDisconnectedState();
    return;
  }
  ConnectionAttempt *a = attempt_.get();
  localEndpoint_ = local;
  remoteEndpoint_ = remote;
  a->events = std::make_shared<ChannelEvents>(queue_, weak_from_this(), a->generation);
  a->connection = std::make_shared<tls_tcp_connection>(a->stream, a->events, receiveSync_);
  // Posted after the connection is stored and before the owner thread can do anything else, so
  // start() is queued ahead of any frame from EnqueueMessage.
  asio::post(a->io, [connection = a->connection] { connection->start(); });
}

// Drops the message silently until the handshake has produced a connection.
void TlsTcpClient::Impl::EnqueueMessage(unsigned int type, std::vector<signed char> payload) {
  // Takes the payload over at once, so it is wiped on every way out, including the early return
  // and an exception while the frame is built.
  WipedBytes owned(std::move(payload));
  if (!attempt_ || !attempt_->connection) {
    return;
  }
  const auto &bytes = owned.bytes();
  WipedBytes frame(tls_tcp_make_frame(sendSync_, type, bytes.data(), bytes.size()));
  // The handler owns the frame: if a disconnect destroys it before it has run, the bytes are still
  // wiped.
  asio::post(attempt_->io, [connection = attempt_->connection, frame = std::move(frame)]() mutable {
    connection->enqueueMessage(std::move(frame.bytes()));
  });
}

// Answers from the endpoints saved at the handshake and touches no socket.
aud_error_t TlsTcpClient::Impl::GetAddress(bool remote, aud_sockaddr *address) const {
  if (state_ != Connected || !attempt_ || !attempt_->connection) {
    return AUD_ERR_NOTCONN;
  }
  const tcp::endpoint &endpoint = remote ? remoteEndpoint_ : localEndpoint_;
  // An IPv6 endpoint, an IPv4-mapped one included, has no answer here.
  if (!endpoint.address().is_v4()) {
    return AUD_ERR_AFNOSUPPORT;
  }
  const auto bytes = endpoint.address().to_v4().to_bytes();
  uint32_t inaddr;
  static_assert(sizeof inaddr == 4);
  std::memcpy(&inaddr, bytes.data(), 4);
  return aud_sockaddr_init_inet(address, inaddr, endpoint.port());
}

// The one way back to Disconnected, for failures and for the caller's own disconnect. It must run
// on the owner thread, since the I/O thread cannot join itself.
void TlsTcpClient::Impl::toDisconnectedState() {
  // A repeated call does nothing, so the listener hears of each disconnect once.
  if (state_ != Connecting && state_ != Connected) {
    return;
  }
  disconnecting_ = true;
  if (attempt_) {
    ConnectionAttempt &a = *attempt_;
    // Stop and join first: from here on no other thread touches the
    // sockets, so closing and releasing them is safe.
    a.work.reset();
    // Makes run() return without working through the handlers still queued; releasing the work
    // guard alone would leave the join waiting for pending network operations.
    a.io.stop();
    if (a.thread.joinable()) {
      a.thread.join();
    }
    std::error_code ignored;
    a.resolver.cancel();
    if (a.connection) {
      a.connection->deactivate();
    }
    if (a.stream && a.stream->next_layer().is_open()) {
      a.stream->next_layer().close(ignored);
    }
    a.connection.reset();
    a.stream.reset();
    attempt_.reset();  // destroys the handlers still queued on its io_context
  }
  if (queue_) {
    // After the join nothing can push any more, so no result of the old attempt follows the
    // clearing.
    queue_->Clear();
  }
  disconnecting_ = false;
  // Set before the listener is told, so that it may call Connect again from its callback.
  state_ = Disconnected;
  tell(Disconnected);
}

// The Impl has to be held by a shared_ptr, because weak_from_this() supplies the reference that
// its events carry.
TlsTcpClient::TlsTcpClient(unsigned int receiveSync, unsigned int sendSync)
    : impl_(std::make_shared<Impl>(receiveSync, sendSync)) {}

// Releases the Impl, whose destructor stops and joins the I/O thread; if this happens inside a
// listener call, the caller's local copy puts that off until the call returns.
TlsTcpClient::~TlsTcpClient() = default;

void TlsTcpClient::SetListener(std::shared_ptr<ITlsTcpClientListener> listener) {
  impl_->listener_ = std::move(listener);
}

void TlsTcpClient::InitialiseFromBuffer(const char *pem) {
  impl_->InitialiseFromBuffer(pem);
}

// Takes effect at the next Connect; an empty function brings back the check against the loaded
// certificates.
void TlsTcpClient::SetCustomVerifyCallback(TlsVerifyFunction verify) {
  impl_->customVerify_ = std::move(verify);
}

void TlsTcpClient::Connect(const std::string &host, unsigned short port) {
  // The Impl may be released from inside a listener call; keep it for the
  // duration.
  auto impl = impl_;
  impl->Connect(host, port);
}

void TlsTcpClient::Disconnect() {
  auto impl = impl_;
  impl->toDisconnectedState();
}

void TlsTcpClient::EnqueueMessage(unsigned int type, std::vector<signed char> payload) {
  impl_->EnqueueMessage(type, std::move(payload));
}

aud_error_t TlsTcpClient::GetAddress(bool remote, aud_sockaddr *address) const {
  return impl_->GetAddress(remote, address);
}

aud_socket_t TlsTcpClient::GetSignalSocket() const {
  return impl_->signalSocket();
}

// Listener calls for network results happen in here, so the Impl is held until the last of them
// has returned.
void TlsTcpClient::Process() {
  auto impl = impl_;
  impl->Process();
}

ClientState TlsTcpClient::GetState() const {
  return impl_->state_;
}

// An empty hook restores the normal resolver.
void TlsTcpClient::SetResolveHookForTesting(ResolveHook hook) {
  impl_->resolveHook_ = std::move(hook);
}
