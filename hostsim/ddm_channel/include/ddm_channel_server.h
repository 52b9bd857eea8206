// Plugs the channel dialects of DdmChannelSession into a FakeDomainManager:
// every channel connection gets a session of its own, made from one
// configuration that tests may change between connections.
//
//   hostsim::FakeDomainManager dm;
//   hostsim::DdmChannelServer channel(dm, config);
//   dm.start();
//   ... the client connects ...
//   channel.latest()->push_domain_list();
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "ddm_channel_session.h"
#include "fake_domain_manager.h"

namespace hostsim {

class DdmChannelServer {
 public:
  DdmChannelServer(FakeDomainManager &dm, DdmChannelSession::Config config);

  // The configuration of sessions opened from now on.
  void set_config(DdmChannelSession::Config config);
  // A fault that every new session starts with.
  void set_initial_fault(DdmChannelSession::Fault fault);
  void set_ddp_handler(DdmChannelSession::DdpHandler handler);

  size_t session_count() const;
  // The most recent session, or null before the first connection.
  std::shared_ptr<DdmChannelSession> latest() const;

 private:
  void connected(FakeChannelSession &session);
  void frame(FakeChannelSession &session, const FakeChannelFrame &frame);

  FakeDomainManager &dm_;
  mutable std::mutex mutex_;
  DdmChannelSession::Config config_;
  DdmChannelSession::Fault initial_fault_ = DdmChannelSession::Fault::None;
  DdmChannelSession::DdpHandler ddp_handler_;
  // Indexed by the fake's session id - 1.
  std::vector<std::shared_ptr<DdmChannelSession>> sessions_;
};

}  // namespace hostsim
