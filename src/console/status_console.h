#pragma once

// The console writer: every line the tool prints goes through it, and on a terminal it keeps
// one status line below them.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace pelko::console {

// Writes whole lines to a sink and, while a status is set, keeps that status as the last,
// unfinished line: each write erases it, writes the lines and draws it again, in one piece.
// Without a status the sink receives exactly the lines. Thread-safe.
class StatusConsole {
 public:
  // Writes to the terminal; false when the write failed.
  using Sink = std::function<bool(std::string_view)>;

  explicit StatusConsole(Sink sink);

  // Writes `lines` (ending with a line break) above the status line.
  bool Write(std::string_view lines);
  // Replaces the status line with `status` (one line, no line break); empty erases it.
  void SetStatus(std::string status);

 private:
  Sink sink_;
  std::mutex mutex_;
  std::string status_;
};

// Whether standard output is a terminal that can redraw a line: a terminal whose TERM is set
// and not "dumb".
bool StdoutIsLiveTerminal();

}  // namespace pelko::console
