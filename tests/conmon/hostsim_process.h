// daved-hostsim as a child process of a test: its standard input is the
// test's to type on, its standard output and error are read line by line.
//
//   conmon_test::Hostsim host({"--all", "--control", path});
//   ASSERT_TRUE(host.wait_for("running;", 30000));
//   host.command("manager");
//   std::vector<std::string> lines = host.answer(30000);  // {"manager dvd0"}
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace conmon_test {

class Hostsim {
 public:
  explicit Hostsim(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    args.insert(args.begin(), DAVED_HOSTSIM_PROGRAM);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Hostsim() {
    stop();
    close(in_);
    close(out_);
  }
  Hostsim(const Hostsim &) = delete;
  Hostsim &operator=(const Hostsim &) = delete;

  // Waits (bounded) for a line of output that contains the text; false once
  // the program has ended without one.
  bool wait_for(const std::string &text, int bound_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (std::string line; next_line(until, line);)
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }
  // The answer to a command typed: its lines up to the empty line that ends
  // it, the program's own "daved-hostsim: " lines left out.
  std::vector<std::string> answer(int bound_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    std::vector<std::string> lines;
    for (std::string line; next_line(until, line) && !line.empty();)
      if (line.rfind("daved-hostsim: ", 0) != 0)
        lines.push_back(line);
    return lines;
  }
  bool command(const std::string &line) {
    const std::string text = line + "\n";
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool running() const { return pid_ > 0; }
  // Every line read so far.
  const std::string &seen() const { return seen_; }
  // Stops it (SIGTERM) and reaps it; its wait status, -1 when none ran.
  int stop() {
    if (pid_ <= 0)
      return status_;
    kill(pid_, SIGTERM);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  // Waits (bounded) for it to end by itself: its wait status, or -1 while it runs.
  int exit_status(int bound_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (std::string line; next_line(until, line);) {
    }
    // Its output ends as it exits.
    if (pid_ > 0 && ended_ && waitpid(pid_, &status_, 0) == pid_)
      pid_ = -1;
    return pid_ > 0 ? -1 : status_;
  }

 private:
  bool next_line(std::chrono::steady_clock::time_point until, std::string &line) {
    for (;;) {
      if (const size_t eol = buffer_.find('\n'); eol != std::string::npos) {
        line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        seen_ += line + "\n";
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::string seen_;
};

}  // namespace conmon_test
