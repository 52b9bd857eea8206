// The fake Domain Manager: HTTPS and TLS channel listeners on one thread.
#include "fake_domain_manager.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace hostsim {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Caps buffer_ in HttpConnection: a head that does not end within this size makes the read fail,
// and the connection closes without an answer.
constexpr size_t kMaxHttpHead = 64 * 1024;
constexpr size_t kMaxHttpBody = 1024 * 1024;
// Checked before the payload buffer is sized, because the length field alone could ask for almost
// 4 GiB.
constexpr uint32_t kMaxChannelPayload = 64u * 1024u * 1024u;

// The lambda takes unsigned char because tolower() is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips blanks at both ends and a carriage return at the end: " 12 " has b = 1 and e = 2, which
// leaves "12".
std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    return "";
  }
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Gives -1 for anything but a hex digit, which formDecode() uses to tell a real escape from a
// plain percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes '+' to a space and "%41" to 4 * 16 + 1 = 65, 'A'. An incomplete or malformed escape such
// as "%4" or "%zz" is kept as it stands.
std::string formDecode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char *reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Takes over the caller's reference to value and releases it, so the caller must not use value
// afterwards. A failed dump gives an empty string. The text comes from jansson's allocator as a C
// string and has to be freed here.
std::string dumpJson(json_t *value) {
  char *text = json_dumps(value, JSON_COMPACT);
  json_decref(value);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// Throws when the PEM text cannot be used. The certificate goes in before the key, so that OpenSSL
// can refuse a key that does not belong to it.
std::shared_ptr<asio::ssl::context> makeContext(const FakeDomainManager::Identity &identity) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds);
  ctx->use_certificate_chain(asio::buffer(identity.certChainPem));
  ctx->use_private_key(asio::buffer(identity.keyPem), asio::ssl::context::pem);
  return ctx;
}

// Each byte is widened to uint32_t before the shift; as a plain int, 0xFF << 24 would not fit.
uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void putBe32(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// The header is sync word, type and length, 4 bytes each, and the length counts the payload only:
// a payload of 3 bytes gives a frame of 15 with 3 in the length field.
std::vector<uint8_t> fake_channel_frame(uint32_t sync, uint32_t type, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out;
  out.reserve(12 + payload.size());
  putBe32(out, sync);
  putBe32(out, type);
  putBe32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string FakeHttpRequest::header(const std::string &name) const {
  const std::string wanted = lower(name);
  for (const auto &h : headers) {
    if (lower(h.first) == wanted) {
      return h.second;
    }
  }
  return "";
}

// Splits at '&' first and decodes afterwards, so that an encoded "%26" stays inside its value.
// "a=1&b" gives a = "1" and b = "". For a repeated key the last value wins, and an empty body
// gives an empty map.
std::map<std::string, std::string> FakeHttpRequest::form() const {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) {
      end = body.size();
    }
    const std::string pair = body.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (!pair.empty()) {
      // Without '=' eq is npos, so substr(0, eq) takes the whole pair as the key.
      out[formDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : formDecode(pair.substr(eq + 1));
    }
    at = end + 1;
  }
  return out;
}

// Holds everything the fake's thread and the test threads share. The acceptors, once started, and
// liveHttp belong to the fake's thread and have no lock; settings, handlers and recorded data are
// guarded by the mutex. It is held by shared_ptr so that pending accept handlers and the thread
// keep it alive.
class FakeDomainManager::Impl : public std::enable_shared_from_this<FakeDomainManager::Impl> {
 public:
  class HttpConnection;
  class ChannelSession;

  asio::io_context io;
  // Keeps io.run() from returning for lack of work until stop() resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor httpsAcceptor{io};
  tcp::acceptor channelAcceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Shared, so a connection made with an earlier identity keeps its context after a setter has
  // replaced this one.
  std::shared_ptr<asio::ssl::context> httpsContext, channelContext;
  // Keyed by method and path without the query; the match is exact, case included.
  std::map<std::pair<std::string, std::string>, FakeHttpHandler> httpHandlers;
  FakeFrameHandler frameHandler;
  FakeSessionHandler sessionHandler;
  std::string user = "user", password = "password", token = "token";
  std::vector<int> channelVersions{2, 1};
  uint32_t syncFromClient = 0xB91A3726u, syncToClient = 0xB91A3725u;
  uint16_t httpsPortValue = 0, channelPortValue = 0;

  std::vector<FakeHttpRequest> requests;
  std::vector<FakeChannelFrame> frames;
  size_t httpsHandshakes = 0, httpsFailures = 0, channelFailures = 0;
  // Owns the open HTTP connections. One that got a Silence answer has no pending operation, so
  // this entry is all that keeps it alive.
  std::set<std::shared_ptr<HttpConnection>> liveHttp;
  // Filled after a successful handshake and not trimmed when a session closes, so closed sessions
  // stay listed.
  std::vector<std::shared_ptr<Impl::ChannelSession>> sessions;

  uint64_t version = 0;  // counts changes, so that waiters miss none
  // Advances for each accepted connection, so a failed handshake leaves a gap in the ids of the
  // listed sessions.
  size_t nextSessionId = 1;

  // Applies a change to the recorded data and wakes waitFor(). The change runs with the mutex
  // held, so it must not lock it again, nor call a test's handler, which might. The version rises
  // under the same lock, so a waiter cannot see one without the other.
  template <typename F>
  void record(F &&change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
      ++version;
    }
    changed.notify_all();
  }

  void installDefaultHandlers();
  void acceptHttps();
  void acceptChannel();
  FakeHttpResponse answer(const FakeHttpRequest &request);
};

