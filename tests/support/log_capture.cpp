/*
 * Gathers a logger's console output in one string under a mutex. The readers build on each other:
 * RawConsole copies the string, Console strips its headers and Lines splits the result.
 */
#include "support/log_capture.h"

#include <regex>
#include <sstream>

namespace pelko::test {

LogCapture::LogCapture(const std::filesystem::path& folder)
    : logger_(console::LoggerSetup{
          .folder = folder,
          .console =
              [this](std::string_view text) {
                // Runs as late as logger_'s destruction; mutex_ and console_ are declared before
                // logger_, so they outlive it.
                std::lock_guard lock(mutex_);
                console_ += text;
                return true;
              },
          .clock = {},
          .rotationLimit = 52428800}),
      active_(logger_) {
  logger_.Init("PelkoPatchingTool");
  logger_.EnableDebug(true);
}

LogCapture::~LogCapture() = default;

std::string LogCapture::RawConsole() const {
  std::lock_guard lock(mutex_);
  return console_;
}

std::string LogCapture::Console() const { return StripHeaders(RawConsole()); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Console());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string StripHeaders(const std::string& text) {
  // With multiline, ^ matches at each line start, and lines without a stamp stay unchanged.
  static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )", std::regex::multiline);
  return std::regex_replace(text, header, "");
}

}  // namespace pelko::test
