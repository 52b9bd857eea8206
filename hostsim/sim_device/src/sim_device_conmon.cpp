/*
 * Plays the monitoring side of the simulated devices: it answers control messages, sends status
 * messages through the fake server and sends metering straight to the host over UDP. Messages from
 * the server go to the device's vendor logic, whose answers are framed by compose() and then sent
 * or queued by deliver(). One thread sends the queued messages when due and the metering at its
 * set rate. The caller's device lock guards device state, sequence numbers and the removed flag;
 * mutex_ guards the entries, queue and schedule. Where both are held, the device lock is taken
 * first; taking them the other way round could deadlock.
 */
#include "sim_device_conmon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace daved_hostsim {

namespace {

constexpr uint16_t kStatusChannel = 2;
// The head is, in bytes: class 0-1, size 2-3, sequence 4-5, process id 6-7, device id 8-15, vendor
// 16-23. The body starts at 24.
constexpr size_t kHead = 24;
// How far metering may fall behind before the schedule starts afresh
// instead of sending the backlog in one burst.
constexpr auto kMeteringSlack = std::chrono::milliseconds(100);

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Binds to port 0, so the kernel picks a free port and several devices can share an address.
// Returns -1 on failure, with the socket closed; error must not be null.
int open_udp_here(const std::string &address, std::string *error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (fd < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    *error = "cannot open a UDP socket on " + address + ": " + std::strerror(errno);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// A socket keeps the namespace it was made in: make it on a thread that entered netns_fd.
int open_udp(const std::string &address, int netns_fd, std::string *error) {
  if (netns_fd < 0)
    return open_udp_here(address, error);
  int fd = -1;
  // setns() moves just the calling thread, so the rest of the process stays in its own namespace.
  // The join makes it sound to capture fd and error by reference.
  std::thread([&] {
    if (setns(netns_fd, CLONE_NEWNET) != 0)
      *error = "cannot enter the devices' network namespace";
    else
      fd = open_udp_here(address, error);
  }).join();
  return fd;
}

}  // namespace

// Shared between the map and whoever is using the device at the moment; the server's callback
// holds it weakly. The sockets close with the last owner, so a metering pass under way never sends
// on a closed descriptor.
struct SimDeviceConmon::Entry {
  SimDevice device;
  hostsim::FakeConmonServer::Instance instance;
  std::mutex *device_lock = nullptr;
  // Set under the device lock when the device leaves; its threads then touch nothing more.
  bool removed = false;
  uint16_t seq = 0;  // under the device lock
  struct Link {
    int fd = -1;
    uint32_t address = 0;  // the device's own, network order; 0: 127.0.0.1 to 127.0.0.1
  };
  std::vector<Link> links;
  // Under the object's mutex.
  SimMeteringSettings metering;
  // Sorted and without duplicates, as refresh_targets() builds it; empty means no metering is
  // sent.
  std::vector<uint16_t> ports;
  std::chrono::steady_clock::time_point next_metering;
  // Atomic because the thread counts up without a lock while metering_sent() reads.
  std::atomic<uint64_t> sent{0};

  ~Entry() {
    for (const Link &l : links)
      close(l.fd);
  }
};

SimDeviceConmon::SimDeviceConmon(hostsim::FakeConmonServer &server, std::mutex &device_lock,
                                 Settings settings)
    : server_(server),
      device_lock_(device_lock),
      settings_(std::move(settings)),
      epoch_(std::chrono::steady_clock::now()) {
  // The listener merely raises a flag and wakes the thread, which then fetches the new
  // subscriptions itself in refresh_targets().
  server_.set_subscriptions_listener([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_dirty_ = true;
    cv_.notify_all();
  });
  // Started last, as run() uses the members set up before it.
  thread_ = std::thread([this] { run(); });
}

// The caller must not hold the device lock: it is taken below, and the thread being joined may
// need it to finish its pass. Queued messages not yet due are dropped.
SimDeviceConmon::~SimDeviceConmon() {
  server_.set_subscriptions_listener(nullptr);
  // Copied so that the server is called without mutex_ held.
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[name, e] : entries_)
      entries.push_back(e);
  }
  for (const auto &e : entries)
    server_.remove_device(e->device.name);
  {
    // A message the server is handing a device right now finishes first; later ones find it removed.
    std::lock_guard<std::mutex> devices(device_lock_);
    for (const auto &e : entries)
      e->removed = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

hostsim::FakeConmonServer::Instance SimDeviceConmon::instance_of(const SimDevice &device) {
  hostsim::FakeConmonServer::Instance id;
  // Most significant byte first: 0x001dc1fffe020003 becomes 00 1d c1 ff fe 02 00 03.
  for (size_t i = 0; i < 8; ++i)
    id.device_id[i] = static_cast<uint8_t>(device.device_id >> (56 - 8 * i));
  id.process_id = device.process_id;
  return id;
}

// The clock that send times are measured on: the one from the settings if given, otherwise
// milliseconds since this object was made.
uint64_t SimDeviceConmon::now_ms() const {
  if (settings_.now_ms)
    return settings_.now_ms();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_)
          .count());
}

