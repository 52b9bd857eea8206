// Reading and writing frames of the Domain Manager channel.
#include "tls_tcp_connection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace {

// Goes through unsigned bytes, since a signed one from 0x80 up would extend its sign over the
// higher bits. The bytes 00 00 01 02 give 258.
uint32_t readBe32(const signed char *p) {
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// The inverse of readBe32: 258 is written as 00 00 01 02.
void writeBe32(signed char *p, uint32_t v) {
  auto *u = reinterpret_cast<unsigned char *>(p);
  u[0] = static_cast<unsigned char>(v >> 24);
  u[1] = static_cast<unsigned char>(v >> 16);
  u[2] = static_cast<unsigned char>(v >> 8);
  u[3] = static_cast<unsigned char>(v);
}

// The fixed overhead makes empty frames count too, so that they cannot pile up without limit.
// Adding and subtracting must both use this function, or the total would drift.
size_t inboundCost(size_t payload_length) {
  return payload_length + kInboundFrameOverhead;
}

}  // namespace

void tls_tcp_wipe(std::vector<signed char> &bytes) {
  if (!bytes.empty()) {
    // Overwrites before clearing, because clear() leaves the old bytes in memory; this call is one
    // that the compiler does not optimise away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  bytes.clear();
}

// Lays out sync, type and length at offsets 0, 4 and 8, then the payload. The length field leaves
// the header out: a payload of 5 bytes is announced as 5.
std::vector<signed char> tls_tcp_make_frame(uint32_t sync, uint32_t type, const void *payload,
                                            size_t length) {
  // Has to come before the length is narrowed to 32 bits below.
  if (length > kMaxOutboundPayload) {
    throw std::overflow_error("Payload size plus header size is too large to be handled");
  }
  std::vector<signed char> frame(kFrameHeaderSize + length);
  writeBe32(frame.data(), sync);
  writeBe32(frame.data() + 4, type);
  writeBe32(frame.data() + 8, static_cast<uint32_t>(length));
  if (length != 0) {
    const auto *bytes = static_cast<const signed char *>(payload);
    std::copy(bytes, bytes + length, frame.begin() + kFrameHeaderSize);
  }
  return frame;
}

// The header buffer gets its full size here because a read fills exactly the buffer it is given.
connection_base::connection_base(std::weak_ptr<connection_cb> owner, unsigned int receive_sync)
    : receiveSync_(receive_sync), owner_(std::move(owner)), headerBuffer_(kFrameHeaderSize, 0) {}

// Frames that were never sent are wiped too.
connection_base::~connection_base() {
  tls_tcp_wipe(frameBeingWritten_);
  for (auto &frame : writeQueue_) {
    tls_tcp_wipe(frame);
  }
}

void connection_base::start() {
  // Comes first, since read() and write() do nothing on an inactive connection.
  active_.store(true);
  if (auto owner = owner_.lock()) {
    // Reported before the first read, so the owner hears of the connection before any message.
    owner->onActive(shared_from_this());
  }
  read();
  write();
}

// Runs on the I/O thread, like the handlers, so the write queue needs no lock.
void connection_base::enqueueMessage(std::vector<signed char> frame) {
  if (!active_.load()) {
    tls_tcp_wipe(frame);
    return;
  }
  writeQueue_.push_back(std::move(frame));
  write();
}

// Called from the owner's side, so it changes only the atomic counter and leaves the read state to
// the I/O thread.
void connection_base::inboundProcessed(size_t payload_length) {
  const size_t cost = inboundCost(payload_length);
  const size_t before = inboundQueued_.fetch_sub(cost);
  // True only for the call that crosses the bound. With the bound at 100 and a cost of 30, going
  // from 110 to 80 resumes reading; going from 80 to 50 does not.
  if (before >= kMaxInboundQueued && before - cost < kMaxInboundQueued) {
    // Back below the bound: reading goes on, on the I/O thread.
    asio::post(socket().get_executor(), [self = shared_from_this()] { self->resumeReading(); });
  }
}

void connection_base::resumeReading() {
  // A resume that finds no pause is ignored, as a second read alongside the one in progress would
  // mix up the stream.
  if (readPaused_) {
    readPaused_ = false;
    read();
  }
}

void connection_base::read() {
  if (!active_.load()) {
    return;
  }
  // Pauses only between frames: one already begun is read to its end. If the owner frees space
  // just before the flag is set, its posted resume still runs after this handler and finds the
  // flag.
  if (readPhase_ == 0 && inboundQueued_.load() >= kMaxInboundQueued) {
    readPaused_ = true;
    return;
  }
  // The handler's copy keeps the connection and its buffers alive until the read completes.
  auto self = shared_from_this();
  if (readPhase_ == 0) {
    async_read(headerBuffer_, [self](const std::error_code &error, unsigned long bytes) {
      self->handle_read_header(error, bytes);
    });
  } else {
    // The payload grows as data arrives instead of being allocated at the announced length. A
    // payload of two and a half chunks takes three reads, the last of half a chunk.
    chunkBuffer_.resize(std::min<size_t>(header_.length - payloadBuffer_.size(), kInboundReadChunk));
    async_read(chunkBuffer_, [self](const std::error_code &error, unsigned long bytes) {
      self->handle_read_payload(error, bytes);
    });
  }
}

void connection_base::write() {
  // One write at a time: overlapping writes on a stream could interleave their bytes.
  if (!active_.load() || !writeIdle_ || writeQueue_.empty()) {
    return;
  }
  // Held in a member because the library does not copy the buffer; it must stay unchanged until
  // handle_write.
  frameBeingWritten_ = std::move(writeQueue_.front());
  writeQueue_.pop_front();
  writeIdle_ = false;
  auto self = shared_from_this();
  async_write(frameBeingWritten_, [self](const std::error_code &error, unsigned long bytes) {
    self->handle_write(error, bytes);
  });
}

// Error paths report and return without another read, so reading ends there.
void connection_base::handle_read_header(const std::error_code &error, unsigned long) {
  if (!active_.load()) {
    return;
  }
  if (error) {
    lastError_ = error;
    if (auto owner = owner_.lock()) {
      owner->onError(shared_from_this(), connection_cb::ReadHeader);
    }
    return;
  }
  header_.sync = readBe32(headerBuffer_.data());
  header_.type = readBe32(headerBuffer_.data() + 4);
  header_.length = readBe32(headerBuffer_.data() + 8);
  if (header_.sync != receiveSync_) {
    std::cout << "Bad Sync String (expected=" << receiveSync_ << ", received=" << header_.sync << ")."
              << std::endl;
    if (auto owner = owner_.lock()) {
      owner->onError(shared_from_this(), connection_cb::BadSync);
    }
    return;
  }
  // Refused before any memory is set aside for the payload.
  if (header_.length > kMaxInboundPayload) {
    lastError_ = std::make_error_code(std::errc::message_size);
    if (auto owner = owner_.lock()) {
      owner->onError(shared_from_this(), connection_cb::ReadPayload);
    }
    return;
  }
  payloadBuffer_.clear();
  readPhase_ = 1;
  if (header_.length == 0) {
    deliverFrame();  // nothing to read: the frame is complete now
    return;
  }
  read();
}

void connection_base::handle_read_payload(const std::error_code &error, unsigned long) {
  if (!active_.load()) {
    return;
  }
  if (error) {
    lastError_ = error;
    readPhase_ = 0;
    if (auto owner = owner_.lock()) {
      owner->onError(shared_from_this(), connection_cb::ReadPayload);
    }
    return;
  }
  // The chunk is full here, because a read completes without error only when its buffer is filled;
  // the byte count is therefore not needed.
  payloadBuffer_.insert(payloadBuffer_.end(), chunkBuffer_.begin(), chunkBuffer_.end());
  if (payloadBuffer_.size() < header_.length) {
    read();
    return;
  }
  deliverFrame();
}

void connection_base::deliverFrame() {
  if (auto owner = owner_.lock()) {
    // Counted before the hand-over: the owner may process the message at once on its own thread,
    // and subtracting first would wrap the unsigned counter.
    inboundQueued_.fetch_add(inboundCost(header_.length));
    owner->onMessage(shared_from_this(), header_, std::move(payloadBuffer_));
  }
  // The vector has been moved from or, with no owner left, still holds the frame; either way the
  // next one needs it empty.
  payloadBuffer_.clear();
  readPhase_ = 0;
  read();
}

void connection_base::handle_write(const std::error_code &error, unsigned long) {
  if (!active_.load()) {
    return;
  }
  if (error) {
    lastError_ = error;
    if (auto owner = owner_.lock()) {
      owner->onError(shared_from_this(), connection_cb::Write);
    }
    return;
  }
  // Wiped as soon as it is sent, and before write() moves the next frame into its place.
  tls_tcp_wipe(frameBeingWritten_);
  writeIdle_ = true;
  write();
}

tcp_connection::tcp_connection(std::shared_ptr<asio::ip::tcp::socket> socket,
                               std::weak_ptr<connection_cb> owner, unsigned int receive_sync)
    : connection_base(std::move(owner), receive_sync), socket_(std::move(socket)) {}

// The exchange lets only one party do the closing: if the connection is already inactive, the
// socket is left alone.
tcp_connection::~tcp_connection() {
  if (active_.exchange(false) && socket_->is_open()) {
    std::error_code ignored;
    socket_->close(ignored);
  }
}

// Completes when the whole buffer is filled or an error occurs, which the header and chunk
// handling above relies on.
void tcp_connection::async_read(std::vector<signed char> &buffer, Handler handler) {
  asio::async_read(*socket_, asio::buffer(buffer), std::move(handler));
}

void tcp_connection::async_write(const std::vector<signed char> &buffer, Handler handler) {
  asio::async_write(*socket_, asio::buffer(buffer), std::move(handler));
}

tls_tcp_connection::tls_tcp_connection(std::shared_ptr<tls_stream> stream, std::weak_ptr<connection_cb> owner,
                                       unsigned int receive_sync)
    : connection_base(std::move(owner), receive_sync), stream_(std::move(stream)) {}

// As with the plain connection, but the socket to close lies beneath the TLS layer.
tls_tcp_connection::~tls_tcp_connection() {
  if (active_.exchange(false) && stream_->next_layer().is_open()) {
    std::error_code ignored;
    stream_->next_layer().close(ignored);
  }
}

void tls_tcp_connection::async_read(std::vector<signed char> &buffer, Handler handler) {
  asio::async_read(*stream_, asio::buffer(buffer), std::move(handler));
}

void tls_tcp_connection::async_write(const std::vector<signed char> &buffer, Handler handler) {
  asio::async_write(*stream_, asio::buffer(buffer), std::move(handler));
}
