// ConMon manager client figures:
//  - reading a full state (16 processes, current and pending configs of two
//    interfaces) and options of 16 interfaces, writing a SET_CONFIG request;
//  - wake-ups of a connected client per simulated minute against the manager
//    stand-in (only the 10 s keepalive and its answer should wake it) and the
//    processor time they take, as a share of one core;
//  - the length of one runtime step while a manager floods the client with
//    events from three threads faster than the client reads (each step reads
//    a bounded number, so the step stays short however long the flood lasts).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aud_env.h"
#include "cmm_client.h"
#include "cmmp.h"
#include "daved_runtime.h"
#include "dgcp2_client.h"
#include "fake_conmon_manager.h"

namespace {

// Builds an interface that differs from the others only by its index: make_interface(1) is named
// "enp1s0" and has the MAC address 02:da:5e:00:00:01. The benchmarks pass 0 to 15, so the cast to
// one byte loses nothing.
cmm_interface make_interface(int i) {
  cmm_interface itf{};
  const std::wstring name = L"enp" + std::to_wstring(i) + L"s0";
  // The copy stops one character short of the array, so the last element keeps the zero from the
  // initialiser and the name stays terminated.
  std::wcsncpy(itf.name, name.c_str(), CMM_INTERFACE_NAME_LENGTH - 1);
  const uint8_t mac[6] = {2, 0xda, 0x5e, 0, 0, static_cast<uint8_t>(i)};
  std::memcpy(itf.mac_address, mac, 6);
  return itf;
}

dgcp2_message event(uint16_t opcode) {
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  dgcp2_message_init_request(&m, CMMP_PROTOCOL, opcode);
  return m;
}

// Fills the message's heap from the root down: arrays and entries are allocated first, each giving
// back a 16-bit offset, and the parent slots receive those offsets afterwards. The order of the
// five root slots is status, host name, current config, pending config, processes.
dgcp2_message full_state() {
  dgcp2_message m = event(CMMP_OPCODE_STATE);
  dgcp2_array16 root, current, pending, processes;
  uint16_t name = 0, list = 0;
  dgcp2_heap_alloc_array16(&m, 5, &root);
  dgcp2_heap_write_str(&m, "daved-host", &name);
  cmm_interface two[2] = {make_interface(0), make_interface(1)};
  dgcp2_heap_alloc_array16(&m, 1, &current);
  // The same two interfaces are written twice, once for each config, so that the current and the
  // pending config each hold a list of their own and the reader has to walk both.
  cmmp_write_interfaces(&m, 2, two, &list);
  dgcp2_array16_set(&current, 0, list);
  dgcp2_heap_alloc_array16(&m, 1, &pending);
  cmmp_write_interfaces(&m, 2, two, &list);
  dgcp2_array16_set(&pending, 0, list);
  dgcp2_heap_alloc_array16(&m, 16, &processes);
  for (uint16_t i = 0; i < 16; ++i) {
    cmm_process p{};
    // The processes are "process-0" to "process-15" with the ids 1000 to 1015, so no two entries
    // are alike.
    std::snprintf(p.name, sizeof p.name, "process-%u", i);
    p.process_id = 1000u + i;
    uint16_t at = 0;
    cmmp_write_process(&m, &p, &at);
    dgcp2_array16_set(&processes, i, at);
  }
  dgcp2_array16_set(&root, 0, CMM_SYSTEM_STATUS_CHANGING);
  dgcp2_array16_set(&root, 1, name);
  dgcp2_array16_set(&root, 2, current.offset);
  dgcp2_array16_set(&root, 3, pending.offset);
  dgcp2_array16_set(&root, 4, processes.offset);
  return m;
}

// The message is built once, before the loop, so the time covers the reading and the check of its
// result but not the writing.
void BM_ReadFullState(benchmark::State &st) {
  const dgcp2_message m = full_state();
  cmm_state state;
  for (auto _ : st) {
    // Checking the count as well as the return value keeps a read that gave up early from being
    // reported as a fast one.
    if (cmmp_read_state(&m, &state) != AUD_SUCCESS || state.num_processes != 16) {
      st.SkipWithError("state not read");
      // SkipWithError only marks the run as failed. Leaving the loop is up to the benchmark.
      break;
    }
    benchmark::DoNotOptimize(state);
  }
  st.counters["body_bytes"] = dgcp2_message_get_body_size(&m);
}
BENCHMARK(BM_ReadFullState);

void BM_ReadOptions16(benchmark::State &st) {
  dgcp2_message m = event(CMMP_OPCODE_OPTIONS);
  dgcp2_array16 root;
  uint16_t list = 0;
  cmm_interface sixteen[16];
  for (int i = 0; i < 16; ++i) {
    sixteen[i] = make_interface(i);
  }
  dgcp2_heap_alloc_array16(&m, 1, &root);
  cmmp_write_interfaces(&m, 16, sixteen, &list);
  dgcp2_array16_set(&root, 0, list);
  cmm_options options;
  for (auto _ : st) {
    if (cmmp_read_options(&m, &options) != AUD_SUCCESS || options.num_interfaces != 16) {
      st.SkipWithError("options not read");
      break;
    }
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(BM_ReadOptions16);

// Times the writing of a request that carries a config of two interfaces. The message is prepared
// once, while the request head is set up again in every iteration and so is part of the figure.
void BM_WriteSetConfig(benchmark::State &st) {
  cmm_config config{};
  config.num_interfaces = 2;
  config.interfaces[0] = make_interface(0);
  config.interfaces[1] = make_interface(1);
  // The system config points to config instead of holding it, so config has to outlive the loop.
  const cmm_system_config sc = {CMM_SYSTEM_CONFIG_FLAG_CONFIG, &config, 0};
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  for (auto _ : st) {
    dgcp2_message_init_request(&m, CMMP_PROTOCOL, CMMP_OPCODE_SET_CONFIG);
    cmmp_write_system_config(&m, &sc, nullptr);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_WriteSetConfig);

// Processor time of the calling thread alone. Time asleep in select() and the work of other
// threads do not count, so the difference of two calls is what this thread spent computing.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One simulated minute per iteration: the host sleeps until the runtime's
// next timer (the clock is moved forward instead) or until a socket is
// readable (a real wait of at most 20 ms for the manager's answer).
void BM_ConnectedClientIdleMinute(benchmark::State &st) {
  hostsim::FakeConmonManager::Settings s;
  s.port = 0;
  s.interfaces = {{U"dvd0", {2, 0xda, 0x5e, 0, 0, 1}}};
  hostsim::FakeConmonManager manager(s);
  aud_env *env = nullptr;
  daved_runtime *rt = nullptr;
  aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
  daved_runtime_new(env, &rt);
  cmm_client *client = cmm_client_new(env);
  // The manager was started with port 0, so the port to connect to is known only after its
  // construction. The client has to be told before it connects.
  cmm_client_set_server_port(client, manager.port());
  cmm_client_init(client, "bench");
  cmm_client_connect(client);
  // Waits for the runtime's sockets for at most real_wait_us of real time. The time until the
  // runtime's next timer is not waited for but handed back, so that the caller can move the clock
  // by it.
  auto step = [&](int real_wait_us, bool *woke_by_socket, aud_utime_t *timeout) {
    daved_sockets sockets;
    std::memset(&sockets, 0, sizeof sockets);
    daved_runtime_get_sockets_and_timeout(rt, &sockets, timeout);
    timeval tv{0, real_wait_us};
    const int n = select(sockets.max_fd_plus_one, &sockets.read_fds, nullptr, nullptr, &tv);
    if (n <= 0) {
      // After a failed select() the contents of the sets are undefined. With everything cleared
      // the runtime is offered no readable socket and only has its timers to serve.
      std::memset(&sockets, 0, sizeof sockets);
    }
    *woke_by_socket = n > 0;
    return sockets;
  };
  // Steps until the first system state has arrived, which needs the connection to be up. 200 steps
  // of at most 20 ms bound the waiting in select() to about 4 s.
  for (int i = 0; i < 200 && cmm_client_get_system_state(client) == nullptr; ++i) {
    bool ready = false;
    aud_utime_t timeout{};
    daved_sockets sockets = step(20000, &ready, &timeout);
    daved_runtime_process_with_sockets(rt, &sockets);
  }
  if (cmm_client_get_connection_state(client) != CMM_CLIENT_CONNECTION_STATE_CONNECTED) {
    st.SkipWithError("not connected");
  }
  double wakeups = 0, cpu = 0, minutes = 0;
  for (auto _ : st) {
    double simulated = 0;
    // Only the time by which the clock is moved counts towards the minute, not the real waits. If
    // each timer were 10 s away, six advances would end the loop.
    while (simulated < 60.0) {
      bool ready = false;
      aud_utime_t timeout{};
      daved_sockets sockets = step(20000, &ready, &timeout);
      if (!ready) {
        const double t = static_cast<double>(timeout.secs) + timeout.usecs * 1e-6;
        // A timer that is already due needs no advance and is not counted as a wake-up, but the
        // runtime still runs below to serve it.
        if (t > 0) {
          aud_utime_test_advance_timing(&timeout);
          simulated += t;
          ++wakeups;
        }
      } else {
        ++wakeups;
      }
      // The two readings enclose the runtime's processing only, so the cost of step() and its
      // select() stays out of the figure.
      const double before = thread_cpu_seconds();
      daved_runtime_process_with_sockets(rt, &sockets);
      cpu += thread_cpu_seconds() - before;
    }
    // The last advance can pass the 60 s mark, so the simulated time itself is added up: 65 s
    // count as 1.083 minutes, not as one.
    minutes += simulated / 60.0;
  }
  st.counters["wakeups_per_min"] = wakeups / minutes;
  st.counters["cpu_us_per_wakeup"] = 1e6 * cpu / wakeups;
  // For example, 0.006 s of processor time over ten simulated minutes (600 s) is 0.001 percent of
  // a core.
  st.counters["core_share_pct"] = 100.0 * cpu / (minutes * 60.0);
  st.counters["still_connected"] =
      cmm_client_get_connection_state(client) == CMM_CLIENT_CONNECTION_STATE_CONNECTED;
  // Taken down in the reverse order of creation: the client and the runtime were both made on the
  // environment, so it goes last.
  cmm_client_terminate(client);
  cmm_client_delete(client);
  daved_runtime_delete(rt);
  aud_env_delete(env);
  aud_utime_test_set_timing_offset(nullptr);
}
BENCHMARK(BM_ConnectedClientIdleMinute)->Iterations(10)->Unit(benchmark::kMillisecond);

// A DGCP2 datagram of the manager: the two heads and no body.
std::vector<uint8_t> manager_datagram(uint16_t seq, uint16_t opcode, uint16_t status) {
  std::vector<uint8_t> d(20, 0);
  const uint16_t fields[] = {0x1001, 20, seq, opcode, status};
  // Each field goes out with its high byte first: a sequence number of 0x1234 puts 0x12 in byte 4
  // and 0x34 in byte 5. The last ten bytes stay zero.
  for (size_t i = 0; i < 5; ++i) {
    d[2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    d[2 * i + 1] = static_cast<uint8_t>(fields[i]);
  }
  return d;
}

// One iteration is one runtime step (select, then the client reads) while three
// threads send events from the manager's socket for as long as the benchmark
// runs (at most 60 s).
// A socket on the manager's address and port (port 0: a new one); the
// senders each have one, so that they do not queue on one socket's lock.
int manager_socket(sockaddr_in *at) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  // Several sockets can share one address and port only if each of them, the first included, sets
  // this option before its bind().
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  at->sin_family = AF_INET;
  at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *at;
  bind(fd, reinterpret_cast<const sockaddr *>(at), sizeof *at);
  // Writes the port the system chose back into the caller's address. The first call thus turns
  // port 0 into a real one, which the client connects to and the senders bind again.
  getsockname(fd, reinterpret_cast<sockaddr *>(at), &len);
  return fd;
}

void BM_StepUnderManagerFlood(benchmark::State &st) {
  sockaddr_in at{};
  const int manager = manager_socket(&at);
  socklen_t len = sizeof at;

  aud_env *env = nullptr;
  daved_runtime *rt = nullptr;
  aud_env_new(AUD_ENV_FLAG_OWNS_LOG | AUD_ENV_FLAG_OWNS_LOOP, &env);
  daved_runtime_new(env, &rt);
  dgcp2_client *client = dgcp2_client_new(env, 1, DGCP2_FORMAT_2, 1);
  std::atomic<uint64_t> events{0};
  dgcp2_client_set_context(client, &events);
  // The callback captures nothing, as it is handed over as a plain function, so it reaches the
  // counter through the client's context. Notifications without the event flag are not counted.
  dgcp2_client_set_event_cb(client, [](dgcp2_client *c, const dgcp2_client_event_info *info) {
    if ((info->flags & DGCP2_CLIENT_EVENT_FLAG_EVENT) != 0) {
      static_cast<std::atomic<uint64_t> *>(dgcp2_client_get_context(c))->fetch_add(1);
    }
  });
  aud_sockaddr server;
  aud_sockaddr_init(&server, AF_INET, "127.0.0.1", ntohs(at.sin_port));
  aud_socket_t sock = AUD_SOCKET_INVALID;
  aud_socket_connect_datagram(&sock, &server);
  aud_socket_set_blocking(sock, 0);
  dgcp2_client_initialise(client, nullptr, sock, 1, 0, nullptr);

  auto step = [&] {
    daved_sockets sockets;
    std::memset(&sockets, 0, sizeof sockets);
    aud_utime_t timeout{};
    daved_runtime_get_sockets_and_timeout(rt, &sockets, &timeout);
    timeval tv{0, 20000};
    if (select(sockets.max_fd_plus_one, &sockets.read_fds, nullptr, nullptr, &tv) <= 0) {
      std::memset(&sockets, 0, sizeof sockets);
    }
    daved_runtime_process_with_sockets(rt, &sockets);
  };

  // CONNECT, answered by hand.
  dgcp2_client_request *request = nullptr;
  dgcp2_client_allocate_request(client, &request);
  dgcp2_message_init_request(dgcp2_client_request_get_message(request), 0x1001, DGCP2_OPCODE_CONNECT);
  dgcp2_client_request_send(request);
  uint8_t buf[1500];
  sockaddr_in from{};
  // recvfrom() takes the room for the address from len and stores the actual size there. The
  // answer and the sender threads then use that size.
  len = sizeof from;
  // This read blocks and no step runs before it, so the request must already have left within the
  // send call. It also yields the client's address, the target of the flood.
  const ssize_t got = recvfrom(manager, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
  if (got >= 20) {
    const auto answer =
        manager_datagram(static_cast<uint16_t>(buf[4] << 8 | buf[5]), DGCP2_OPCODE_CONNECT, 1);
    sendto(manager, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
  }
  for (int i = 0; i < 100 && dgcp2_client_get_state(client) != DGCP2_CLIENT_STATE_CONNECTED; ++i) {
    step();
  }
  if (dgcp2_client_get_state(client) != DGCP2_CLIENT_STATE_CONNECTED) {
    st.SkipWithError("not connected");
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads start. The rest is
    // captured by reference and outlives the threads, which are joined before the function
    // returns.
    senders.emplace_back([&, t] {
      sockaddr_in same = at;
      // A connected datagram socket accepts packets only from its peer, so the events have to
      // leave from the manager's own address and port.
      const int own = manager_socket(&same);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The senders start at 0, 4096 and 8192, which keeps their sequence numbers apart at first.
      // The 16-bit counter wraps to 0 after 65535.
      for (uint16_t seq = static_cast<uint16_t>(t << 12);
           !stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end; ++seq) {
        const auto event = manager_datagram(seq, 0x0101, 2);
        sendto(own, event.data(), event.size(), 0, reinterpret_cast<const sockaddr *>(&from), len);
      }
      close(own);
    });
  }
  // The flood fills the client's socket before the first step is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double longest = 0;
  const uint64_t before = events.load();
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    step();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The longest step is kept separately because a mean over 2000 steps would hide a single slow
    // one.
    longest = std::max(longest, ms);
  }
  // The flag has to be set before the joins, or they would wait until the senders reach their 60 s
  // limit.
  stop.store(true);
  for (std::thread &sender : senders) {
    sender.join();
  }
  st.counters["longest_step_ms"] = longest;
  // The total is divided by the number of iterations: 64000 events in 2000 steps would be reported
  // as 32.
  st.counters["events_per_step"] =
      benchmark::Counter(static_cast<double>(events.load() - before), benchmark::Counter::kAvgIterations);
  dgcp2_client_delete(client);
  aud_socket_close(&sock);
  daved_runtime_delete(rt);
  aud_env_delete(env);
  close(manager);
}
// Real time is used because a step may sleep in select(), which processor time would not show.
BENCHMARK(BM_StepUnderManagerFlood)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
