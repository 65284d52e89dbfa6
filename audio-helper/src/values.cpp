/*
 * Builds the program-wide values from one build's placement and keeps them in a single
 * process-wide instance. makeValues only returns a value; it takes effect once it is passed to
 * setValues, which replaces the instance that values() returns by reference.
 */
#include "values.hpp"

#include "file_manager.hpp"

#include <unistd.h>
#include <utility>

namespace veyra::helper {
namespace {
// Default-constructed until setValues runs, so a read before that sees an empty label, no drivers
// and a null fm.
ProgramValues gValues;
}

ProgramValues makeValues(const Placement& placement, std::vector<std::string> args) {
  ProgramValues v;
  v.root = placement.root;
  v.label = "com.ondrel.veyra.audiohelper";
  v.team = placement.team;
  v.drivers = {{"VeyraMic.driver", "com.ondrel.audio.mic"}, {"VeyraSpeaker.driver", "com.ondrel.audio.speaker"}};
  v.hal = placement.hal;
  v.requests = placement.requests;
  v.support = placement.support;
  v.statusURL = placement.support / "audio-helper.json";
  v.fm = &FileManager::shared();
  v.helperVersion = "1";
  v.args = std::move(args);
  v.tools = placement.tools;
  // Both are lambdas so that tests can swap them; these ask the process and the clock afresh at
  // each call.
  v.realUserId = [] { return ::getuid(); };
  v.now = [] { return std::chrono::system_clock::now(); };
  return v;
}

const ProgramValues& values() { return gValues; }

void setValues(ProgramValues v) { gValues = std::move(v); }

}  // namespace veyra::helper
