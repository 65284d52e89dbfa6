/*
 * Writes a request file into the daemon's request folder so that it appears under NAME.json either
 * complete or not at all. writeRequest first checks the name and round-trips the JSON through
 * parseRequest. It then opens the folder one component at a time, checking each component's owner
 * and mode, and creates a hidden temporary file with a random name. Next it writes and fsyncs that
 * file, confirms that its name still leads to the same file, and renames it onto the target
 * without replacing anything. Failures throw RequestRefused, with reason `request` for the
 * caller's input and `folder` for the filesystem.
 */
#include "request_writer.hpp"

#include "fd.hpp"
#include "request.hpp"
#include "request_writer_platform.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace veyra::helper {
namespace {

// O_NOFOLLOW makes a link component fail instead of being followed, and openRequestFolder reports
// that failure as a link.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// NAME.json and the temporary name built from it stay within a file name's
// 255 bytes.
constexpr std::size_t kNameLimit = 200;
// Fresh temporary names tried before giving up: a clash of 64 random bits
// means someone is planting names in our way.
constexpr int kCreateAttempts = 4;

// Empty unless a test sets it, in which case step calls it at each named point.
request_writer_testing::StepHook gStepHook;

// Lets tests act between steps, for example swapping the temporary file's entry just before
// "rename".
void step(std::string_view name, int folder, const std::string& entry) {
  if (gStepHook) gStepHook(name, folder, entry);
}

RequestRefused refusedRequest(const std::string& message) {
  return RequestRefused(RequestRefused::Reason::request, message);
}
RequestRefused refusedFolder(const std::string& message) {
  return RequestRefused(RequestRefused::Reason::folder, message);
}
// For example, "cannot open \"/x\"" with ENOENT becomes that text followed by ": " and the
// system's message for ENOENT.
RequestRefused folderFailure(const std::string& what, int errnum) {
  return refusedFolder(what + ": " + std::strerror(errnum));
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// Produces two uppercase digits per byte, high nibble first: byte 0x3A gives "3A", and 8 bytes
// give 16 characters.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

void checkName(const std::string& name) {
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  // A leading '.' is refused because temporary names start with '.'. The limit keeps "." + name +
  // "." + 16 hex digits at most 218 bytes, and name.json at most 205.
  bool ok = !name.empty() && name.front() != '.' && name.size() <= kNameLimit;
  for (const char c : name) ok = ok && allowed(c);
  if (!ok)
    throw refusedRequest("the name must be 1 to 200 letters, digits, '.', '_' or '-', not starting with '.', not \"" +
                         name + "\"");
}

// The request's bytes, refused unless the daemon's own rules take them and
// give back exactly this id and source.
std::string requestBytes(const std::string& id, const std::string& source) {
  std::string bytes;
  try {
    // dump throws on a string that is not valid UTF-8.
    bytes = nlohmann::json{{"id", id}, {"source", source}}.dump();
  } catch (const nlohmann::json::exception&) {
    throw refusedRequest("the id and the source must be UTF-8 text");
  }
  // parseRequest refuses 4096 bytes or more without parsing, so such a request would never be
  // acted on.
  if (bytes.size() >= kRequestLimit)
    throw refusedRequest("the request would be " + std::to_string(bytes.size()) +
                         " bytes; the daemon takes fewer than " + std::to_string(kRequestLimit));
  const auto taken = parseRequest(bytes);
  // The round trip catches an empty or relative source, which parseRequest rejects; an id or
  // source that comes back different is refused the same way.
  if (!taken || taken->id != id || taken->source != source)
    throw refusedRequest("the source must be an absolute path, not \"" + source + "\"");
  return bytes;
}

// Whether a folder on the way to the request folder is safe to write
// through: a real folder of root's or the caller's, that others cannot
// change unless the sticky bit keeps them off our entries.
void checkFolder(const struct stat& st, const std::filesystem::path& at, const std::filesystem::path& requests) {
  const std::string where = at == requests
                                ? "the request folder " + quoted(at)
                                : quoted(at) + ", on the way to the request folder " + quoted(requests) + ",";
  if (!S_ISDIR(st.st_mode)) throw refusedFolder(where + " is not a folder");
  // A folder is accepted when it belongs to root or to the caller's effective user.
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    throw refusedFolder(where + " belongs to another user (" + std::to_string(st.st_uid) + ")");
  // Mode 1777 passes thanks to the sticky bit, 0775 is refused, and 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    throw refusedFolder(where + " can be changed by other users (no sticky bit)");
}

UniqueFd openRequestFolder(const std::filesystem::path& requests) {
  if (!requests.is_absolute())
    throw refusedRequest("the request folder must be an absolute path, not " + quoted(requests));
  // `at` tracks the path reached so far; it is used only in messages.
  std::filesystem::path at = "/";
  UniqueFd current(::open("/", kFolderFlags));
  struct stat st{};
  if (!current || ::fstat(current.get(), &st) != 0) throw folderFailure("cannot open \"/\"", errno);
  // The root folder is held to the same rules as every other component.
  checkFolder(st, at, requests);
  for (const auto& component : requests.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") continue;
    at /= component;
    // Refused rather than followed, so the descriptor walk only ever goes down through folders it
    // has checked.
    if (name == "..") throw refusedRequest("the request folder must not contain \"..\": " + quoted(requests));
    UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next) {
      // ELOOP comes from O_NOFOLLOW meeting a link, and ENOTDIR from O_DIRECTORY meeting a file.
      if (errno == ELOOP || errno == ENOTDIR)
        throw refusedFolder(quoted(at) + (at == requests ? "" : ", on the way to the request folder,") +
                            " is a link or not a folder");
      throw folderFailure("cannot open " + quoted(at), errno);
    }
    if (::fstat(next.get(), &st) != 0) throw folderFailure("cannot examine " + quoted(at), errno);
    checkFolder(st, at, requests);
    // Each checked level replaces the previous descriptor, so the last one held is the request
    // folder itself.
    current = std::move(next);
  }
  return current;
}

// Device plus inode identifies one file, whatever names lead to it.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The temporary file, removed again unless it was renamed into place, and
// only while its name still leads to the file this writer made.
class Temporary {
 public:
  Temporary(int folder, std::string name, UniqueFd file)
      : folder_(folder), name_(std::move(name)), file_(std::move(file)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  // Runs on every exception thrown after creation, so a failed write leaves no temporary file
  // behind.
  ~Temporary() {
    if (!file_ || placed_) return;
    // If the name now leads to some other entry, that entry is left alone.
    if (stillOurs()) std::ignore = ::unlinkat(folder_, name_.c_str(), 0);
  }

  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }
  void placed() { placed_ = true; }

