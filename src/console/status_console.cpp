#include "console/status_console.h"

#include <cstdlib>
#include <utility>

#include "io/platform.h"

namespace pelko::console {
namespace {

// Carriage return, then erase to the end of the line.
constexpr std::string_view kEraseLine = "\r\x1b[K";

}  // namespace

StatusConsole::StatusConsole(Sink sink) : sink_(std::move(sink)) {}

bool StatusConsole::Write(std::string_view lines) {
  std::lock_guard lock(mutex_);
  if (status_.empty()) return sink_(lines);
  std::string text;
  text.reserve(kEraseLine.size() + lines.size() + status_.size());
  text += kEraseLine;
  text += lines;
  text += status_;
  return sink_(text);
}

void StatusConsole::SetStatus(std::string status) {
  std::lock_guard lock(mutex_);
  if (status == status_) return;
  const bool wasShown = !status_.empty();
  status_ = std::move(status);
  if (!wasShown && status_.empty()) return;
  std::string text(kEraseLine);
  text += status_;
  sink_(text);
}

bool StdoutIsLiveTerminal() {
  if (!io::StdoutIsTerminal()) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace pelko::console
