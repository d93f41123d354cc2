#include "driver/prompt.h"

#include <string>

#include "console/logger.h"

namespace pelko {
namespace {

// Longest accepted answer line, its line break included.
constexpr std::size_t kMaxLineBytes = 65536;

// One line without its line break; nullopt-like empty answer when nothing usable can be read.
std::string ReadAnswer(std::istream& input) {
  std::string line;
  std::size_t consumed = 0;
  bool tooLong = false;
  for (;;) {
    int c = input.get();
    if (c == std::char_traits<char>::eof()) {
      if (!input.eof()) return "";  // a read error
      break;
    }
    ++consumed;
    if (c == '\n') break;
    if (consumed >= kMaxLineBytes) {
      // Too long once its line break is counted: the rest of the line is discarded too.
      tooLong = true;
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (tooLong) return "";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Trim(std::string text) {
  const char* blanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

bool confirmDownload(std::istream& input, AssumeYes assumeYes) {
  if (assumeYes == AssumeYes::Yes) {
    // The answer stands on the prompt's line, so the console and the log show what was confirmed and why.
    console::Info("Press Enter or 'y' to download (any other key to cancel): y (--yes)");
    return true;
  }
  console::Info("Press Enter or 'y' to download (any other key to cancel): ");
  std::string answer = Trim(ReadAnswer(input));
  return answer.empty() || answer == "y";
}

}  // namespace pelko