// Serves one request on one TLS connection, then closes it. Control runs start, readHead,
// parseHead, readBody, dispatch, respond, finish, all on the fake's thread, and each pending
// operation captures a shared pointer that keeps the object alive. A read error goes straight to
// finish().
class FakeDomainManager::Impl::HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(std::shared_ptr<Impl> owner, tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
      : owner_(owner), ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_), timer_(owner->io) {}

  void start() {
    auto self = shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server, [self](const std::error_code &error) {
      auto owner = self->owner_.lock();
      if (!owner) {
        return;
      }
      if (error) {
        owner->record([&] { ++owner->httpsFailures; });
        self->finish();
        return;
      }
      owner->record([&] { ++owner->httpsHandshakes; });
      self->readHead();
    });
  }

  // Cancelling the timer makes a Slow answer that is still waiting end with an error, so it is not
  // sent. Closing the socket likewise aborts pending reads and writes. liveHttp is left alone, so
  // stop() can call this while it walks the set.
  void close() {
    std::error_code ignored;
    timer_.cancel();
    stream_.lowest_layer().close(ignored);
  }

 private:
  void finish() {
    close();
    if (auto owner = owner_.lock()) {
      // May drop the last stored reference; the caller's captured self keeps the object valid
      // until the callback returns.
      owner->liveHttp.erase(shared_from_this());
    }
  }

  void readHead() {
    auto self = shared_from_this();
    // The read may take in more than the head. headLength counts up to and including the blank
    // line, and parseHead() keeps the rest as the start of the body.
    asio::async_read_until(stream_, buffer_, "\r\n\r\n",
                           [self](const std::error_code &error, size_t headLength) {
                             if (error) {
                               self->finish();
                               return;
                             }
                             self->parseHead(headLength);
                           });
  }

  // Splits the head into request line and headers and checks the body length before anything more
  // is read. A request refused here gets a 400 and does not appear in the recorded requests, since
  // recording happens in dispatch().
  void parseHead(size_t headLength) {
    std::string data(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    buffer_.consume(buffer_.size());
    std::string head = data.substr(0, headLength);
    pendingBody_ = data.substr(headLength);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    // The target is what lies between the first and the last space: in "GET /dapi HTTP/1.1" these
    // are at 3 and 9, which gives "/dapi". With a single space both positions are equal and the
    // line is refused.
    const size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      respond({400, "text/plain", "bad request line"});
      return;
    }
    request_.method = requestLine.substr(0, sp1);
    request_.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    request_.version = requestLine.substr(sp2 + 1);
    size_t at = lineEnd + 2;
    while (at < head.size()) {
      const size_t end = head.find("\r\n", at);
      // An empty line, where end equals at, closes the headers.
      if (end == std::string::npos || end == at) {
        break;
      }
      const std::string line = head.substr(at, end - at);
      const size_t colon = line.find(':');
      // A line without a colon is skipped, not refused.
      if (colon != std::string::npos) {
        request_.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      at = end + 2;
    }
    size_t length = 0;
    const std::string lengthText = request_.header("Content-Length");
    if (!lengthText.empty()) {
      try {
        // stoul() throws on text that is no number or is too large. A negative number wraps to a
        // huge one and fails the limit below.
        length = std::stoul(lengthText);
      } catch (const std::exception &) {
        respond({400, "text/plain", "bad length"});
        return;
      }
    }
    // Without a Content-Length the length is 0, so any byte after the head is refused, as is a
    // second request sent along with the first.
    if (length > kMaxHttpBody || pendingBody_.size() > length) {
      respond({400, "text/plain", "bad body"});
      return;
    }
    bodyLength_ = length;
    readBody();
  }

  // Runs at most twice: if 10 of 30 bytes came with the head, it reads the other 20 and calls
  // itself to finish. async_read() succeeds only when chunk_ is full.
  void readBody() {
    if (pendingBody_.size() >= bodyLength_) {
      request_.body = pendingBody_.substr(0, bodyLength_);
      dispatch();
      return;
    }
    auto self = shared_from_this();
    chunk_.resize(bodyLength_ - pendingBody_.size());
    asio::async_read(stream_, asio::buffer(chunk_), [self](const std::error_code &error, size_t n) {
      if (error) {
        self->finish();
        return;
      }
      self->pendingBody_.append(self->chunk_.data(), n);
      self->readBody();
    });
  }

  void dispatch() {
    auto owner = owner_.lock();
    if (!owner) {
      return;
    }
    // Recorded before the answer is made, so a test that has the answer also finds the request,
    // and a Silence request can be waited for.
    owner->record([&] { owner->requests.push_back(request_); });
    // The handler runs on the fake's only thread; while it blocks, no other connection is served.
    FakeHttpResponse response = owner->answer(request_);
    switch (response.fault) {
      case FakeHttpResponse::Fault::Silence:
        return;  // kept open in liveHttp until stop()
      case FakeHttpResponse::Fault::Slow: {
        auto self = shared_from_this();
        // A timer instead of a sleep, so the thread goes on serving other connections during the
        // delay.
        timer_.expires_after(response.delay);
        timer_.async_wait([self, response](const std::error_code &error) mutable {
          if (!error) {
            response.fault = FakeHttpResponse::Fault::None;
            self->respond(response);
          }
        });
        return;
      }
      // CloseMidBody and Oversize come here too; respond() applies them.
      default:
        respond(response);
    }
  }

  // Builds and sends the whole answer, then closes. The announced length is taken before a
  // CloseMidBody cut: a body of 10 bytes announces 10 and sends 5.
  void respond(const FakeHttpResponse &response) {
    std::string body = response.body;
    size_t announced = body.size();
    if (response.fault == FakeHttpResponse::Fault::Oversize) {
      // The brackets and quotes take 4 bytes, so 1000 asks for 996 fillers and the body is exactly
      // 1000 long. Sizes of 4 or less give the 4 bytes [""].
      body = "[\"" + std::string(response.oversizeBytes > 4 ? response.oversizeBytes - 4 : 0, 'v') + "\"]";
      announced = body.size();
    } else if (response.fault == FakeHttpResponse::Fault::CloseMidBody) {
      body = body.substr(0, body.size() / 2);
    }
    out_ = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
           "\r\nContent-Type: " + response.contentType + "\r\nContent-Length: " + std::to_string(announced) +
           "\r\nConnection: close\r\n\r\n" + body;
    auto self = shared_from_this();
    // out_ is a member because the write uses its memory until the callback. The connection ends
    // there whether the write succeeded or not.
    asio::async_write(stream_, asio::buffer(out_), [self](const std::error_code &, size_t) {
      std::error_code ignored;
      self->stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      self->finish();
    });
  }

  // Weak, because Impl owns this object through liveHttp and a strong pointer back would form a
  // cycle.
  std::weak_ptr<Impl> owner_;
  // Must stay declared before stream_, which is constructed from *ctx_.
  std::shared_ptr<asio::ssl::context> ctx_;
  TlsStream stream_;
  asio::steady_timer timer_;
  asio::streambuf buffer_{kMaxHttpHead};
  FakeHttpRequest request_;
  std::string pendingBody_;
  std::vector<char> chunk_;
  size_t bodyLength_ = 0;
  std::string out_;
};

