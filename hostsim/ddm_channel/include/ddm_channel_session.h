// The Domain Manager's side of its TLS message channel, without the
// transport: given the client's frames it answers in either dialect the
// clients speak, and it pushes domain lists and DDP packets on demand.
//
// - Version 2: JSON frames (type 7, text with its NUL): hello, then
//   handshake with the login token, then domain lists.
// - Version 1: an opening frame (type 5, four zero bytes), the token (type 1),
//   then the domain list as DDP packets (type 3), possibly in pages.
//
// Keepalives (type 6) are counted. DDP packets (type 2) go to a pluggable
// handler, through which later subsystems relay ConMon and ARCP. Fault modes
// make the server misbehave in the ways the client must survive. The wire
// encoding (JSON and DDP) is written here, independently of the client's
// codecs. The session is not thread-safe by itself: the transport calls it
// from one thread (or under its own lock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

struct DdmDomain {
  uint16_t id16 = 0;
  std::array<uint8_t, 16> uuid{};
  std::string name;
  std::string ptp_v1_subdomain;
  std::string role_name;
  uint32_t policy_flags = 0;
  uint32_t access_policy = 0;
  // Capability bytes (at most 4) and which of their bits are valid.
  std::vector<uint8_t> caps;
  std::vector<uint8_t> valid_caps;
};

// A UUID of 16 equal bytes (convenient in tests).
std::array<uint8_t, 16> ddm_uuid_of(uint8_t byte);

class DdmChannelSession {
 public:
  enum FrameType : uint32_t {
    kV1Token = 1,
    kDdp = 2,
    kV1DomainList = 3,
    kV1Opening = 5,
    kKeepalive = 6,
    kJson = 7,
  };

  enum class Fault {
    None,
    BadSyncWord,         // the next frame goes out with a wrong sync word
    OversizeFrame,       // the next frame announces a payload far larger than it is
    JsonWithoutNul,      // JSON frames are sent without their terminating NUL
    InvalidDomainItems,  // domain lists carry items the client must skip
    Drop,                // the connection is dropped at the next frame received
    IgnoreHello,         // hellos are counted but never answered
  };

  // The transport: send one frame; send raw bytes (a whole malformed frame);
  // drop the connection.
  struct Transport {
    std::function<void(uint32_t type, const std::vector<uint8_t> &payload)> send;
    std::function<void(const std::vector<uint8_t> &bytes)> send_raw;
    std::function<void()> drop;
  };

  struct Config {
    int protocol_version = 2;
    std::string token = "test-token";
    // A handshake_response error code instead of success ("token-expired", ...).
    std::string handshake_error;
    std::vector<DdmDomain> domains;
    // Version 1: domains per page; 0 sends one unpaged list.
    size_t v1_page_size = 0;
  };

  // Gets every DDP packet the client sends, with the session to answer on
  // (push_ddp from inside the handler is allowed).
  using DdpHandler = std::function<void(DdmChannelSession &session, const std::vector<uint8_t> &packet)>;

  DdmChannelSession(Config config, Transport transport);

  // One frame from the client.
  void on_frame(uint32_t type, const std::vector<uint8_t> &payload);

  // What the client has sent so far.
  int hellos() const;
  int handshakes() const;
  int keepalives() const;
  int ddp_packets() const;
  bool authenticated() const;
  std::string last_token() const;

  // Pushes on demand.
  void set_domains(std::vector<DdmDomain> domains);
  void push_domain_list();
  void push_ddp(const std::vector<uint8_t> &packet);
  void push_json(const std::string &text);

  void set_fault(Fault fault);
  // Runs on the transport's thread.
  void set_ddp_handler(DdpHandler handler);

  // Encodings, public for tests of the fake itself.
  static std::string domain_list_json(const std::vector<DdmDomain> &domains, bool invalid_items);
  static std::vector<uint8_t> v1_domain_list_packet(const std::vector<DdmDomain> &domains, uint16_t first_id,
                                                    uint16_t last_id, bool paged);

 private:
  void send_json(const std::string &text);
  void send_frame(uint32_t type, const std::vector<uint8_t> &payload);
  void send_v1_lists();

  mutable std::recursive_mutex mutex_;
  Config config_;
  Transport transport_;
  Fault fault_ = Fault::None;
  DdpHandler ddp_handler_;
  int hellos_ = 0;
  int handshakes_ = 0;
  int keepalives_ = 0;
  int ddp_packets_ = 0;
  bool opened_ = false;
  bool authenticated_ = false;
  std::string last_token_;
};

}  // namespace hostsim
