#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace pelko::utils {

// An error value: a fixed lower-case message and, when it wraps one, the cause.
// text() is what operators see: "message: cause text".
// Where utils/logger.h is visible, its logging function utils::Error hides this type's name:
// write `class utils::Error` there, or build values with Fail and Wrap.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The message of this level alone, without the cause.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The whole chain joined with ": ".
  std::string text() const {
    if (!cause_) return message_;
    return message_ + ": " + cause_->text();
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Builds an unexpected Error from a format text, for `return Fail("...", ...)`.
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps a cause: the result's text is "message: cause".
template <class... Args>
std::unexpected<Error> Wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

}  // namespace pelko::utils

template <>
struct fmt::formatter<pelko::utils::Error> : fmt::formatter<std::string> {
  auto format(const pelko::utils::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