// One channel connection, reading frames in a loop while writing queued blocks one at a time.
// sendFrame(), sendRaw() and close() may come from any thread and post their work to the stream's
// executor, so the queue, the flags and the stream are touched by the fake's thread alone and need
// no lock. Only written_ is read directly from outside, hence the atomic.
class FakeDomainManager::Impl::ChannelSession : public FakeChannelSession,
                                                public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(std::shared_ptr<Impl> owner, tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                 size_t id)
      : owner_(owner), ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_), id_(id), header_(12) {}

  size_t id() const override { return id_; }

  void sendFrame(uint32_t type, const std::vector<uint8_t> &payload) override {
    uint32_t sync = 0;
    if (auto owner = owner_.lock()) {
      // The sync word is read at each call, so a change by setChannelSyncWords() applies to the
      // next frame. Because this takes the mutex, session and frame handlers must be called
      // without it.
      std::lock_guard<std::mutex> lock(owner->mutex);
      sync = owner->syncToClient;
    }
    sendRaw(fake_channel_frame(sync, type, payload));
  }

  void sendRaw(const std::vector<uint8_t> &bytes) override {
    auto self = shared_from_this();
    // The bytes are copied into the posted task, so the caller's vector may go away. Blocks posted
    // by one thread leave in the order of its calls.
    asio::post(stream_.get_executor(), [self, bytes] {
      self->queue_.push_back(bytes);
      self->writeNext();
    });
  }

  // Does not wait for the queue: blocks not yet written when the posted task runs are dropped.
  void close() override {
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->closeNow(); });
  }

  uint64_t bytesWritten() const override { return written_.load(); }

  void start() {
    auto self = shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server, [self](const std::error_code &error) {
      auto owner = self->owner_.lock();
      if (!owner) {
        return;
      }
      if (error) {
        owner->record([&] { ++owner->channelFailures; });
        self->closeNow();
        return;
      }
      self->open_ = true;
      FakeSessionHandler handler;
      // The session is listed before its handler runs, so the handler already finds it in
      // channelSessions(). The handler is copied under the lock and called outside it, because it
      // may send frames or change settings.
      owner->record([&] {
        owner->sessions.push_back(self);
        handler = owner->sessionHandler;
      });
      if (handler) {
        handler(*self);
      }
      self->writeNext();
      // Reading starts after the session handler has returned, so that handler runs before any
      // frame of this session is delivered.
      self->readHeader();
    });
  }

  // For the fake's thread only; others go through close(). Aborted operations call it again from
  // their callbacks, which does no harm, since the error of a second close is ignored.
  void closeNow() {
    open_ = false;
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  // Starts the next write if the session is open and no write is running. Writes on one stream
  // must not overlap, or their bytes could mix. It is called after each new block and after each
  // finished write, so the queue drains by itself.
  void writeNext() {
    if (!open_ || writing_ || queue_.empty()) {
      return;
    }
    writing_ = true;
    // Moved to a member because the write uses this memory until its callback.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(current_), [self](const std::error_code &error, size_t) {
      self->writing_ = false;
      if (error) {
        self->closeNow();
        return;
      }
      // Counts a block only when all of it has been written; a write that fails halfway adds
      // nothing.
      self->written_ += self->current_.size();
      self->writeNext();
    });
  }

  // Reads the 12 header bytes, then the payload, then hands over to deliver(), which calls this
  // again. A connection that ends inside a frame leaves no record of that frame.
  void readHeader() {
    auto self = shared_from_this();
    asio::async_read(stream_, asio::buffer(header_), [self](const std::error_code &error, size_t) {
      if (error) {
        self->closeNow();
        return;
      }
      self->frame_ =
          FakeChannelFrame{self->id_, be32(self->header_.data()), be32(self->header_.data() + 4), {}};
      const uint32_t length = be32(self->header_.data() + 8);
      auto owner = self->owner_.lock();
      if (!owner) {
        return;
      }
      uint32_t expected;
      {
        std::lock_guard<std::mutex> lock(owner->mutex);
        expected = owner->syncFromClient;
      }
      // A wrong sync word leaves no way to find the next frame, so the session ends. The frame is
      // recorded with its sync word and type but an empty payload, and the frame handler is not
      // called.
      if (self->frame_.sync != expected || length > kMaxChannelPayload) {
        owner->record([&] { owner->frames.push_back(self->frame_); });
        self->closeNow();
        return;
      }
      self->frame_.payload.resize(length);
      if (length == 0) {
        self->deliver();
        return;
      }
      asio::async_read(self->stream_, asio::buffer(self->frame_.payload),
                       [self](const std::error_code &e, size_t) {
                         if (e) {
                           self->closeNow();
                           return;
                         }
                         self->deliver();
                       });
    });
  }

  // Records the frame, then calls the handler outside the lock, so the handler may send, query the
  // fake or replace itself through onFrame().
  void deliver() {
    auto owner = owner_.lock();
    if (!owner) {
      return;
    }
    FakeFrameHandler handler;
    owner->record([&] {
      owner->frames.push_back(frame_);
      handler = owner->frameHandler;
    });
    if (handler) {
      handler(*this, frame_);
    }
    // The next header is read only after the handler has returned, because frame_ is reused for
    // it. A handler that wants to keep the frame must copy it.
    readHeader();
  }

  std::weak_ptr<Impl> owner_;
  std::shared_ptr<asio::ssl::context> ctx_;
  TlsStream stream_;
  size_t id_;
  bool open_ = false;
  bool writing_ = false;
  std::atomic<uint64_t> written_{0};
  std::vector<uint8_t> header_;
  FakeChannelFrame frame_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<uint8_t> current_;
};

