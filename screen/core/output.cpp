#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <string>
#include <tuple>
#include <sys/uio.h>
#include <unistd.h>

namespace veyra::screen {

bool waitUntilReady(int fd, short events) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int polled = ::poll(&ready, 1, -1);
    if (polled > 0) return true;
    if (polled < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

int FileHandle::writeAll(std::span<const std::span<const std::uint8_t>> parts) const {
  constexpr std::size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) return EINVAL;
  iovec vectors[kMaxParts];
  std::size_t count = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    vectors[count].iov_base = const_cast<std::uint8_t*>(part.data());
    vectors[count].iov_len = part.size();
    ++count;
  }
  iovec* next = vectors;
  while (count > 0) {
    ssize_t written = ::writev(fd_, next, int(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      // A descriptor its opener made non-blocking (the flag belongs to the
      // pipe's open end, which the parent shares): the reader is behind,
      // as with any other pipe, so the write waits for room. A reader
      // that closed its end shows as ready, and the write then fails.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilReady(fd_, POLLOUT)) continue;
      return errno;
    }
    auto left = std::size_t(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return 0;
}

std::array<std::uint8_t, 4> recordLength(std::uint32_t length) {
  return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
}

namespace {

// Linux lets a pipe's owner raise its capacity; elsewhere a pipe keeps what
// it has, and so does anything that is not a pipe.
void makeRoomFor([[maybe_unused]] const FileHandle& out, [[maybe_unused]] std::size_t bytes,
                 [[maybe_unused]] std::size_t& room) {
#if defined(F_SETPIPE_SZ)
  if (room == 0) {
    const int now = ::fcntl(out.fd(), F_GETPIPE_SZ);
    room = now > 0 ? std::size_t(now) : kMaxPipeBytes;
  }
  if (bytes <= room || room >= kMaxPipeBytes) return;
  const int grown = ::fcntl(out.fd(), F_SETPIPE_SZ, int(std::min(bytes, kMaxPipeBytes)));
  // Refused (beyond what this user may have): the records go on in parts,
  // and the pipe is not asked again.
  room = grown > 0 ? std::size_t(grown) : kMaxPipeBytes;
#endif
}

}  // namespace

RecordResult writeRecord(const FileHandle& out, OutputLock& lock, std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() > std::numeric_limits<std::uint32_t>::max()) return {RecordOutcome::tooLarge};
  const auto length = recordLength(std::uint32_t(jpeg.size()));
  const std::span<const std::uint8_t> parts[] = {length, jpeg};
  std::lock_guard guard(lock.mutex);
  if (lock.closed) return {RecordOutcome::closed};
  makeRoomFor(out, length.size() + jpeg.size(), lock.room);
  if (int error = out.writeAll(parts)) return {RecordOutcome::writeFailed, error};
  return {RecordOutcome::written};
}

bool reserveStandardStreams() {
  // Standard output is held by a descriptor open for reading only, so that
  // writes fail rather than vanish.
  constexpr int kModes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
  for (int stream = 0; stream < 3; ++stream) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as the ones below it are
    // open by now.
    const int standIn = ::open("/dev/null", kModes[stream]);
    if (standIn != stream) {
      if (standIn >= 0) ::close(standIn);
      return false;
    }
  }
  return true;
}

void failAndExit(std::string_view prefix, std::string_view description, int status) {
  std::string line;
  line.reserve(prefix.size() + description.size() + 1);
  line.append(prefix).append(description).push_back('\n');
  const FileHandle standardError(STDERR_FILENO);
  const std::span<const std::uint8_t> parts[] = {{reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}};
  // Nothing is left to tell if standard error is gone too; the status still
  // says what happened.
  std::ignore = standardError.writeAll(parts);
  ::_exit(status);
}

}  // namespace veyra::screen
