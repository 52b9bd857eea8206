// Feeds the input to a connection as the bytes a server sent and checks what
// it reports: whole messages with the server's sync word, at most one error.
// Everything runs from memory on this thread: the connection's reads complete
// from the input, its socket is never opened and its io_context never runs.
#include "tls_tcp_connection.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

class Owner : public connection_cb {
 public:
  void onError(std::shared_ptr<connection_base>, ErrorType) override { ++errors; }
  void onActive(std::shared_ptr<connection_base>) override {}
  void onMessage(std::shared_ptr<connection_base> connection, message_header_t header,
                 std::vector<signed char> payload) override {
    if (payload.size() != header.length || header.sync != kTlsTcpSyncFromServer) {
      std::abort();
    }
    ++messages;
    connection->inboundProcessed(payload.size());  // as an owner that keeps up
  }
  int errors = 0;
  int messages = 0;
};

// Reads complete from the input when the driver says so, never nested.
class BufferConnection : public connection_base {
 public:
  BufferConnection(std::weak_ptr<connection_cb> owner, asio::io_context &io)
      : connection_base(std::move(owner), kTlsTcpSyncFromServer), socket_(io) {}

  asio::ip::tcp::socket &socket() override { return socket_; }
  void async_read(std::vector<signed char> &buffer, Handler handler) override {
    pendingBuffer_ = &buffer;
    pending_ = std::move(handler);
  }
  void async_write(const std::vector<signed char> &, Handler) override {}

  // Completes the pending read from the input; false when none is pending.
  bool completeOne(const uint8_t *&data, size_t &size) {
    if (!pending_) {
      return false;
    }
    Handler handler = std::move(pending_);
    pending_ = nullptr;
    std::vector<signed char> &buffer = *pendingBuffer_;
    if (size < buffer.size()) {
      handler(asio::error::eof, 0);
      return false;
    }
    if (!buffer.empty()) {
      std::memcpy(buffer.data(), data, buffer.size());
    }
    data += buffer.size();
    size -= buffer.size();
    handler(std::error_code(), buffer.size());
    return true;
  }

 private:
  asio::ip::tcp::socket socket_;
  std::vector<signed char> *pendingBuffer_ = nullptr;
  Handler pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static asio::io_context io;  // only lends the socket its executor
  // The connection reports a bad sync word on standard output, which nearly
  // every input has: a stream in a failed state drops the text unformatted.
  static const bool quiet = [] {
    std::cout.setstate(std::ios::badbit);
    return true;
  }();
  (void)quiet;
  auto owner = std::make_shared<Owner>();
  auto connection = std::make_shared<BufferConnection>(owner, io);
  connection->start();
  while (connection->completeOne(data, size)) {
  }
  if (owner->errors > 1) {
    std::abort();  // every failure ends reading: one report at most
  }
  connection->deactivate();
  return 0;
}