// Needs an existing shared_ptr for shared_from_this(), so the outer constructor calls it after
// make_shared instead of Impl's own constructor. It fills the map without the lock because no
// thread runs yet.
void FakeDomainManager::Impl::installDefaultHandlers() {
  httpHandlers[{"GET", "/dapi"}] = [](const FakeHttpRequest &) {
    return FakeHttpResponse{200, "application/json", "[\"v1\",\"v2\"]"};
  };
  // Weak, because the handlers are stored in Impl itself and a strong pointer would keep it from
  // ever being freed.
  std::weak_ptr<Impl> weak = shared_from_this();
  httpHandlers[{"POST", "/dapi/v2/login"}] = [weak](const FakeHttpRequest &request) {
    auto self = weak.lock();
    auto form = request.form();
    // answer() has released the mutex before it calls a handler, so it can be taken here.
    std::lock_guard<std::mutex> lock(self->mutex);
    // form is a local copy, so operator[] may add to it: a missing field reads as an empty string
    // and is compared like any other.
    if (form["username"] != self->user || form["password"] != self->password) {
      return FakeHttpResponse{401, "application/json", "{\"error\":\"unauthorised\"}"};
    }
    json_t *body = json_object();
    // The _new calls take over the reference of the value they store, so dumpJson() frees the
    // whole tree by releasing body.
    json_object_set_new(body, "authToken", json_string(self->token.c_str()));
    json_object_set_new(body, "servicePort", json_integer(self->channelPortValue));
    if (!self->channelVersions.empty()) {
      json_t *versions = json_array();
      for (int v : self->channelVersions) {
        json_array_append_new(versions, json_integer(v));
      }
      json_object_set_new(body, "serviceProtocolVersions", versions);
    }
    return FakeHttpResponse{200, "application/json", dumpJson(body)};
  };
  httpHandlers[{"POST", "/api/login"}] = [weak](const FakeHttpRequest &request) {
    auto self = weak.lock();
    auto form = request.form();
    std::lock_guard<std::mutex> lock(self->mutex);
    if (form["username"] != self->user || form["password"] != self->password) {
      // This version reports a rejected login with status 200 and an error in the body, where the
      // v2 handler uses status 401.
      return FakeHttpResponse{200, "application/json", "{\"error\":\"401\"}"};
    }
    json_t *body = json_object();
    json_object_set_new(body, "authToken", json_string(self->token.c_str()));
    json_object_set_new(body, "service",
                        json_string(("127.0.0.1:" + std::to_string(self->channelPortValue)).c_str()));
    return FakeHttpResponse{200, "application/json", dumpJson(body)};
  };
}

