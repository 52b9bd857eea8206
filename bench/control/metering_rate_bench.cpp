// Metering of the selected device through the worker at a given rate (2000
// messages a second for 5 s, or the rate and seconds given as arguments):
// the metering socket's largest queue and its drops (/proc/net/udp), the
// worker thread's CPU time, and how many messages became levels. The host
// runs in process on its fixed ports: scripts/netns-run.sh
// build/bench/bench/metering_rate_bench [rate] [seconds]
#include "worker_host.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// tx_queue:rx_queue and drops of the UDP socket bound to the port.
bool socketState(uint16_t port, long &rxQueue, long &drops) {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  // The first line holds the column titles.
  std::getline(udp, line);
  char wanted[8];
  // The table writes ports as four upper-case hex digits, so port 5000 is looked for as ":1388".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(udp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st, queues;
    f >> slot >> local >> remote >> st >> queues;
    // Only the port part of the local address is compared, and the first row that matches is used.
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) {
      continue;
    }
    // The field reads tx:rx in hex; "00000000:00000240" gives a receive queue of 576 bytes.
    rxQueue = std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    std::string field;
    std::vector<std::string> rest;
    // Drops are the last column, so the rest of the row is read and its final field taken.
    while (f >> field) {
      rest.push_back(field);
    }
    drops = rest.empty() ? 0 : std::atol(rest.back().c_str());
    return true;
  }
  // Both outputs are left as they were when no row matches, so a caller keeps its earlier reading.
  return false;
}

// utime + stime of the worker thread, in clock ticks.
long long workerTicks() {
  DIR *tasks = opendir("/proc/self/task");
  long long ticks = -1;
  while (dirent *e = tasks ? readdir(tasks) : nullptr) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != ControlWorker::osThreadName) {
      continue;
    }
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself hold spaces or brackets, so splitting
    // starts after the last one closes. The first field read is then number 3, where the loop
    // below starts counting.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) {
        utime = std::atoll(field.c_str());
      } else if (i == 15) {
        ticks = utime + std::atoll(field.c_str());
        break;
      }
    }
  }
  if (tasks) {
    closedir(tasks);
  }
  return ticks;
}

}  // namespace

int main(int argc, char **argv) {
  if (worker_bench::refuseOutsideNamespace()) {
    return 2;
  }
  // Text that is not a number parses as 0 and becomes 1, which also keeps the division by rate
  // below valid.
  const int rate = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  juce::MessageManager::getInstance();
  int status = 0;
  {
    // Declared before the harness, so it is destroyed after it and the worker never outlives its
    // host.
    worker_bench::Host host;
    host.devices.push_back(
        std::make_unique<daved_test::SimConmonDevice>(*host.server, hostsim::SimKind::Sferon, 1));
    daved_test::SimConmonDevice &device = *host.devices[0];
    ControlHarness harness;
    harness.worker.documents = juce::File::getSpecialLocation(juce::File::tempDirectory);
    if (!worker_bench::bringUp(harness, {{device.name(), 1}})) {
      std::fputs("the connection did not come up\n", stderr);
      return 1;
    }
    {
      // The worker thread is already running, so the name is changed under the control's lock.
      // Both this name and the input below are set before the subscription is raised, so the
      // worker finds them when it acts on it.
      std::lock_guard<RecursivePriorityMutex> guard(harness.control.lock);
      harness.control.meteringDeviceName = juce::String(device.name());
    }
    harness.seam.setInputs([&](ControlInputs &in) { in.currentDeviceName = device.name(); });
    harness.seam.raise(harness.seam.meteringSubscriptionPending);
    uint16_t port = 0;
    // The server lists a subscription as text ending in the port, after this prefix. The loop
    // looks up to 500 times, 10 ms apart, so about 5 s; port 0 means none was found.
    const std::string prefix = "1/" + device.name() + "/";
    for (int i = 0; i < 500 && port == 0; ++i) {
      for (const std::string &s : host.server->subscriptions()) {
        if (s.rfind(prefix, 0) == 0) {
          port = static_cast<uint16_t>(std::stoi(s.substr(prefix.size())));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port == 0) {
      std::fputs("metering was not subscribed\n", stderr);
      return 1;
    }
    const auto instance = device.instance();
    const std::vector<uint8_t> peaks(8, 20);
    const std::vector<uint8_t> body =
        device.with([&](hostsim::SimVendorDevice &d) { return d.meteringBody(peaks); });
    std::atomic<bool> sending{true};
    std::atomic<long> sent{0};
    std::thread sender([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A 24-byte header precedes the body. Its 16-bit fields, the total length, sequence number
      // and process id, are written high byte first, and bytes not set below stay zero.
      std::vector<uint8_t> m(24 + body.size(), 0);
      m[2] = static_cast<uint8_t>(m.size() >> 8);
      m[3] = static_cast<uint8_t>(m.size());
      m[6] = static_cast<uint8_t>(instance.process_id >> 8);
      m[7] = static_cast<uint8_t>(instance.process_id);
      std::memcpy(&m[8], instance.device_id.data(), 8);
      std::memcpy(&m[16], "Dizidaza", 8);
      std::memcpy(&m[24], body.data(), body.size());
      const auto period = std::chrono::nanoseconds(1000000000LL / rate);
      auto next = std::chrono::steady_clock::now();
      for (uint16_t seq = 1; sending.load(); ++seq) {
        m[4] = static_cast<uint8_t>(seq >> 8);
        m[5] = static_cast<uint8_t>(seq);
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        sent.fetch_add(1);
        // The deadline advances by a fixed step instead of from the current time, so a late
        // wake-up is made good by sending at once and the average rate holds. At 2000 a second the
        // step is 500000 ns.
        next += period;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
    long maxQueue = 0, drops0 = 0, drops = 0, queue = 0;
    // The baseline is read here so that only drops from the measured span are reported.
    socketState(port, queue, drops0);
    long taken = 0;
    const long long ticks0 = workerTicks();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // The flag is cleared as it is read, so several updates between two polls count as one and
      // the total can be below the number of messages decoded.
      if (harness.control.metersUpdated.exchange(false)) {
        ++taken;
      }
      if (socketState(port, queue, drops)) {
        maxQueue = std::max(maxQueue, queue);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sending.store(false);
    // Joining comes before the final reading of sent and before the captured locals go out of
    // scope.
    sender.join();
    const double cpu =
        static_cast<double>(workerTicks() - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf(
        "metering at %d/s for %d s: %ld sent, largest socket queue %ld bytes, drops %ld, worker CPU "
        "%.2f s (%.1f %% of a core), level updates seen by a 200 us poller %ld\n",
        rate, seconds, sent.load(), maxQueue, drops - drops0, cpu, 100.0 * cpu / seconds, taken);
    if (!harness.stop(2000)) {
      status = 1;
    }
  }
  // The block above has ended, so the harness and host are gone before JUCE's shared objects are
  // deleted.
  juce::DeletedAtShutdown::deleteAll();
  juce::MessageManager::deleteInstance();
  return status;
}
