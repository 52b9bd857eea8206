/*
 * Gives each channel connection of the fake domain manager its own dialect session and carries
 * frames between the two. A new connection builds a session from the current configuration with
 * callbacks that write back to that connection; later frames find it by connection id. A changed
 * configuration or initial fault affects new sessions only, while a DDP handler also reaches those
 * that exist. One mutex guards all of this, and it is released before a frame is processed.
 */
#include "ddm_channel_server.h"

namespace hostsim {

// Both callbacks capture this, so the object must stay alive for as long as dm can call them.
DdmChannelServer::DdmChannelServer(FakeDomainManager &dm, DdmChannelSession::Config config)
    : dm_(dm), config_(std::move(config)) {
  dm_.onChannelConnected([this](FakeChannelSession &s) { connected(s); });
  dm_.onFrame([this](FakeChannelSession &s, const FakeChannelFrame &f) { frame(s, f); });
}

void DdmChannelServer::set_config(DdmChannelSession::Config config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
}

void DdmChannelServer::set_initial_fault(DdmChannelSession::Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  initial_fault_ = fault;
}

void DdmChannelServer::set_ddp_handler(DdmChannelSession::DdpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  ddp_handler_ = std::move(handler);
  for (auto &s : sessions_) {
    // A slot is null when connected() grew the vector past an id it has not seen yet.
    if (s) {
      s->set_ddp_handler(ddp_handler_);
    }
  }
}

size_t DdmChannelServer::session_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sessions stay in the vector after their connection closes, so the count never falls.
  return sessions_.size();
}

std::shared_ptr<DdmChannelSession> DdmChannelServer::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.empty() ? nullptr : sessions_.back();
}

void DdmChannelServer::connected(FakeChannelSession &session) {
  // The fake keeps its sessions shared; hold this connection's weakly, so a
  // push after the connection has gone does nothing.
  std::weak_ptr<FakeChannelSession> weak;
  // The callback gets a plain reference, so the shared pointer is looked up by id. Without a match
  // weak stays empty and the transport sends nothing.
  for (auto &s : dm_.channelSessions()) {
    if (s->id() == session.id()) {
      weak = s;
    }
  }
  DdmChannelSession::Transport transport;
  transport.send = [weak](uint32_t type, const std::vector<uint8_t> &payload) {
    if (auto s = weak.lock()) {
      s->sendFrame(type, payload);
    }
  };
  transport.send_raw = [weak](const std::vector<uint8_t> &bytes) {
    if (auto s = weak.lock()) {
      s->sendRaw(bytes);
    }
  };
  transport.drop = [weak] {
    if (auto s = weak.lock()) {
      s->close();
    }
  };
  std::lock_guard<std::mutex> lock(mutex_);
  auto dialect = std::make_shared<DdmChannelSession>(config_, std::move(transport));
  dialect->set_fault(initial_fault_);
  if (ddp_handler_) {
    dialect->set_ddp_handler(ddp_handler_);
  }
  // Ids count from 1: if id 3 came first, the vector would grow to three slots with the first two
  // null.
  if (sessions_.size() < session.id()) {
    sessions_.resize(session.id());
  }
  sessions_[session.id() - 1] = dialect;
}

void DdmChannelServer::frame(FakeChannelSession &session, const FakeChannelFrame &f) {
  std::shared_ptr<DdmChannelSession> dialect;
  {
    // The lock covers the lookup only. A DDP handler run by on_frame() can then call latest() or
    // session_count(), which lock the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (session.id() >= 1 && session.id() <= sessions_.size()) {
      dialect = sessions_[session.id() - 1];
    }
  }
  if (dialect) {
    dialect->on_frame(f.type, f.payload);
  }
}

}  // namespace hostsim
