// drop-request: writes one request for the helper's daemon the way the main
// application must (see request_writer.hpp) and prints its id.
#include "request_writer.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Printed to standard output only for a lone --help or -h; the statuses it names are the ones main
// returns below.
constexpr char kUsage[] =
    "usage: drop-request REQUESTS NAME SOURCE [ID]\n"
    "Writes the request NAME.json into the request folder REQUESTS (an absolute path), naming the folder\n"
    "SOURCE that holds VeyraMic.driver and VeyraSpeaker.driver, and prints its id: ID, or a fresh random\n"
    "UUID. Status 0 when written, 1 when the folder is refused or cannot be written, 2 for a command line\n"
    "that cannot make a request the daemon takes.\n";

// Writes the message to standard error with the program's prefix and hands back the status, so
// each failure path is a single return.
int fail(int status, const std::string& message) {
  std::fprintf(stderr, "drop-request: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // argc includes the program name, so three or four arguments pass; two arguments give argc 3 and
  // a message saying 2 were given.
  if (argc != 4 && argc != 5)
    return fail(2, "wants the request folder, a name, a source folder and maybe an id, " + std::to_string(argc - 1) +
                       " arguments given (usage: drop-request REQUESTS NAME SOURCE [ID])");
  try {
    const std::optional<std::string> id = argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt;
    const std::string written = veyra::helper::writeRequest(argv[1], argv[2], argv[3], id);
    std::printf("%s\n", written.c_str());
    // A failed flush makes the status 1 even though the request file may already be written.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const veyra::helper::RequestRefused& refused) {
    // Only a refusal of the request itself counts as a bad command line (2); any other refusal is
    // status 1.
    return fail(refused.reason() == veyra::helper::RequestRefused::Reason::request ? 2 : 1, refused.what());
  } catch (const std::exception& e) {
    return fail(1, e.what());
  }
}
