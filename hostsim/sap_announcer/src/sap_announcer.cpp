#include "sap_announcer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace daved_hostsim {

namespace {

std::string description(const SapSession &s) {
  std::string sdp = "v=0\r\no=- " + std::to_string(s.session_id) + " " + std::to_string(s.version) +
                    " IN IP4 " + s.origin + "\r\ns=" + s.name + "\r\nc=IN IP4 " + s.group +
                    "/32\r\nt=0 0\r\n" + "a=keywds:Daved\r\n" +
                    "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n" + "a=mediaclk:direct=0\r\n";
  if (s.redundant) {
    sdp += "a=group:DUP primary secondary\r\n";
  }
  const int media = s.redundant ? 2 : 1;
  for (int m = 0; m < media; ++m) {
    sdp += "m=audio " + std::to_string(s.port + 2 * m) + " RTP/AVP 97\r\n" + "a=rtpmap:97 L24/" +
           std::to_string(s.sample_rate) + "/" + std::to_string(s.channels) +
           "\r\na=ptime:1\r\na=recvonly\r\n";
    if (s.redundant) {
      sdp += m == 0 ? "a=mid:primary\r\n" : "a=mid:secondary\r\n";
    }
  }
  return sdp;
}

}  // namespace

struct SapAnnouncer::Impl {
  SapAnnouncerOptions options;
  int socket = -1;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
  struct Entry {
    SapSession session;
    uint16_t hash;
  };
  std::map<int, Entry> sessions;
  int next_id = 1;
  uint16_t next_hash = 0x1000;

  void send(const std::vector<uint8_t> &bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9875);
    inet_pton(AF_INET, options.unicast_to.empty() ? "239.255.255.255" : options.unicast_to.c_str(),
              &to.sin_addr);
    if (socket >= 0) {
      ::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
  }
  void announce_all_locked() {
    for (const auto &[id, e] : sessions) {
      send(packet(e.session, e.hash, false));
    }
  }
};

std::string SapAnnouncer::description(const SapSession &session) {
  return daved_hostsim::description(session);
}

SapAnnouncer::SapAnnouncer(SapAnnouncerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

SapAnnouncer::~SapAnnouncer() {
  stop();
}

std::vector<uint8_t> SapAnnouncer::packet(const SapSession &s, uint16_t hash, bool deletion) {
  in_addr origin{};
  inet_pton(AF_INET, s.origin.c_str(), &origin);
  const auto *o = reinterpret_cast<const uint8_t *>(&origin.s_addr);
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x20 | (deletion ? 0x04 : 0)),
                            s.auth_words,
                            static_cast<uint8_t>(hash >> 8),
                            static_cast<uint8_t>(hash),
                            o[0],
                            o[1],
                            o[2],
                            o[3]};
  p.insert(p.end(), 4u * s.auth_words, 0);
  const char type[] = "application/sdp";
  p.insert(p.end(), type, type + sizeof type);
  const std::string sdp = description(s);
  p.insert(p.end(), sdp.begin(), sdp.end());
  return p;
}

bool SapAnnouncer::start() {
  Impl &d = *impl_;
  d.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (d.socket < 0) {
    return false;
  }
  in_addr itf{};
  inet_pton(AF_INET, d.options.interface_address.c_str(), &itf);
  ::setsockopt(d.socket, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
  const int loop = 1;
  ::setsockopt(d.socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  d.thread = std::thread([&d] {
    std::unique_lock<std::mutex> lock(d.mutex);
    while (!d.cv.wait_for(lock, std::chrono::seconds(d.options.interval_s), [&d] { return d.stopping; })) {
      d.announce_all_locked();
    }
  });
  return true;
}

void SapAnnouncer::stop() {
  Impl &d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.stopping = true;
  }
  d.cv.notify_all();
  if (d.thread.joinable()) {
    d.thread.join();
  }
  if (d.socket >= 0) {
    ::close(d.socket);
    d.socket = -1;
  }
}

int SapAnnouncer::add_session(const SapSession &session) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const int id = impl_->next_id++;
  impl_->sessions[id] = {session, impl_->next_hash++};
  return id;
}

void SapAnnouncer::new_version(int id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->sessions.find(id);
  if (it != impl_->sessions.end()) {
    ++it->second.session.version;
    it->second.hash = impl_->next_hash++;
    impl_->send(packet(it->second.session, it->second.hash, false));
  }
}

void SapAnnouncer::remove_session(int id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->sessions.find(id);
  if (it != impl_->sessions.end()) {
    impl_->send(packet(it->second.session, it->second.hash, true));
    impl_->sessions.erase(it);
  }
}

void SapAnnouncer::announce_now() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->announce_all_locked();
}

void SapAnnouncer::send_raw(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->send(bytes);
}

void SapAnnouncer::flood(unsigned count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (unsigned i = 0; i < count; ++i) {
    SapSession s;
    s.name = "flood-" + std::to_string(i);
    s.session_id = 900000 + i;
    impl_->send(packet(s, static_cast<uint16_t>(0x8000 + (i & 0x7FFF)), false));
  }
}

}  // namespace daved_hostsim
