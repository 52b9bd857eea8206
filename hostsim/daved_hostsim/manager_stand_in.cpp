// daved-hostsim's ConMon manager: UDP 127.0.0.1:8850 by default, offering the
// simulated host's Daved links.
#include "fake_conmon_manager.h"
#include "stand_ins.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace daved_hostsim {

namespace {

using Manager = hostsim::FakeConmonManager;

// Every number is an unsigned long because number_option() writes through such a pointer. The
// option ranges stop at 65535 where a value is later cast to uint16_t, so those casts lose
// nothing. A delay or interval in seconds that stays 0 was not given: its option takes 1 or more.
struct ManagerOptions {
  unsigned long port = 8850;
  unsigned long change_delay_ms = 200;
  unsigned long late_start_s = 0;
  unsigned long restart_every_s = 0;
  Manager::Silence silence = Manager::Silence::None;
  unsigned long refuse_connect = 0;
  Manager::Malformed malformed = Manager::Malformed::None;
  unsigned long protocol = 0x1001;
  unsigned long config_error = 0;
  bool foreign_lock = false;
  bool never_completes = false;
};

// Each code point yields exactly one byte: "Studio" stays as it is, while a name with U+00E9 gets
// '?' in that place. Two different names can therefore come out equal, so the result is for
// messages and lists, not for telling links apart.
std::string narrow(const std::u32string &name) {
  std::string text;
  for (char32_t c : name) {
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return text;
}

// The manager with its optional late start and periodic restarts, driven by
// a control thread that a stop wakes at once.
class RunningManager : public Running {
 public:
  RunningManager(const Manager::Settings &settings, const ManagerOptions &options, const HostContext &host)
      : settings_(settings), options_(options), host_(host) {}

  // Runs on the caller's thread for an immediate start, or on the control thread with mutex_ held
  // for a late one. On failure manager_ stays null and host_ is untouched.
  bool open(std::string *error) {
    try {
      manager_ = std::make_unique<Manager>(settings_);
    } catch (const std::exception &e) {
      // The reason without the manager's own prefix: the caller names the stand-in.
      const std::string prefix = "ConMon manager: ";
      *error = e.what();
      // rfind with position 0 can only match at the very start, so a prefix further inside the
      // text stays.
      if (error->rfind(prefix, 0) == 0) {
        error->erase(0, prefix.size());
      }
      return false;
    }
    manager_->set_silence(options_.silence);
    manager_->set_connect_refusal(static_cast<uint16_t>(options_.refuse_connect));
    manager_->set_malformed(options_.malformed);
    manager_->set_protocol_word(static_cast<uint16_t>(options_.protocol));
    manager_->set_config_error(static_cast<uint16_t>(options_.config_error));
    manager_->set_foreign_lock(options_.foreign_lock);
    manager_->set_change_never_completes(options_.never_completes);
    manager_->set_config_hook([this](const std::vector<Manager::Interface> &config) {
      std::string names;
      std::vector<std::string> links;
      for (const auto &itf : config) {
        links.push_back(narrow(itf.name));
        // The separator goes in only once names holds something, so two links read "a, b" and a
        // single one has no comma.
        names += (names.empty() ? "" : ", ") + links.back();
      }
      {
        // The list and the callback share one lock, so a reader never sees links that the callback
        // has not been given yet. The callback must not lock daved_links_mutex itself: a
        // std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(host_.daved_links_mutex);
        host_.manager_links = links;
        if (host_.daved_links_changed) {
          host_.daved_links_changed(links);
        }
      }
      std::printf("daved-hostsim: ConMon manager: configuration is now %s\n",
                  names.empty() ? "(none)" : names.c_str());
      std::fflush(stdout);
    });
    {
      // Records the configuration the manager starts with, since the hook is only a way to hear of
      // later ones. daved_links_changed is not called here.
      std::lock_guard<std::mutex> lock(host_.daved_links_mutex);
      host_.manager_running = true;
      host_.manager_links.clear();
      for (const auto &itf : manager_->current_config()) {
        host_.manager_links.push_back(narrow(itf.name));
      }
    }
    std::printf("daved-hostsim: ConMon manager on UDP %s:%u\n", settings_.address.c_str(), manager_->port());
    std::fflush(stdout);
    return true;
  }

  // The thread holds mutex_ except while it waits, so a late open() or a restart always finishes
  // before the destructor can set stop_. Without a late start, call this only after open() has
  // succeeded, because the thread uses manager_ unchecked.
  void start_control() {
    control_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (options_.late_start_s != 0) {
        // wait_for returns the predicate's value: true means that the stop came before the delay
        // was over, and the manager is then never created.
        if (cv_.wait_for(lock, std::chrono::seconds(options_.late_start_s), [this] { return stop_; })) {
          return;
        }
        std::string error;
        // By now the start function has long returned success, so the reason can only be printed.
        // Returning also keeps the loop below from calling restart() on a null manager_.
        if (!open(&error)) {
          std::fprintf(stderr, "daved-hostsim: ConMon manager: %s\n", error.c_str());
          return;
        }
      }
      // With no interval the thread ends here at once and the manager runs on without it.
      // Otherwise each timeout gives one restart, counted from the end of the previous one: a late
      // start of 10 s and an interval of 60 s put the first restart about 70 s after the
      // beginning.
      while (options_.restart_every_s != 0 &&
             !cv_.wait_for(lock, std::chrono::seconds(options_.restart_every_s), [this] { return stop_; })) {
        manager_->restart();
        std::printf("daved-hostsim: ConMon manager restarted (clients forgotten)\n");
        std::fflush(stdout);
      }
    });
  }