  // Compares the entry under the name, without following a link, against the open descriptor; both
  // must be the same regular file.
  bool stillOurs() const {
    struct stat entry{};
    struct stat own{};
    return ::fstatat(folder_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file_.get(), &own) == 0 &&
           S_ISREG(entry.st_mode) && sameFile(entry, own);
  }

 private:
  int folder_;
  std::string name_;
  UniqueFd file_;
  bool placed_ = false;
};

Temporary createTemporary(int folder, const std::string& name, const std::filesystem::path& requests) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::array<unsigned char, 8> random{};
    if (!randomBytes(random.data(), random.size())) throw folderFailure("no random name for the request", errno);
    // For name "a", this gives ".a." followed by 16 hex digits.
    const std::string temporary = "." + name + "." + hex(random.data(), random.size());
    step("create", folder, temporary);
    // Private to the caller: the daemon reads it as root, and no one else
    // learns the id before the outcome.
    UniqueFd file(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (file) return Temporary(folder, temporary, std::move(file));
    // Any error other than a name clash ends the attempts at once.
    if (errno != EEXIST) throw folderFailure("cannot create a request in " + quoted(requests), errno);
  }
  throw refusedFolder("cannot create a request in " + quoted(requests) + ": its temporary names are taken");
}

void writeAll(int fd, const std::string& bytes, const std::filesystem::path& requests) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A short write continues from where it stopped until every byte is written.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw folderFailure("cannot write a request in " + quoted(requests), errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The content reaches the disk before the file gets its final name, so the daemon never sees a
  // named but empty request.
  if (::fsync(fd) != 0) throw folderFailure("cannot write a request in " + quoted(requests), errno);
}

}  // namespace

std::string randomUuid() {
  std::array<unsigned char, 16> bytes{};
  if (!randomBytes(bytes.data(), bytes.size()))
    throw refusedFolder(std::string("no random id for the request: ") + std::strerror(errno));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4, random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string text = hex(bytes.data(), bytes.size());
  // The 32 hex digits are split at 8, 12, 16 and 20, giving the 8-4-4-4-12 layout.
  return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" + text.substr(16, 4) + "-" +
         text.substr(20);
}

std::string writeRequest(const std::filesystem::path& folder, const std::string& name, const std::string& source,
                         const std::optional<std::string>& id) {
  checkName(name);
  // A given id is used as is; requestBytes still refuses one that does not round-trip.
  const std::string requestId = id ? *id : randomUuid();
  const std::string bytes = requestBytes(requestId, source);
  // The input checks come first, so a bad name or source changes nothing on disk.
  const UniqueFd requests = openRequestFolder(folder);
  const std::string target = name + ".json";

  Temporary temporary = createTemporary(requests.get(), name, folder);
  step("write", requests.get(), temporary.name());
  writeAll(temporary.fd(), bytes, folder);
  step("rename", requests.get(), temporary.name());
  // What gets renamed must be the file written above: a name swapped for
  // another entry meanwhile is refused (and left to whoever swapped it).
  if (!temporary.stillOurs())
    throw refusedFolder("the request in " + quoted(folder) + " was replaced while it was written");
  // renameExclusive fails rather than replacing an existing target, so an earlier request or a
  // planted entry stays as it was.
  if (renameExclusive(requests.get(), temporary.name().c_str(), target.c_str()) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY)
      throw refusedFolder("something is already at " + quoted(folder / target) + "; nothing was replaced");
    throw folderFailure("cannot put the request in place at " + quoted(folder / target), errno);
  }
  // From here on, the destructor leaves the file in place.
  temporary.placed();
  step("renamed", requests.get(), target);
  // The rename itself reaches the disk.
  std::ignore = ::fsync(requests.get());
  return requestId;
}

namespace request_writer_testing {

// Replaces any earlier hook; an empty hook turns the steps off.
void setStepHook(StepHook hook) { gStepHook = std::move(hook); }

}  // namespace request_writer_testing

}  // namespace veyra::helper
