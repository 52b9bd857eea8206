// A fake Daved Domain Manager for tests: a TLS listener with a minimal
// HTTP/1.1 server (identify and login) and the TLS channel listener with its
// 12-byte framing. It listens on 127.0.0.1 only, runs on one thread of its
// own, and answers through handlers that tests may replace, one per HTTP
// method and path and one for channel frames, so that later tests can plug
// the channel's dialects in. It records what it received for assertions and
// never prints anything (the requests carry credentials).
//
//   hostsim::FakeDomainManager dm;
//   dm.setHttpsIdentity({chainPem, keyPem});
//   dm.setChannelIdentity({chainPem, keyPem});
//   dm.setCredentials("user", "secret", "token-1");
//   dm.start();                       // ports chosen by the system
//   ... connect to 127.0.0.1:dm.httpsPort() ...
//   dm.waitFor([&] { return dm.httpRequests().size() == 2; });
//
// Built-in answers (until replaced with onHttp): GET /dapi gives ["v1","v2"];
// POST /api/login and POST /dapi/v2/login check the form's username and
// password and give the token and the channel port in the form of each
// version, or the rejection of each version.
//
// Frames use the fake's own codec. The channel expects frames starting with
// the client's sync word and sends the server's (both settable); a frame with
// another sync word is recorded and closes the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hostsim {

struct FakeHttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name (case-insensitive), or "".
  std::string header(const std::string &name) const;
  // The body as an application/x-www-form-urlencoded form, decoded.
  std::map<std::string, std::string> form() const;
};

struct FakeHttpResponse {
  enum class Fault {
    None,
    Silence,       // never answer; the connection stays open until stop()
    Slow,          // answer after `delay`
    CloseMidBody,  // announce the whole body, send half of it, close
    Oversize,      // a body of `oversizeBytes` bytes of JSON-ish filler
  };
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  Fault fault = Fault::None;
  std::chrono::milliseconds delay{0};
  size_t oversizeBytes = 0;
};

using FakeHttpHandler = std::function<FakeHttpResponse(const FakeHttpRequest &)>;

struct FakeChannelFrame {
  size_t session = 0;  // which connection it came on, counted from 1
  uint32_t sync = 0;
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

class FakeDomainManager;

// One connection on the channel listener. Handlers get it by reference on
// the fake's thread; it may be kept (shared) and used from any thread.
class FakeChannelSession {
 public:
  virtual ~FakeChannelSession() = default;
  virtual size_t id() const = 0;
  // A frame with the server's sync word, the type and the payload.
  virtual void sendFrame(uint32_t type, const std::vector<uint8_t> &payload) = 0;
  // Bytes as they are, for framing faults (several frames in one write, bad
  // sync words, frames cut into pieces).
  virtual void sendRaw(const std::vector<uint8_t> &bytes) = 0;
  virtual void close() = 0;
  // Bytes of the frames (or raw sends) written completely to the stream, so
  // far: what the client has taken in, its socket buffers included.
  virtual uint64_t bytesWritten() const = 0;
};

using FakeFrameHandler = std::function<void(FakeChannelSession &, const FakeChannelFrame &)>;
using FakeSessionHandler = std::function<void(FakeChannelSession &)>;

// Encodes one frame with the fake's own codec (big-endian header).
std::vector<uint8_t> fake_channel_frame(uint32_t sync, uint32_t type, const std::vector<uint8_t> &payload);

class FakeDomainManager {
 public:
  struct Identity {
    std::string certChainPem;  // leaf first
    std::string keyPem;
  };

  FakeDomainManager();
  ~FakeDomainManager();
  FakeDomainManager(const FakeDomainManager &) = delete;
  FakeDomainManager &operator=(const FakeDomainManager &) = delete;

  // The certificate of each listener; a change applies to connections
  // accepted afterwards (a key change between identify and login).
  void setHttpsIdentity(const Identity &identity);
  void setChannelIdentity(const Identity &identity);

  // What the built-in login handlers accept and answer. The version-2 login
  // announces `channelProtocolVersions` (empty: the key is left out).
  void setCredentials(const std::string &user, const std::string &password, const std::string &token);
  void setChannelProtocolVersions(const std::vector<int> &versions);
  // Sync words: expected from the client, sent by the server.
  void setChannelSyncWords(uint32_t fromClient, uint32_t toClient);

  // Binds 127.0.0.1 (port 0: chosen by the system) and starts the thread.
  // Throws std::runtime_error when a listener cannot be opened.
  void start(uint16_t httpsPort = 0, uint16_t channelPort = 0);
  // Closes every connection and joins the thread; also done by the
  // destructor.
  void stop();

  uint16_t httpsPort() const;
  uint16_t channelPort() const;

  void onHttp(const std::string &method, const std::string &path, FakeHttpHandler handler);
  void onFrame(FakeFrameHandler handler);
  void onChannelConnected(FakeSessionHandler handler);

  // Every channel session opened so far, in order.
  std::vector<std::shared_ptr<FakeChannelSession>> channelSessions() const;
  void sendFrameToAll(uint32_t type, const std::vector<uint8_t> &payload);
  void closeChannels();

  std::vector<FakeHttpRequest> httpRequests() const;
  std::vector<FakeChannelFrame> channelFrames() const;
  size_t httpsConnections() const;  // TLS handshakes completed
  size_t httpsHandshakeFailures() const;
  size_t channelHandshakeFailures() const;

  // Waits until the predicate holds, at most `bound`; true when it held.
  bool waitFor(const std::function<bool()> &predicate,
               std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hostsim