  // The order matters. The control thread is joined first, so that it cannot open or restart a
  // manager being destroyed. The manager goes next, and only then is the host's list cleared, so
  // that a last configuration change cannot fill it again. daved_links_mutex is taken after the
  // reset because a hook call still under way may need it to finish.
  ~RunningManager() override {
    {
      // Setting the flag under the mutex keeps the control thread from missing the wake-up between
      // testing stop_ and going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // False when open() failed in the start function, which then drops the object without ever
    // calling start_control().
    if (control_.joinable()) {
      control_.join();
    }
    manager_.reset();
    std::lock_guard<std::mutex> lock(host_.daved_links_mutex);
    host_.manager_running = false;
    host_.manager_links.clear();
  }

 private:
  Manager::Settings settings_;
  ManagerOptions options_;
  // Must outlive this object. It is const, yet the link fields written through it are mutable.
  const HostContext &host_;
  std::unique_ptr<Manager> manager_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_; once true it stays true.
  bool stop_ = false;
  std::thread control_;
};

}  // namespace

// The lambdas each hold the same shared options, which thus live as long as the entry does: what
// an apply function stores is what start reads later.
StandIn manager_stand_in() {
  auto options = std::make_shared<ManagerOptions>();
  StandIn s;
  s.name = "ConMon manager";
  s.flag = "--manager";
  s.help = "run the ConMon manager service (UDP 127.0.0.1:8850), offering the host's Daved links";
  s.in_all = true;
  s.options = {
      {"--manager-port", "PORT", "the manager's UDP port (default 8850)",
       [options](const char *v) { return number_option(v, 1, 65535, &options->port); }},
      {"--manager-change-delay", "MS", "time a new configuration stays pending (default 200)",
       [options](const char *v) { return number_option(v, 0, 600000, &options->change_delay_ms); }},
      {"--manager-late-start", "SECONDS", "open the manager's socket only after this time",
       [options](const char *v) { return number_option(v, 1, 86400, &options->late_start_s); }},
      {"--manager-restart-every", "SECONDS", "restart the manager (forgetting its clients) this often",
       [options](const char *v) { return number_option(v, 1, 86400, &options->restart_every_s); }},
      {"--manager-silent", nullptr, "receive but never answer or send anything",
       [options](const char *) {
         options->silence = Manager::Silence::All;
         return std::string();
       }},
      {"--manager-silent-keepalives", nullptr, "leave keepalives unanswered (clients time out)",
       [options](const char *) {
         options->silence = Manager::Silence::KeepalivesOnly;
         return std::string();
       }},
      {"--manager-refuse-connect", "STATUS", "answer CONNECT with this status (130: too many clients)",
       [options](const char *v) { return number_option(v, 2, 65535, &options->refuse_connect); }},
      {"--manager-malformed", "KIND",
       "send malformed STATE bodies: uint32-at-end, string-without-nul, offset-past-body, size-field, "
       "oversize",
       [options](const char *v) {
         static const std::pair<const char *, Manager::Malformed> kinds[] = {
             {"uint32-at-end", Manager::Malformed::Uint32AtEndMinus2},
             {"string-without-nul", Manager::Malformed::StringWithoutNul},
             {"offset-past-body", Manager::Malformed::OffsetPastBody},
             {"size-field", Manager::Malformed::SizeField},
             {"oversize", Manager::Malformed::Oversize}};
         // Only an exact match counts. An unknown kind leaves the earlier setting in place and
         // returns the error text.
         for (const auto &k : kinds) {
           if (std::strcmp(v, k.first) == 0) {
             options->malformed = k.second;
             return std::string();
           }
         }
         return std::string("expects one of the kinds listed");
       }},
      {"--manager-protocol", "WORD", "protocol word of everything sent (default 4097 = 0x1001)",
       [options](const char *v) { return number_option(v, 0, 65535, &options->protocol); }},
      {"--manager-config-error", "STATUS", "answer SET_CONFIG with this status and an empty body",
       [options](const char *v) { return number_option(v, 2, 65535, &options->config_error); }},
      {"--manager-foreign-lock", nullptr, "another process holds the configuration lock",
       [options](const char *) {
         options->foreign_lock = true;
         return std::string();
       }},
      {"--manager-change-never-completes", nullptr, "a new configuration stays pending for ever",
       [options](const char *) {
         options->never_completes = true;
         return std::string();
       }},
  };
  s.start = [options](const HostContext &host, std::string *error) -> std::unique_ptr<Running> {
    Manager::Settings settings;
    settings.port = static_cast<uint16_t>(options->port);
    settings.change_delay = std::chrono::milliseconds(options->change_delay_ms);
    // Both counts follow the host, so a redundant host gets 2 for each.
    settings.max_networks = static_cast<uint16_t>(host.networks);
    settings.configured = host.networks;
    for (const auto &link : host.network.host_links()) {
      // Widens byte by byte, so an ASCII link name comes back unchanged from narrow().
      settings.interfaces.push_back({std::u32string(link.name.begin(), link.name.end()), link.mac});
    }
    // Takes copies of the settings and options; options applied after this do not reach the
    // running manager.
    auto running = std::make_unique<RunningManager>(settings, *options, host);
    // For a late start the caller gets a running object before any socket is open, and a later
    // failure does not reach *error.
    if (options->late_start_s != 0) {
      std::printf("daved-hostsim: ConMon manager starts in %lu s\n", options->late_start_s);
      std::fflush(stdout);
    } else if (!running->open(error)) {
      return nullptr;
    }
    running->start_control();
    return running;
  };
  return s;
}

}  // namespace daved_hostsim
