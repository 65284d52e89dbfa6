// The helper's own error, and the one rendering of any error as text.
//
// Failures travel as exceptions up to the one place that turns them into text:
// the daemon's status file or the "error" member printed by the management
// commands. Both use errorText, so an error reads the same everywhere.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace veyra::helper {

class HelperError : public std::exception {
 public:
  enum class Case { bad };

  static HelperError bad(std::string message) { return HelperError(Case::bad, std::move(message)); }

  Case kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // bad("message"), the message quoted with its special characters escaped.
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  HelperError(Case kind, std::string message);

  Case kind_;
  std::string message_;
  std::string text_;
};

// A failure of a file-system or process facility; its text is the facility's
// own description of what went wrong.
class SystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // "<what>: <description of errnum>"
  static SystemError fromErrno(const std::string& what, int errnum);
};

// The text of any error: a HelperError's rendering, or the description that
// another error carries.
std::string errorText(const std::exception& error);
std::string errorText(const std::exception_ptr& error);

}  // namespace veyra::helper
