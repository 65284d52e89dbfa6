// What the stand-in's tests share: the two built bundles, and the shared
// scratch folders and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <veyra/test/files.hpp>
#include <veyra/test/scratch_folder.hpp>

#include "umbra_bundles.hpp"

namespace veyra::halhost_test {

using BuildUnderTest = veyra::bundles::Build;
using veyra::bundles::kBuilds;
using veyra::bundles::kMic;
using veyra::bundles::kSpeaker;

using veyra::test::readFile;
using veyra::test::ScratchFolder;
using veyra::test::writeFile;

}  // namespace veyra::halhost_test
