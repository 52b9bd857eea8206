// Where the simulated host's commands come from and where their answers go:
// the lines typed on standard input, answered on standard output, and the
// connections of the command channel (--control, a Unix stream socket), each
// answered on its own connection. Every line gets an answer, ended by an
// empty line, in the order the lines came.
//
// An answer goes out as fast as its reader takes it: what the socket does
// not take at once is queued and sent as it drains, from the same poll that
// waits for the other sources, so a slow reader holds up no one else and no
// answer is ever cut short for taking long. While a connection's answer is
// queued its further lines wait unread, so a connection holds at most one
// answer; the largest is a whole journal (10,000 entries of at most about
// 14 KB each, the hex of the largest body a ConMon datagram can carry: some
// 140 MB at worst, 21 MB for the application's 1,028-byte bodies). A
// connection whose reader goes away is closed and its answer freed.
//
//   CommandLines lines;
//   if (!lines.open(path, &error)) ...
//   while (running) lines.serve(100, [](const std::string &line) { return answer_to(line); });
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace daved_hostsim {

class CommandLines {
 public:
  // The answer to one line: one line or more, without the empty line that
  // ends it (added here).
  using Execute = std::function<std::string(const std::string &line)>;

  CommandLines() = default;
  CommandLines(const CommandLines &) = delete;
  CommandLines &operator=(const CommandLines &) = delete;
  // Closes every connection; removes the socket's file while it is still the one bound.
  ~CommandLines();

  // Why the channel cannot be opened at path, or "" when it can: nothing is
  // there, or a socket nobody listens on (the leftover of a run that ended
  // without removing it; *stale is then set). Anything else there is kept.
  static std::string path_problem(const std::string &path, bool *stale);

  // Listens at path (see path_problem); the error says "--control PATH: why".
  bool open(const std::string &path, std::string *error);

  // Waits at most wait_ms for a line, a connection or a reader ready for more
  // of its answer, and serves what is ready.
  void serve(int wait_ms, const Execute &execute);

 private:
  struct Source {
    int fd;                 // standard input, or a connection of the channel
    bool terminal;          // standard input, answered on standard output
    std::string in;         // what came that is not yet a whole line
    std::string out;        // the answer not yet taken by the reader
    size_t sent = 0;        // how much of out has gone
    bool ended = false;     // the reader sends no more lines
    bool overlong = false;  // the line coming is too long to be a command
  };

  // Runs the lines that came while no answer waits; false when the source is
  // done with (its reader gone, or its lines all answered after its end).
  bool answer_lines(Source &s, const Execute &execute);
  // Reads what came; false on a failed read.
  static bool take_in(Source &s);
  // Sends what the socket takes now; false when the reader is gone.
  static bool send_out(Source &s);

  Source terminal_{0, true, {}, {}, 0, false, false};
  int listener_ = -1;
  std::string path_;
  struct stat bound_ {};  // the socket's file, as bound
  std::vector<Source> connections_;
};

}  // namespace daved_hostsim
