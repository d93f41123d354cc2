#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace pelko {

// An error value: a fixed lower-case message and, when it wraps one, the cause.
// text() is what operators see: "message: cause text". Named apart from the logging
// function console::Error, so both can be used side by side.
class Fault {
 public:
  Fault() = default;
  explicit Fault(std::string message) : message_(std::move(message)) {}
  Fault(std::string message, Fault cause)
      : message_(std::move(message)), cause_(std::make_shared<Fault>(std::move(cause))) {}

  // The message of this level alone, without the cause.
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Fault* cause() const { return cause_.get(); }
  // The whole chain joined with ": ".
  std::string text() const {
    if (!cause_) return message_;
    return message_ + ": " + cause_->text();
  }

  // What the operator can do about it, for the line after the text; empty for most errors. Not
  // part of text(): it is shown only where the error ends the run.
  const std::string& advice() const { return advice_; }
  Fault WithAdvice(std::string advice) && {
    advice_ = std::move(advice);
    return std::move(*this);
  }

 private:
  std::string message_;
  std::shared_ptr<const Fault> cause_;
  std::string advice_;
};

template <class T>
using Result = std::expected<T, Fault>;
using Status = std::expected<void, Fault>;

// Builds an unexpected Fault from a format text, for `return Fail("...", ...)`.
template <class... Args>
std::unexpected<Fault> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Fault(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps a cause: the result's text is "message: cause".
template <class... Args>
std::unexpected<Fault> Wrap(Fault cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Fault(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

}  // namespace pelko

template <>
struct fmt::formatter<pelko::Fault> : fmt::formatter<std::string> {
  auto format(const pelko::Fault& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
