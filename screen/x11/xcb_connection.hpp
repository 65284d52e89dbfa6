// What every part of the X11 capture shares: the connection to the X server,
// xcb's malloc'd replies, and System V shared memory attached on both sides.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <xcb/xcb.h>

#include "capture.hpp"

namespace veyra::screen::x11 {

inline const CaptureError kConnectionLost{"the connection to the X server was lost"};

// Replies from xcb are malloc'd and freed by the caller.
template <class T>
struct Reply {
  T* value = nullptr;
  explicit Reply(T* reply) : value(reply) {}
  ~Reply() { std::free(value); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

// Why the connection to the X server could not be made, in words.
std::string connectionProblem(int code);

// The error of a request that failed: the lost connection when that is
// why, otherwise what was being done and the X error code.
CaptureError requestFailure(xcb_connection_t* c, std::string_view what, const xcb_generic_error_t* error);

// A System V shared-memory segment attached both here and in the X server.
// It is marked for removal as soon as both sides hold it, so nothing is left
// behind however the process ends.
class ShmSegment {
 public:
  static std::unique_ptr<ShmSegment> make(xcb_connection_t* c, std::size_t size, std::string& problem);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::uint32_t id() const { return seg_; }
  std::uint8_t* data() const { return data_; }

 private:
  ShmSegment(xcb_connection_t* c, std::uint8_t* data) : c_(c), data_(data) {}
  xcb_connection_t* c_;
  std::uint8_t* data_;
  std::uint32_t seg_ = 0;
};

}  // namespace veyra::screen::x11