// Finds the handler by method and path: "/dapi?x=1" is looked up as "/dapi". The handler is copied
// and called without the lock, since the built-in login handlers take it themselves. An unknown
// path, or an empty handler set by onHttp(), gives a 404.
FakeHttpResponse FakeDomainManager::Impl::answer(const FakeHttpRequest &request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  FakeHttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = httpHandlers.find({request.method, path});
    if (it != httpHandlers.end()) {
      handler = it->second;
    }
  }
  if (!handler) {
    return FakeHttpResponse{404, "text/html", "<html><body>not found</body></html>"};
  }
  return handler(request);
}

// Accepts one connection and then calls itself for the next. An error ends the chain, which is how
// closing the acceptor in stop() brings it to an end. The context is read for each connection, so
// a new identity applies from the next accept on; with no identity set, the socket is dropped.
void FakeDomainManager::Impl::acceptHttps() {
  auto self = shared_from_this();
  httpsAcceptor.async_accept([self](const std::error_code &error, tcp::socket socket) {
    if (error) {
      return;
    }
    std::shared_ptr<asio::ssl::context> ctx;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ctx = self->httpsContext;
    }
    if (ctx) {
      auto connection = std::make_shared<HttpConnection>(self, std::move(socket), ctx);
      self->liveHttp.insert(connection);
      connection->start();
    }
    self->acceptHttps();
  });
}

