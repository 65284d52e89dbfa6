/*
 * Turns xcb's connection-close codes and failed request replies into readable capture errors, and
 * makes System V shared-memory segments that both this process and the X server attach, so image
 * data can pass through memory instead of the socket.
 */
#include "xcb_connection.hpp"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace veyra::screen::x11 {

std::string connectionProblem(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension the display needs is missing";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name is not valid";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "the X server could not be reached";
  }
}

// A broken connection outranks the request's own error, because every later request would fail the
// same way; a null error still yields a message, with code 0.
CaptureError requestFailure(xcb_connection_t* c, std::string_view what, const xcb_generic_error_t* error) {
  if (xcb_connection_has_error(c)) return kConnectionLost;
  return CaptureError{std::string(what) + " failed (X error " +
                      std::to_string(error != nullptr ? error->error_code : 0) + ")"};
}

std::unique_ptr<ShmSegment> ShmSegment::make(xcb_connection_t* c, std::size_t size, std::string& problem) {
  // IPC_PRIVATE always gives a fresh segment, and mode 0600 limits it to this user.
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    problem = std::string("no shared memory for a frame: ") + std::strerror(errno);
    return nullptr;
  }
  void* data = shmat(id, nullptr, 0);
  if (reinterpret_cast<std::intptr_t>(data) == -1) {  // shmat's (void*) -1
    problem = std::string("no shared memory for a frame: ") + std::strerror(errno);
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  auto segment = std::unique_ptr<ShmSegment>(new ShmSegment(c, static_cast<std::uint8_t*>(data)));
  segment->seg_ = xcb_generate_id(c);
  // The checked request plus xcb_request_check waits for the server's answer, so a refused attach
  // is known before the segment is handed out.
  Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, segment->seg_, id, 0)));
  shmctl(id, IPC_RMID, nullptr);
  if (error || xcb_connection_has_error(c)) {
    // Resetting the id keeps the destructor, run as the segment is dropped here, from sending a
    // detach for an attach the server refused; it still unmaps the local copy.
    segment->seg_ = 0;
    problem = "the X server cannot share memory with this process (MIT-SHM)";
    return nullptr;
  }
  return segment;
}

ShmSegment::~ShmSegment() {
  if (seg_ != 0) xcb_shm_detach(c_, seg_);
  shmdt(data_);
}

}  // namespace veyra::screen::x11
