#include "helper_error.hpp"

#include <cstring>
#include <utility>

namespace veyra::helper {
namespace {

// The message between the quotes: quote, apostrophe and backslash get a
// backslash; NUL, line feed, carriage return and tab their short escapes;
// every other ASCII control character \u{XY}. Everything else, UTF-8
// sequences included, is copied unchanged.
std::string quoted(const std::string& message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : message) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u{";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

HelperError::HelperError(Case kind, std::string message)
    : kind_(kind), message_(std::move(message)), text_("bad(" + quoted(message_) + ")") {}

SystemError SystemError::fromErrno(const std::string& what, int errnum) {
  return SystemError(what + ": " + std::strerror(errnum));
}

std::string errorText(const std::exception& error) { return error.what(); }

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace veyra::helper
