#include "atomic_file.hpp"

#include "fd.hpp"
#include "sys.hpp"

#include <cerrno>
#include <string>
#include <tuple>

namespace veyra::helper {
namespace {

// mkstemp replaces these six characters with its own.
constexpr std::string_view kTemporarySuffix = ".XXXXXX";

}  // namespace

bool replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // mkstemp opens with O_EXCL: a file planted under the temporary name is
  // never written through.
  std::string name =
      (target.parent_path() / ("." + target.filename().string() + std::string(kTemporarySuffix))).string();
  const UniqueFd file(sys::mkstemp(name.data()));
  if (!file) return false;
  bool written = sys::fchmod(file.get(), mode) == 0;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (written && left > 0) {
    const ssize_t n = sys::write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      written = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  written = written && sys::fsync(file.get()) == 0;
  if (!written || sys::rename(name.c_str(), target.c_str()) != 0) {
    std::ignore = sys::unlink(name.c_str());
    return false;
  }
  // Make the rename itself durable.
  const UniqueFd folder(sys::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) std::ignore = sys::fsync(folder.get());
  return true;
}

bool isReplacementTemporary(std::string_view name) {
  return name.size() > 1 + kTemporarySuffix.size() && name.front() == '.' &&
         name[name.size() - kTemporarySuffix.size()] == '.';
}

}  // namespace veyra::helper