// Opens a socket on every network that has an address, then registers the device. If one cannot be
// opened it returns false with nothing registered, and the sockets already opened close with the
// entry.
bool SimDeviceConmon::add(const SimDevice &device, std::string *error) {
  auto entry = std::make_shared<Entry>();
  entry->device = device;
  entry->instance = instance_of(device);
  entry->device_lock = &device_lock_;
  entry->metering = settings_.metering;
  std::string why;
  for (size_t n = 0; n < device.networks.size(); ++n) {
    if (device.networks[n].address.empty())
      continue;
    const int fd = open_udp(device.networks[n].address, settings_.netns_fd, &why);
    if (fd < 0)
      break;
    in_addr a{};
    inet_pton(AF_INET, device.networks[n].address.c_str(), &a);
    entry->links.push_back({fd, a.s_addr});
  }
  // A device without any address works over loopback; link address 0 tells meter() to send to
  // 127.0.0.1.
  if (why.empty() && entry->links.empty()) {
    const int fd = open_udp("127.0.0.1", settings_.netns_fd, &why);
    if (fd >= 0)
      entry->links.push_back({fd, 0});
  }
  if (!why.empty()) {
    if (error != nullptr)
      *error = why;
    return false;
  }
  {
    // Entered before the server learns of the device, so that a delayed answer to its very first
    // message can be found by run().
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[device.name] = entry;
    // The new entry has no ports yet; the flag makes the thread work them out from the present
    // subscriptions.
    targets_dirty_ = true;
    cv_.notify_all();
  }
  // Weak, so that the server's callback does not keep a removed device and its sockets alive.
  std::weak_ptr<Entry> weak = entry;
  server_.add_device({device.name, entry->instance}, [this, weak](const std::vector<uint8_t> &message) {
    if (auto e = weak.lock())
      receive(e, message);
  });
  return true;
}

void SimDeviceConmon::remove(const std::string &name) {
  server_.remove_device(name);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end())
    return;
  // Erasing the entry is not enough: the thread or a callback may still hold it, and the flag
  // tells them to stop.
  it->second->removed = true;  // the caller holds the device lock
  entries_.erase(it);
  std::erase_if(pending_, [&](const Pending &p) { return p.device == name; });
}

// The result stays valid after the lock is released, but the device may have been removed
// meanwhile, so users still check the removed flag.
std::shared_ptr<SimDeviceConmon::Entry> SimDeviceConmon::find(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

// Needs the device lock, since it advances the entry's sequence number.
std::vector<uint8_t> SimDeviceConmon::compose(Entry &entry, uint16_t message_class,
                                              const hostsim::SimAnswer &answer) {
  hostsim::SimFaults faults;
  if (entry.device.vendor_protocol != nullptr)
    faults = entry.device.vendor_protocol->faults();
  // Numbers run from 1 to 65535 and then back to 1, as 0 means that nothing was sent yet. With the
  // staleSequence fault the last number is repeated, except that the first message still gets 1.
  if (!faults.staleSequence || entry.seq == 0)
    entry.seq = static_cast<uint16_t>(entry.seq + 1 == 0x10000 ? 1 : entry.seq + 1);
  std::vector<uint8_t> m(kHead + answer.body.size(), 0);
  put_be16(&m[0], message_class);
  // The size covers head and body. With the fault set, a 10-byte body is announced as 38 bytes
  // instead of 34.
  put_be16(&m[2], static_cast<uint16_t>(m.size() + (faults.headSizeMismatch ? 4 : 0)));
  put_be16(&m[4], entry.seq);
  put_be16(&m[6], entry.instance.process_id);
  std::memcpy(&m[8], entry.instance.device_id.data(), 8);
  std::memcpy(&m[16], answer.vendor.data(), 8);
  std::copy(answer.body.begin(), answer.body.end(), m.begin() + kHead);
  return m;
}

// send_at_ms is on the now_ms() clock; a time already reached sends at once, on the caller's
// thread.
void SimDeviceConmon::deliver(const std::string &device, uint64_t send_at_ms, std::vector<uint8_t> message) {
  const uint64_t now = now_ms();
  if (send_at_ms <= now) {
    server_.push_monitoring(device, kStatusChannel, message);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The thread sleeps on the steady clock, so the remaining delay is carried over to it: at 1000 a
  // message for 1250 falls due 250 ms from now.
  pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(send_at_ms - now), device,
                      std::move(message)});
  // The thread may be asleep until some later time and has to work out its next wake-up again.
  cv_.notify_all();
}

