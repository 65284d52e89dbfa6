// What the stand-in's tests share: the two built bundles and a scratch
// folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halhost_test {

// Names and identifiers of one built bundle, held as plain C strings; the bundle path comes from a
// build-time macro. Every member points at a string literal, so an instance owns nothing and needs
// no cleanup.
struct BuildUnderTest {
  const char* name;
  const char* bundle;
  const char* identifier;
  const char* deviceName;
  const char* mirrorName;
  const char* deviceUID;
  const char* mirrorUID;
  const char* boxName;
  const char* modelName;
  const char* modelUID;
};

inline const BuildUnderTest kSpeaker{"speaker",          VEYRA_SPEAKER_BUNDLE,   "com.ondrel.audio.speaker",
                                     "Veyra Speaker",    "Veyra Speaker Mirror", "VeyraSpeaker_UID",
                                     "VeyraSpeaker_2_UID", "VeyraSpeaker Box",   "VeyraSpeaker",
                                     "VeyraSpeaker_ModelUID"};
inline const BuildUnderTest kMic{"mic",          VEYRA_MIC_BUNDLE, "com.ondrel.audio.mic", "Veyra Mic",
                                 "Veyra Mic Mirror", "VeyraMic_UID", "VeyraMic_2_UID",     "VeyraMic Box",
                                 "VeyraMic",     "VeyraMic_ModelUID"};
// Lets a test loop over both builds in a fixed order: the speaker build first, then the mic build.
inline const BuildUnderTest* const kBuilds[] = {&kSpeaker, &kMic};

// A uniquely named directory under the system temp folder, made on construction and deleted with
// all its contents on destruction. Copying is deleted so that two owners never remove the same
// tree.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hal-host-test.XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer, so pattern becomes the real path. A
    // failure throws, so no object is ever left with an empty path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    // The error_code overload keeps remove_all from throwing inside a destructor; a failed removal
    // is silently ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  // Only joins strings and creates nothing on disk: folder / "in.wav" gives the folder's path
  // followed by "/in.wav".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  // Parent folders are made first, so a file several levels deep can be written in one call. A
  // failed open is not reported.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a missing file gives an empty string, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace halhost_test
