// What the stand-in's tests share: the two built bundles, and the shared
// scratch folders and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <veyra/test/child.hpp>
#include <veyra/test/files.hpp>
#include <veyra/test/scratch_folder.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "umbra_bundles.hpp"

namespace veyra::bundles {
// A build as a test parameter prints as its name, not as its address.
inline void PrintTo(const Build* build, std::ostream* os) { *os << build->name; }
}  // namespace veyra::bundles

namespace veyra::halhost_test {

using BuildUnderTest = veyra::bundles::Build;
using veyra::bundles::kBuilds;
using veyra::bundles::kMic;
using veyra::bundles::kSpeaker;

using veyra::test::readFile;
using veyra::test::ScratchFolder;
using veyra::test::writeFile;

// What one run of hal-host printed on each stream, and its exit status (-1
// when it did not end by itself).
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The built hal-host program with `args` in `environment`.
inline Outcome runHalHostProgram(const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment = veyra::test::currentEnvironment()) {
  veyra::test::Child program(HAL_HOST_BINARY, args, environment);
  const auto finished = program.finish();
  return {finished.exit && finished.exit->exited ? finished.exit->code : -1, finished.output, finished.errors};
}

}  // namespace veyra::halhost_test
