// The simulated host's command lines: standard input and the command
// channel's connections, served from one poll.
#include "command_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace daved_hostsim {

namespace {

// A line this long without its end is no command; it is answered with an
// error once its end comes.
constexpr size_t kLongestLine = 4096;
// Connections served at once; one more is closed at once.
constexpr size_t kMostConnections = 32;

sockaddr_un address_of(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// The folder a path names its file in.
std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string CommandLines::path_problem(const std::string &path, bool *stale) {
  *stale = false;
  const std::string kept = "; nothing deleted, choose another path";
  if (path.empty()) {
    return "an empty path names no socket";
  }
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return "the path is " + std::to_string(path.size()) + " bytes long, a socket's takes at most " +
           std::to_string(sizeof(sockaddr_un{}.sun_path) - 1);
  }
  struct stat there {};
  if (lstat(path.c_str(), &there) != 0) {
    const int why = errno;
    if (why != ENOENT) {
      return std::string("cannot look at it (") + std::strerror(why) + ")";
    }
    const std::string folder = folder_of(path);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
      return "there is no folder " + folder;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      return "cannot make a socket in " + folder + " (" + std::strerror(errno) + ")";
    }
    return {};
  }
  if (!S_ISSOCK(there.st_mode)) {
    return "something that is not a socket is there" + kept;
  }
  const sockaddr_un addr = address_of(path);
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const bool answered =
      probe >= 0 && connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  const int why = errno;
  if (probe >= 0) {
    close(probe);
  }
  // A full backlog (EAGAIN) is a listener too.
  if (answered || why == EAGAIN) {
    return "another program (another daved-hostsim?) listens on this socket" + kept;
  }
  if (probe < 0 || why != ECONNREFUSED) {
    return std::string("a socket is there that cannot be tried (") + std::strerror(why) + ")" + kept;
  }
  *stale = true;
  return {};
}

bool CommandLines::open(const std::string &path, std::string *error) {
  const std::string refused = "--control " + path + ": ";
  bool stale = false;
  if (const std::string why = path_problem(path, &stale); !why.empty()) {
    *error = refused + why;
    return false;
  }
  if (stale) {
    unlink(path.c_str());
  }
  const sockaddr_un addr = address_of(path);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener_, 8) != 0 || lstat(path.c_str(), &bound_) != 0) {
    *error = refused + "cannot listen on it (" + std::strerror(errno) + ")";
    if (listener_ >= 0) {
      close(listener_);
      listener_ = -1;
    }
    return false;
  }
  path_ = path;
  return true;
}

CommandLines::~CommandLines() {
  for (const Source &c : connections_) {
    close(c.fd);
  }
  if (listener_ >= 0) {
    close(listener_);
    // Only while the path is still this socket, not one put there since.
    struct stat now {};
    if (lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_.st_dev && now.st_ino == bound_.st_ino) {
      unlink(path_.c_str());
    }
  }
}

bool CommandLines::take_in(Source &s) {
  char buf[4096];
  const ssize_t n = read(s.fd, buf, sizeof buf);
  if (n < 0) {
    return errno == EAGAIN || errno == EINTR;
  }
  if (n == 0) {
    s.ended = true;
  }
  s.in.append(buf, static_cast<size_t>(n));
  return true;
}

bool CommandLines::send_out(Source &s) {
  while (s.sent < s.out.size()) {
    const ssize_t n = ::send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return true;
    }
    if (n <= 0) {
      return false;
    }
    s.sent += static_cast<size_t>(n);
  }
  s.out.clear();
  s.out.shrink_to_fit();
  s.sent = 0;
  return true;
}

bool CommandLines::answer_lines(Source &s, const Execute &execute) {
  for (;;) {
    if (!s.terminal && !send_out(s)) {
      return false;
    }
    if (!s.out.empty()) {
      return true;  // the rest waits until the reader has taken this answer
    }
    // The next whole line: ended by a line break, or the last one at the end.
    std::optional<std::string> line;
    const size_t eol = s.in.find('\n');
    if (eol != std::string::npos) {
      line = s.in.substr(0, eol);
      s.in.erase(0, eol + 1);
    } else if (s.ended && !s.in.empty()) {
      line = std::move(s.in);
      s.in.clear();
    }
    if (!line) {
      if (s.in.size() > kLongestLine) {
        s.overlong = true;
        s.in.clear();
      }
      return !s.ended;
    }
    std::string answer;
    if (s.overlong || line->size() > kLongestLine) {
      s.overlong = false;
      answer = "error: a line of more than " + std::to_string(kLongestLine) + " bytes, not run";
    } else {
      answer = execute(*line);
    }
    if (s.terminal) {
      answer += "\n\n";
      std::fwrite(answer.data(), 1, answer.size(), stdout);
      std::fflush(stdout);
      continue;
    }
    // The terminal keeps a record of what the channel was asked.
    std::printf("daved-hostsim: %s\n", answer.substr(0, answer.find('\n')).c_str());
    std::fflush(stdout);
    s.out = std::move(answer);
    s.out += "\n\n";
  }
}

void CommandLines::serve(int wait_ms, const Execute &execute) {
  std::vector<pollfd> fds;
  fds.push_back({terminal_.ended ? -1 : terminal_.fd, POLLIN, 0});
  fds.push_back({listener_, POLLIN, 0});
  for (const Source &c : connections_) {
    // A connection with an answer queued is asked for room, else for lines.
    fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
  }
  if (poll(fds.data(), fds.size(), wait_ms) <= 0) {
    return;
  }
  if (fds[0].revents != 0 && (!take_in(terminal_) || !answer_lines(terminal_, execute))) {
    terminal_.ended = true;
  }
  // Connections accepted now are served from the next round.
  const size_t served = connections_.size();
  if (fds[1].revents & POLLIN) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 && connections_.size() < kMostConnections) {
      connections_.push_back({fd, false, {}, {}, 0, false, false});
    } else if (fd >= 0) {
      close(fd);
    }
  }
  for (size_t i = 0, c = 0; i < served; ++i) {
    Source &s = connections_[c];
    const short got = fds[2 + i].revents;
    bool keep = true;
    if (got != 0) {
      // Lines are read only once the last answer has gone.
      if (s.out.empty() && !take_in(s)) {
        keep = false;
      } else {
        keep = answer_lines(s, execute);
      }
    }
    if (keep) {
      ++c;
    } else {
      close(s.fd);
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(c));
    }
  }
}

}  // namespace daved_hostsim
