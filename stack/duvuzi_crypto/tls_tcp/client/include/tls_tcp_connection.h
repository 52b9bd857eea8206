// Framed connections of the Domain Manager channel.
//
// The channel is a stream of frames over one TLS (or plain TCP) connection.
// Each frame is a 12-byte big-endian header (sync word of the sending side,
// message type, payload length) followed by the payload; nothing else. A
// connection_base reads frames one after another and reports each one, every
// error and its activation to its owner through connection_cb; it writes the
// complete frames that the owner queues, one at a time, in order.
//
// A connection is created by its owner once the transport is ready (after the
// TLS handshake), then started once on the owner's thread while the I/O
// thread is not yet running it or from the I/O thread itself. Every later
// read, write, completion and enqueueMessage() runs on the one thread that
// runs the connection's io_context, and connection_cb is called there too.
// Pending operations hold a shared reference, so a connection lives until its
// last operation completes.
//
// Inbound frames are capped at kMaxInboundPayload bytes: a longer length is a
// payload error (no allocation is made) and the connection reads no more. A
// payload is read in pieces of at most kInboundReadChunk bytes, so what is
// allocated follows what arrived, not what the header announced.
// What the owner has been handed and not yet processed is bounded too: at
// kMaxInboundQueued bytes the connection reads no further frame until the
// owner reports processed frames (inboundProcessed) and the count is below the
// bound again; nothing is dropped. An owner that never reports gets frames
// up to the bound only.
//
// Outbound frames may hold the login token: every buffer that held one is
// wiped (OPENSSL_cleanse) before it is freed or reused.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

struct message_header_t {
  uint32_t sync;
  uint32_t type;
  uint32_t length;
};

// Sync words of the Domain Manager channel.
constexpr uint32_t kTlsTcpSyncFromServer = 0xB91A3725u;
constexpr uint32_t kTlsTcpSyncFromClient = 0xB91A3726u;

constexpr size_t kFrameHeaderSize = 12;
// Largest payload this side sends: the frame length must fit in 32 bits.
constexpr uint64_t kMaxOutboundPayload = 0xFFFFFFF3u;
// Largest payload accepted from the peer. The biggest message of the channel
// is a domain list: 65535 domains of up to about 500 bytes of JSON each.
constexpr uint32_t kMaxInboundPayload = 32u * 1024u * 1024u;
// Bound of inbound frames handed to the owner and not yet processed: a few of
// the largest frames, or very many small ones. Each frame counts its payload
// and kInboundFrameOverhead for the event that carries it, so empty frames are
// bounded too.
constexpr size_t kMaxInboundQueued = 2 * size_t{kMaxInboundPayload};
constexpr size_t kInboundFrameOverhead = 256;
constexpr size_t kInboundReadChunk = 64 * 1024;

// Overwrites the bytes (OPENSSL_cleanse) and empties the vector, keeping its
// block for reuse.
void tls_tcp_wipe(std::vector<signed char> &bytes);

// A complete frame: header with the given sync word and type, then the
// payload. Throws std::overflow_error "Payload size plus header size is too
// large to be handled" for a payload above kMaxOutboundPayload.
std::vector<signed char> tls_tcp_make_frame(uint32_t sync, uint32_t type, const void *payload, size_t length);

class connection_base;

class connection_cb {
 public:
  enum ErrorType { BadSync = 0, ReadHeader = 1, ReadPayload = 2, Write = 3 };

  virtual void onError(std::shared_ptr<connection_base> connection, ErrorType type) = 0;
  virtual void onActive(std::shared_ptr<connection_base> connection) = 0;
  virtual void onMessage(std::shared_ptr<connection_base> connection, message_header_t header,
                         std::vector<signed char> payload) = 0;
  virtual ~connection_cb() = default;
};

class connection_base : public std::enable_shared_from_this<connection_base> {
 public:
  using Handler = std::function<void(const std::error_code &, unsigned long)>;

  connection_base(std::weak_ptr<connection_cb> owner, unsigned int receive_sync);
  connection_base(const connection_base &) = delete;
  connection_base &operator=(const connection_base &) = delete;

  virtual asio::ip::tcp::socket &socket() = 0;
  virtual void async_read(std::vector<signed char> &buffer, Handler handler) = 0;
  virtual void async_write(const std::vector<signed char> &buffer, Handler handler) = 0;
  virtual ~connection_base();

  void start();
  void enqueueMessage(std::vector<signed char> frame);
  // From any thread: the owner has processed a frame whose payload of the
  // given length onMessage handed it.
  void inboundProcessed(size_t payload_length);

  bool isActive() const { return active_.load(); }
  // Stops reading, writing and reporting; pending completions do nothing.
  void deactivate() { active_.store(false); }
  std::error_code lastError() const { return lastError_; }

 protected:
  void read();
  void write();
  void handle_read_header(const std::error_code &error, unsigned long bytes);
  void handle_read_payload(const std::error_code &error, unsigned long bytes);
  void handle_write(const std::error_code &error, unsigned long bytes);
  void resumeReading();
  void deliverFrame();

  // Read by owners on other threads to decide whether a connection is in
  // use; everything else below belongs to the I/O thread.
  std::atomic<bool> active_{false};
  // Bytes handed to the owner and not yet reported processed.
  std::atomic<size_t> inboundQueued_{0};
  int readPhase_ = 0;
  bool readPaused_ = false;
  bool writeIdle_ = true;
  uint32_t receiveSync_;
  std::weak_ptr<connection_cb> owner_;
  std::deque<std::vector<signed char>> writeQueue_;
  std::vector<signed char> frameBeingWritten_;
  std::vector<signed char> headerBuffer_;
  std::vector<signed char> payloadBuffer_;  // what arrived of the frame's payload
  std::vector<signed char> chunkBuffer_;    // the piece being read
  message_header_t header_{};
  std::error_code lastError_;
};

class tcp_connection : public connection_base {
 public:
  tcp_connection(std::shared_ptr<asio::ip::tcp::socket> socket, std::weak_ptr<connection_cb> owner,
                 unsigned int receive_sync);
  ~tcp_connection() override;

  asio::ip::tcp::socket &socket() override { return *socket_; }
  void async_read(std::vector<signed char> &buffer, Handler handler) override;
  void async_write(const std::vector<signed char> &buffer, Handler handler) override;

 private:
  std::shared_ptr<asio::ip::tcp::socket> socket_;
};

using tls_stream = asio::ssl::stream<asio::ip::tcp::socket>;

class tls_tcp_connection : public connection_base {
 public:
  tls_tcp_connection(std::shared_ptr<tls_stream> stream, std::weak_ptr<connection_cb> owner,
                     unsigned int receive_sync);
  ~tls_tcp_connection() override;

  asio::ip::tcp::socket &socket() override { return stream_->next_layer(); }
  void async_read(std::vector<signed char> &buffer, Handler handler) override;
  void async_write(const std::vector<signed char> &buffer, Handler handler) override;

 private:
  std::shared_ptr<tls_stream> stream_;
};
