// The streamer's two outputs.
//
// Standard output carries frame records and nothing else:
//
//   offset 0, 4 bytes: N, the JPEG's length in bytes, unsigned, big-endian
//   offset 4, N bytes: one complete JPEG image (its size is in its header)
//
// Records follow each other directly, with no header, separator or trailer,
// so a reader takes 4 bytes, then N bytes, and repeats. Both parts of one
// record are written under one holding of the output lock, so a record is
// never split by another record or by a stop report.
//
// Standard error carries at most one line, written just before the process
// exits with a failure status.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace veyra::screen {

// Waits, for as long as it takes, until `fd` is ready for `events` (POLLIN,
// POLLOUT), or has been closed at the other end or failed, which the next
// read or write then reports. False only when the descriptor cannot be
// waited on at all. Standard streams may come non-blocking from the parent
// (the flag belongs to the open pipe, shared with whoever opened it), and
// the streamer still blocks on them as it would on any other pipe.
bool waitUntilReady(int fd, short events);

// A file descriptor we write to but do not own (standard output, or a test's
// pipe).
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Writes every byte of every part, blocking while the reader is behind,
  // also where the descriptor is non-blocking. Returns 0, or the errno of the write that failed.
  int writeAll(std::span<const std::span<const std::uint8_t>> parts) const;

 private:
  int fd_;
};

// The guard of every write to standard output. Once closed, records are no
// longer written: the process is about to exit with a failure line.
struct OutputLock {
  std::timed_mutex mutex;
  std::atomic<bool> closed{false};
  // What the output takes in one write without waiting for its reader, as
  // far as records have asked; guarded by `mutex`.
  std::size_t room = 0;
};

// The most a pipe to the reader is grown to: a few records at most, so
// that a reader that falls behind is never more than that behind.
constexpr std::size_t kMaxPipeBytes = std::size_t(1) << 20;

std::array<std::uint8_t, 4> recordLength(std::uint32_t length);

enum class RecordOutcome { written, tooLarge, writeFailed, closed };

struct RecordResult {
  RecordOutcome outcome;
  int error = 0;  // the errno when the write failed
};

// Writes one frame record under `lock`. A JPEG of 2^32 bytes or more cannot
// be framed and is refused without writing anything. Where the output is a
// pipe too small for the record (and the system lets pipes grow), the pipe
// is first grown to hold it, up to kMaxPipeBytes: the record then goes in
// with one write, and the writer does not sleep halfway through each frame
// while the reader catches up.
RecordResult writeRecord(const FileHandle& out, OutputLock& lock, std::span<const std::uint8_t> jpeg);

// Gives each of standard input, output and error that the process was
// started without a stand-in, before anything else opens a file: the lowest
// free descriptor would otherwise go to the next file opened (the display
// connection), and frames, the failure line or the input watcher would use
// that file instead. A missing input reads as ended; a missing output fails
// every write, so the first frame stops the program with its write-failure
// line; a missing error output takes the line and drops it. Returns false
// when no stand-in could be opened.
bool reserveStandardStreams();

// Writes `prefix`, `description` and a line feed to standard error in one
// write and ends the process at once with `status`; nothing is torn down
// first.
[[noreturn]] void failAndExit(std::string_view prefix, std::string_view description, int status);

}  // namespace veyra::screen
