// hal-host, the command line of the audio-server stand-in.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace veyra::halhost {

// Runs one command; returns the exit status: 0 done, 1 failed (a message
// on err), 2 a command line it does not understand (usage on err).
int runHalHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace veyra::halhost