// Works like acceptHttps(), but no set holds the new session: until its handshake succeeds, only
// the pending operation keeps it alive.
void FakeDomainManager::Impl::acceptChannel() {
  auto self = shared_from_this();
  channelAcceptor.async_accept([self](const std::error_code &error, tcp::socket socket) {
    if (error) {
      return;
    }
    std::shared_ptr<asio::ssl::context> ctx;
    size_t id;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ctx = self->channelContext;
      id = self->nextSessionId++;
    }
    // Frames go out as they are written: without this a reply written right after another waits for
    // the client's delayed acknowledgement.
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (ctx) {
      std::make_shared<ChannelSession>(self, std::move(socket), ctx, id)->start();
    }
    self->acceptChannel();
  });
}

FakeDomainManager::FakeDomainManager() : impl_(std::make_shared<Impl>()) {
  impl_->installDefaultHandlers();
}

FakeDomainManager::~FakeDomainManager() {
  // A std::thread destroyed while still joinable would terminate the program.
  stop();
}

void FakeDomainManager::setHttpsIdentity(const Identity &identity) {
  // Built before the lock is taken, so that bad PEM text throws with the previous identity still
  // in place and the mutex free.
  auto ctx = makeContext(identity);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->httpsContext = ctx;
}

void FakeDomainManager::setChannelIdentity(const Identity &identity) {
  auto ctx = makeContext(identity);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->channelContext = ctx;
}

void FakeDomainManager::setCredentials(const std::string &user, const std::string &password,
                                       const std::string &token) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->user = user;
  impl_->password = password;
  impl_->token = token;
}

void FakeDomainManager::setChannelProtocolVersions(const std::vector<int> &versions) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->channelVersions = versions;
}

void FakeDomainManager::setChannelSyncWords(uint32_t fromClient, uint32_t toClient) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->syncFromClient = fromClient;
  impl_->syncToClient = toClient;
}

