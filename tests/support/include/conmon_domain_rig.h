// The simulated host of a ConMon client in a managed domain, for tests and
// benchmarks: the fake Domain Manager (HTTPS, channel, the ConMon peer with
// two devices' records) and the local ConMon server stand-in, and a dapi
// with a ConMon client that makes the application's registrations. The
// device "dravel-01" answers a query with a status message through the
// Domain Manager. Header-only; users link daved_conmon and daved_hostsim.
//
//   conmon_e2e::ConmonDomainRig rig;
//   if (!rig.start()) ...;                  // the client connected to the local server
//   rig.connect_to_domain_manager();
//   rig.choose_domain(conmon_e2e::ConmonDomainRig::kStudio);
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TlsVerify.h"
#include "conmon_app_registrations.h"
#include "conmon_client.h"
#include "dapi.h"
#include "dapi_auth.h"
#include "daved_domain_handler.h"
#include "ddm_channel_server.h"
#include "ddm_conmon_peer.h"
#include "fake_conmon_server.h"
#include "fake_domain_manager.h"
#include "stack_stepper.h"
#include "test_pki.h"

namespace conmon_e2e {

inline daved_domain_uuid uuid_of(uint8_t fill) {
  daved_domain_uuid u;
  std::memset(u.data, fill, sizeof u.data);
  return u;
}

class ConmonDomainRig {
 public:
  static constexpr uint8_t kStudio = 0xA1;

  ConmonDomainRig() : app("dravel-01") {}
  ~ConmonDomainRig() { stop(); }

  // Everything up to the client connected to the local server (ad hoc); false when a part fails.
  bool start() {
    const auto &pki = daved_test::TestPki::get();
    dapi_auth__set_builtin_trust_for_testing(pki.builtinRoot.certPem().c_str(),
                                             pki.v1PinLeaf.fingerprint().c_str());
    dm.setCredentials("user", "secret", "token-1");
    hostsim::DdmChannelSession::Config config;
    config.token = "token-1";
    hostsim::DdmDomain d;
    d.id16 = 10;
    d.uuid = hostsim::ddm_uuid_of(kStudio);
    d.name = "studio";
    d.ptp_v1_subdomain = "_DFLT";
    d.role_name = "Operator";
    d.access_policy = 1;
    config.domains = {d};
    const hostsim::FakeDomainManager::Identity id = {pki.builtinLeaf.certPem(), pki.builtinLeaf.keyPem()};
    dm.setHttpsIdentity(id);
    dm.setChannelIdentity(id);
    dm.setChannelProtocolVersions({2});
    dm.onHttp("GET", "/dapi", [](const hostsim::FakeHttpRequest &) {
      return hostsim::FakeHttpResponse{200, "application/json", "[\"v2\"]"};
    });
    channel = std::make_unique<hostsim::DdmChannelServer>(dm, config);
    channel->set_ddp_handler(
        [this](hostsim::DdmChannelSession &s, const std::vector<uint8_t> &p) { peer.handle(s, p); });
    dm.start();

    mic = daved_hostsim::SimDevice::numbered(1, 2);  // "dravel-01"
    mic.networks = {{0, "10.10.0.11"}};
    other = daved_hostsim::SimDevice::numbered(2, 3);
    other.networks = {{0, "10.10.0.12"}};
    peer.lookups().set_devices({other, mic});
    peer.lookups().set_name_lookups_stay_open(true);
    // The device answers a query with a status message (its own instance id), the reply type being the
    // query's type less one.
    peer.add_device(mic.name, [this](const std::vector<uint8_t> &query) {
      queries.fetch_add(1);
      std::vector<uint8_t> body(query.begin() + CONMON_MESSAGE_HEAD_SIZE, query.end());
      body[1] = static_cast<uint8_t>(body[1] - 1);
      peer.push_monitoring(mic.name, 2, device_message(mic.device_id, mic.process_id, 1, body));
    });

    hostsim::FakeConmonServer::Settings s;
    s.port = 0;
    s.networks = {{1, true, inet_addr("127.0.0.1")}};
    server = std::make_unique<hostsim::FakeConmonServer>(s);
    server->add_device({mic.name, {{0, 0, 0, 0, 0, 0, 0, 0}, mic.process_id}});

    if (dapi_new(&api) != AUD_SUCCESS)
      return false;
    rt = dapi_get_runtime(api);
    if (new_app_conmon_client(api, "app", server->port(), &client) != AUD_SUCCESS)
      return false;
    app.attach(client);
    return conmon_client_auto_connect(client) == AUD_SUCCESS &&
           step_until([&] { return conmon_client_state(client) == CONMON_CLIENT_CONNECTED; });
  }

  void stop() {
    if (client)
      conmon_client_delete(client);
    client = nullptr;
    if (api)
      dapi_delete(api);
    api = nullptr;
    dm.stop();  // its thread calls the peer, which goes first
    dapi_auth__set_builtin_trust_for_testing(nullptr, nullptr);
  }

  bool step_until(const std::function<bool()> &done, int bound_ms = 10000) {
    return daved_test::step_until(rt, done, bound_ms);
  }
  bool connect_to_domain_manager() {
    daved_domain_handler *h = dapi_get_domain_handler(api);
    return daved_domain_handler_set_manual_ddm(h, "localhost", dm.httpsPort()) == AUD_SUCCESS &&
           daved_domain_handler_connect(h, "user", "secret") == AUD_SUCCESS &&
           step_until([&] { return daved_domain_handler_get_state(h) == DDH_STATE_CONNECTED; }, 60000);
  }
  bool choose_domain(uint8_t fill) {
    return daved_domain_handler_set_current_domain_by_uuid(dapi_get_domain_handler(api), uuid_of(fill)) ==
           AUD_SUCCESS;
  }
  // In the studio with the application's remote registrations made through the Domain Manager.
  bool in_studio_with_registrations() {
    return step_until([&] {
      return conmon_client_is_remote_ready(client) && peer.registrations().size() == 2 &&
             peer.subscriptions().size() == 3 && conmon_client_num_handles_in_use(client) == 0;
    });
  }
  // A Dizidaza query (type 0x0081) to the target; its result goes to app.results.
  aud_error_t query(const char *target) {
    conmon_message_body_t body = {};
    body.data[1] = 0x81;
    return conmon_client_send_control_message(client, on_result, &control_id, target, 0xFFFF,
                                              CONMON_VENDOR_ID_DIZIDAZA, &body, 8, nullptr);
  }

  daved_test::ClockOffsetGuard clock_guard;
  hostsim::FakeDomainManager dm;
  std::unique_ptr<hostsim::DdmChannelServer> channel;
  daved_hostsim::DdmConmonPeer peer;
  daved_hostsim::SimDevice mic, other;
  std::atomic<int> queries{0};
  std::unique_ptr<hostsim::FakeConmonServer> server;
  dapi *api = nullptr;
  daved_runtime *rt = nullptr;
  conmon_client *client = nullptr;
  conmon_client_request_id control_id = nullptr;
  AppRegistrations app;

 private:
  static void on_result(conmon_client *client, conmon_client_request_id, aud_error_t result) {
    static_cast<AppRegistrations *>(conmon_client_context(client))->results.push_back(result);
  }
};

}  // namespace conmon_e2e