void SimDeviceConmon::receive(const std::shared_ptr<Entry> &entry, const std::vector<uint8_t> &message) {
  // A message of exactly 24 bytes is valid and has an empty body.
  if (message.size() < kHead)
    return;
  hostsim::SimVendorId vendor;
  std::copy(message.begin() + 16, message.begin() + kHead, vendor.begin());
  // Everything under the device lock, so that a device removed meanwhile (or
  // this object going away) is seen before anything is touched.
  std::lock_guard<std::mutex> lock(*entry->device_lock);
  hostsim::SimVendorDevice *logic = entry->device.vendor_protocol;
  if (entry->removed || logic == nullptr)
    return;
  const std::vector<hostsim::SimAnswer> answers =
      logic->receive(vendor, message.data() + kHead, message.size() - kHead, now_ms());
  // An answer carries the class of the message it answers, which is in the first two bytes.
  for (const hostsim::SimAnswer &a : answers)
    deliver(entry->device.name, a.sendAtMs, compose(*entry, be16(message.data()), a));
}

// Takes no device lock itself, yet reads the removed flag and composes, so the caller must hold
// it. Unknown names are ignored; the message class is 0.
void SimDeviceConmon::send(const std::string &name, const hostsim::SimAnswer &message) {
  std::shared_ptr<Entry> e = find(name);
  if (e && !e->removed)
    deliver(name, message.sendAtMs, compose(*e, 0, message));
}

void SimDeviceConmon::set_metering(const std::string &name, const SimMeteringSettings &metering) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty name means all devices, including those added later, which start from these settings.
  if (name.empty())
    settings_.metering = metering;
  for (auto &[n, e] : entries_)
    if (name.empty() || n == name)
      e->metering = metering;
  cv_.notify_all();
}

void SimDeviceConmon::set_metering_rate(const std::string &name, uint32_t rate_hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (name.empty())
    settings_.metering.rate_hz = rate_hz;
  // Rate 0 pauses the metering and leaves the format and levels as they are.
  for (auto &[n, e] : entries_)
    if (name.empty() || n == name)
      e->metering.rate_hz = rate_hz;
  cv_.notify_all();
}

// Counts datagrams, not rounds: one metering message to two ports on two networks adds 4. An
// unknown name gives 0.
uint64_t SimDeviceConmon::metering_sent(const std::string &name) const {
  std::shared_ptr<Entry> e = find(name);
  return e ? e->sent.load() : 0;
}

void SimDeviceConmon::refresh_targets() {
  // The server is asked before mutex_ is taken, so that no call into it is made with that lock
  // held.
  const auto subscriptions = server_.metering_subscriptions();
  const auto networks = server_.networks();
  std::lock_guard<std::mutex> lock(mutex_);
  host_ips_.clear();
  for (const auto &n : networks)
    host_ips_.push_back(n.ip);
  const auto now = std::chrono::steady_clock::now();
  for (auto &[name, e] : entries_) {
    // A set, so that several subscriptions to one port yield a single datagram. A subscription
    // without a device name applies to every device.
    std::set<uint16_t> ports;
    for (const auto &s : subscriptions)
      if (s.device.empty() || s.device == name)
        ports.insert(s.port);
    // A device that had no subscribers starts at once. One already metering keeps its schedule
    // when the subscriptions change.
    if (e->ports.empty())
      e->next_metering = now;
    e->ports.assign(ports.begin(), ports.end());
  }
}