// Opens both listeners, publishes their ports, queues the first accepts and starts the thread
// last. Until then nothing else touches the acceptors, so this needs no posting.
void FakeDomainManager::start(uint16_t httpsPort, uint16_t channelPort) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  try {
    for (auto [acceptor, port] :
         {std::pair{&impl_->httpsAcceptor, httpsPort}, std::pair{&impl_->channelAcceptor, channelPort}}) {
      acceptor->open(tcp::v4());
      // Must come before bind(); it lets a fixed port be bound again while old connections on it
      // are still in TIME_WAIT.
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind({loopback, port});
      acceptor->listen();
    }
  } catch (const std::system_error &e) {
    throw std::runtime_error(std::string("fake domain manager: cannot listen: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // With port 0 the real number is known only after bind(). The login handlers announce
    // channelPortValue, so it is set before any connection is accepted.
    impl_->httpsPortValue = impl_->httpsAcceptor.local_endpoint().port();
    impl_->channelPortValue = impl_->channelAcceptor.local_endpoint().port();
  }
  impl_->acceptHttps();
  impl_->acceptChannel();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// Does nothing before start() or on a second call, because the thread is then not joinable. It
// must not be called from a handler: that runs on the very thread being joined.
void FakeDomainManager::stop() {
  if (!impl_->thread.joinable()) {
    return;
  }
  // Posted, because the acceptors, liveHttp and closeNow() belong to the fake's thread.
  asio::post(impl_->io, [impl = impl_] {
    std::error_code ignored;
    impl->httpsAcceptor.close(ignored);
    impl->channelAcceptor.close(ignored);
    for (const auto &c : impl->liveHttp) {
      c->close();
    }
    impl->liveHttp.clear();
    std::vector<std::shared_ptr<Impl::ChannelSession>> sessions;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      sessions = impl->sessions;
    }
    for (const auto &s : sessions) {
      s->closeNow();
    }
    // With the guard gone, run() returns once the remaining operations have completed.
    impl->work.reset();
  });
  impl_->thread.join();
  // Handlers still queued hold the sessions; drop them here, not later.
  impl_->io.restart();
  // poll() runs what is ready and does not wait. The thread has been joined, so running these
  // handlers on the caller's thread does not overlap with it.
  impl_->io.poll();
}

uint16_t FakeDomainManager::httpsPort() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->httpsPortValue;
}

uint16_t FakeDomainManager::channelPort() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->channelPortValue;
}

void FakeDomainManager::onHttp(const std::string &method, const std::string &path, FakeHttpHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->httpHandlers[{method, path}] = std::move(handler);
}

void FakeDomainManager::onFrame(FakeFrameHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->frameHandler = std::move(handler);
}

void FakeDomainManager::onChannelConnected(FakeSessionHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sessionHandler = std::move(handler);
}

// Returns a snapshot as base class pointers, so callers can use the sessions without the lock.
std::vector<std::shared_ptr<FakeChannelSession>> FakeDomainManager::channelSessions() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return {impl_->sessions.begin(), impl_->sessions.end()};
}

// Walks a copy of the list, because sendFrame() takes the mutex itself. Sessions already closed
// only queue the frame and do not write it.
void FakeDomainManager::sendFrameToAll(uint32_t type, const std::vector<uint8_t> &payload) {
  for (const auto &s : channelSessions()) {
    s->sendFrame(type, payload);
  }
}

// Returns before the sessions are closed, since close() only posts the work.
void FakeDomainManager::closeChannels() {
  for (const auto &s : channelSessions()) {
    s->close();
  }
}

std::vector<FakeHttpRequest> FakeDomainManager::httpRequests() const {
  // The lock is held while the copy is made, since the fake's thread appends to this list.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<FakeChannelFrame> FakeDomainManager::channelFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->frames;
}

size_t FakeDomainManager::httpsConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->httpsHandshakes;
}

size_t FakeDomainManager::httpsHandshakeFailures() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->httpsFailures;
}

size_t FakeDomainManager::channelHandshakeFailures() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->channelFailures;
}

// Checks the predicate again after each recorded change, without the lock, because predicates
// usually call getters that take it. Values that change without record(), such as bytesWritten(),
// do not wake it; they are looked at again on the next recorded change or at the deadline.
bool FakeDomainManager::waitFor(const std::function<bool()> &predicate,
                                std::chrono::milliseconds bound) const {
  // Fixed once, so that frequent changes do not extend the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      // Read before the predicate: if seen is 7 and a change makes it 8 while the predicate runs,
      // the wait below returns at once instead of missing it.
      seen = impl_->version;
    }
    if (predicate()) {
      return true;
    }
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->version != seen; })) {
      // The last check after a timeout also calls the predicate, so the mutex has to be released
      // first.
      lock.unlock();
      return predicate();
    }
  }
}

}  // namespace hostsim