// One metering message of the device, to every subscribed port on every network.
void SimDeviceConmon::meter(Entry &entry) {
  // Copied under mutex_, which is released again before the device lock is taken, to keep the lock
  // order.
  std::vector<uint16_t> ports;
  std::vector<uint32_t> host_ips;
  SimMeteringSettings metering;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ports = entry.ports;
    host_ips = host_ips_;
    metering = entry.metering;
  }
  std::vector<uint8_t> message;
  {
    std::lock_guard<std::mutex> devices(device_lock_);
    hostsim::SimVendorDevice *logic = entry.device.vendor_protocol;
    if (entry.removed || (logic != nullptr && !logic->online(now_ms())))
      return;
    const unsigned channels = logic != nullptr ? logic->channelCount() : entry.device.channels;
    // Peak codes that move from message to message, a level per channel,
    // unless steady levels are set.
    std::vector<uint8_t> peaks(channels);
    // The moving codes stay within 1 to 96: at sequence 10 channel 2 gets 1 + (10 + 14) % 96 = 25.
    // With steady levels set, channels beyond the end of the list get 0.
    for (unsigned c = 0; c < channels; ++c)
      peaks[c] = metering.levels.empty()      ? static_cast<uint8_t>(1 + (entry.seq + 7 * c) % 96)
                 : c < metering.levels.size() ? metering.levels[c]
                                              : 0;
    // With counts_past_body set, 64 channels are announced as 68 while the body still holds 64
    // levels.
    const auto counted = static_cast<uint8_t>(channels + (metering.counts_past_body ? 4 : 0));
    hostsim::SimAnswer a;
    a.vendor = hostsim::kSimDizidazaVendor;
    if (metering.format == 3) {
      a.body = {3, 0, 0, counted, 0, 0};
      a.body.insert(a.body.end(), peaks.begin(), peaks.end());
    } else if (logic != nullptr) {
      // The vendor logic lays out its own body; the count at byte 1 is overwritten so that
      // counts_past_body works here too. The body must therefore have at least two bytes.
      a.body = logic->meteringBody(peaks);
      a.body[1] = counted;
    } else {
      a.body = {1, counted, 0};
      a.body.insert(a.body.end(), peaks.begin(), peaks.end());
    }
    message = compose(entry, 0, a);
  }
  // Sending needs no lock: the message is complete, the ports are copies and the links do not
  // change after add().
  for (const Entry::Link &l : entry.links) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (l.address == 0) {
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      // The host's address on the same network (the simulated networks are /24s).
      const uint32_t mask = htonl(0xFFFFFF00u);
      auto host = std::find_if(host_ips.begin(), host_ips.end(),
                               [&](uint32_t ip) { return ip != 0 && (ip & mask) == (l.address & mask); });
      if (host == host_ips.end())
        continue;  // the host is not on this network (now)
      to.sin_addr.s_addr = *host;
    }
    for (uint16_t port : ports) {
      to.sin_port = htons(port);
      // Failed sends are not counted and not retried; the next metering round simply tries again.
      if (sendto(l.fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to) == static_cast<ssize_t>(message.size()))
        entry.sent++;
    }
  }
}

void SimDeviceConmon::run() {
  using clock = std::chrono::steady_clock;
  for (;;) {
    std::vector<Pending> due;
    std::vector<std::shared_ptr<Entry>> metering;
    bool refresh = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Everything is worked out afresh after each wake-up, since devices, rates, ports or the
      // queue may have changed while asleep. This also makes spurious wake-ups harmless.
      for (;;) {
        if (stop_)
          return;
        // Leaves the wait even if nothing is due; the refresh itself follows once mutex_ is
        // released, because refresh_targets() locks it.
        if (targets_dirty_) {
          targets_dirty_ = false;
          refresh = true;
          break;
        }
        const auto now = clock::now();
        auto next = clock::time_point::max();
        for (const Pending &p : pending_)
          next = std::min(next, p.due);
        for (const auto &[name, e] : entries_)
          if (!e->ports.empty() && e->metering.rate_hz != 0)
            next = std::min(next, e->next_metering);
        if (next <= now)
          break;
        // No message queued and no device to meter: sleep until notified.
        if (next == clock::time_point::max())
          cv_.wait(lock);
        else
          cv_.wait_until(lock, next);
      }
      const auto now = clock::now();
      // Moves the due messages to the back, where they can be cut off in one piece. Partitioning
      // does not keep their order, hence the sort by due time below.
      auto split =
          std::partition(pending_.begin(), pending_.end(), [&](const Pending &p) { return p.due > now; });
      due.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
      pending_.erase(split, pending_.end());
      std::sort(due.begin(), due.end(), [](const Pending &a, const Pending &b) { return a.due < b.due; });
      for (auto &[name, e] : entries_) {
        if (e->ports.empty() || e->metering.rate_hz == 0 || e->next_metering > now)
          continue;
        const auto period = std::chrono::nanoseconds(1000000000ull / e->metering.rate_hz);
        // Counted from the planned time rather than from now, so small delays do not add up and
        // the average rate holds.
        e->next_metering += period;
        // At 20 Hz (50 ms), a round 80 ms late leaves the next one 30 ms overdue, and it is sent
        // to catch up. At 200 ms late it would be 150 ms overdue, beyond the slack, so the
        // schedule restarts 50 ms from now.
        if (e->next_metering + kMeteringSlack < now)
          e->next_metering = now + period;
        metering.push_back(e);
      }
    }
    if (refresh)
      refresh_targets();
    for (const Pending &p : due) {
      // The lookup takes and releases mutex_ before the device lock is taken. The device may have
      // been removed since the message left the queue, and then the message is dropped.
      std::shared_ptr<Entry> e = find(p.device);
      std::lock_guard<std::mutex> devices(device_lock_);
      // Whether the device is online is judged now, not when the message was composed: a device
      // that has since gone offline stays silent.
      if (e && !e->removed &&
          (e->device.vendor_protocol == nullptr || e->device.vendor_protocol->online(now_ms())))
        server_.push_monitoring(p.device, kStatusChannel, p.message);
    }
    for (const auto &e : metering)
      meter(*e);
  }
}

}  // namespace daved_hostsim
