/*
 * Runs the hal-host command line: runHalHost shows the usage on request, parses the arguments into
 * ordered words and known options, looks the first word up in the command table, rejects options
 * that command does not take, and runs it. Each command opens a Server on the bundle with a
 * storage folder, does its work, and checks that no storage write failed before it reports. Usage
 * errors end with status 2, other exceptions with 1, and validate ends with 3 when it finds a
 * fault.
 */
#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <ostream>
#include <stdexcept>

#include "four_cc.hpp"
#include "loopback.hpp"
#include "properties.hpp"
#include "server.hpp"
#include "validate.hpp"

namespace veyra::halhost {
namespace {

// Printed to the output stream with status 0 when "help" is the first argument or "--help" or "-h"
// appears anywhere; the exit statuses listed at its end are the ones runHalHost and
// validateCommand return.
constexpr const char* kUsage =
    "usage: hal-host COMMAND BUNDLE [arguments] [--storage FOLDER]\n"
    "       hal-host --help\n"
    "\n"
    "  inspect BUNDLE                      the whole object tree with every property\n"
    "  get BUNDLE OBJECT SELECTOR [SCOPE] [--element N]\n"
    "                                      one property, e.g. get X.driver 3 nsrt\n"
    "  set BUNDLE OBJECT SELECTOR VALUE [SCOPE] [--element N]\n"
    "                                      write one property, then show the notices, the\n"
    "                                      configuration changes and the value read back\n"
    "  loopback BUNDLE [options]           play into the visible device, record from its mirror\n"
    "      --input FILE      play an audio file (WAV) instead of the tone\n"
    "      --frequency HZ    tone frequency (440); --amplitude A (0.5); --seconds S (2)\n"
    "      --rate HZ         run the devices at this nominal rate\n"
    "      --buffer FRAMES   IO buffer (512); --safety FRAMES distance to the input and output (0)\n"
    "      --volume GAIN     input volume as a linear gain, 0 to 1; --mute\n"
    "      --play DEVICE     play into this device (name or UID); --record DEVICE record from it\n"
    "      --capture FILE    write the recording as a 32-bit float WAV\n"
    "      --realtime        follow the host clock (default: free-running, as fast as possible)\n"
    "      --quiet           no progress on standard error\n"
    "  validate BUNDLE                     check the plug-in as the real server relies on it and\n"
    "                                      report what a driver author must mend (storage: a\n"
    "                                      temporary folder unless --storage is given)\n"
    "\n"
    "SELECTOR and SCOPE are four-character codes (nsrt, glob, inpt, outp); --element picks the\n"
    "element of the address (0, the main element, by default). The driver's storage lives in\n"
    "FOLDER (default $XDG_STATE_HOME/hal-host or ~/.local/state/hal-host).\n"
    "Exit status: 0 done, 1 failed (one line on standard error), 2 a command line it does not\n"
    "understand, 3 validate found a fault.\n";

// Kept apart from other runtime errors so that runHalHost can catch it first and exit with 2 and
// the usage hint rather than 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Positional words keep their order: the command, then the bundle, then the words of that command;
// each option is stored at most once.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--flag" -> "" for switches
};

// True means parse takes the next argument as the value, whatever it looks like, so "--storage
// --mute" stores "--mute" as the folder. Which command accepts which option is checked separately
// against commands().
const std::map<std::string, bool>& knownOptions() {  // option -> takes a value
  static const std::map<std::string, bool> options = {
      {"--storage", true}, {"--input", true},     {"--frequency", true}, {"--amplitude", true},
      {"--seconds", true}, {"--rate", true},      {"--buffer", true},    {"--safety", true},
      {"--volume", true},  {"--mute", false},     {"--play", true},      {"--record", true},
      {"--capture", true}, {"--realtime", false}, {"--element", true},   {"--quiet", false},
  };
  return options;
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// A lone "-" counts as a word because an option needs at least two characters. "-6" and "-.5" are
// words, "--mute" is a switch stored with an empty value, and "--rate 48000" takes two arguments.
Arguments parse(const std::vector<std::string>& args) {
  Arguments a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool dashed = arg.size() > 1 && arg[0] == '-';
    // A dash and a digit is a value (a level in decibels), not an option.
    const bool number = dashed && ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.');
    if (dashed && !number) {
      const auto known = knownOptions().find(arg);
      if (known == knownOptions().end()) throw UsageError("unknown option " + arg);
      // A repeated option is refused even for switches, so "--mute --mute" is a usage error.
      if (a.options.count(arg)) throw UsageError(arg + " is given twice");
      if (known->second) {
        if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
        a.options[arg] = args[++i];
      } else {
        a.options[arg] = "";
      }
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// Returns the fallback only when the option is absent. The whole text must be a number: "48k"
// fails because stod stops after "48" (2 of 3 characters used). "nan" and "inf" parse but fail the
// finiteness check, and stod's own exceptions become a usage error.
double real(const Arguments& a, const std::string& option, double fallback) {
  const auto it = a.options.find(option);
  if (it == a.options.end()) return fallback;
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(it->second, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != it->second.size() || !std::isfinite(v))
    throw UsageError(option + " wants a number, not \"" + it->second + "\"");
  return v;
}

// Goes through real, so "512.0" and "5.12e2" both give 512. The range is 0 to 65536 inclusive;
// zero passes here and loopback refuses it for --buffer on its own.
UInt32 count(const Arguments& a, const std::string& option, UInt32 fallback) {
  const double v = real(a, option, fallback);
  if (v < 0 || v > 65536 || v != std::floor(v))
    throw UsageError(option + " wants a whole number of frames up to 65536");
  return static_cast<UInt32>(v);
}

// Precedence is --storage, then XDG_STATE_HOME, then HOME; an environment variable set to an empty
// string counts as unset.
std::string storageFolder(const Arguments& a) {
  if (auto it = a.options.find("--storage"); it != a.options.end()) {
    if (it->second.empty()) throw UsageError("--storage wants a folder, not an empty name");
    return it->second;
  }
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/hal-host";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/hal-host";
  throw UsageError("no storage folder: give --storage FOLDER (neither XDG_STATE_HOME nor HOME is set)");
}

// The error text names what the word was meant to be, so the message reads as a selector or a
// scope.
UInt32 code(const std::string& text, const char* what) {
  const auto v = parseCode(text);
  if (!v) throw UsageError(std::string(what) + " \"" + text + "\" is not a four-character code or a number");
  return *v;
}

// address() supplies the selector's default scope and element. The scope is replaced only when
// that positional word exists, and --element must be a number: a word such as "glob" parses as a
// printable code and is refused.
AudioObjectPropertyAddress propertyAddress(const Arguments& a, size_t selectorAt, size_t scopeAt) {
  AudioObjectPropertyAddress addr = address(code(a.positional[selectorAt], "selector"));
  if (a.positional.size() > scopeAt) addr.mScope = code(a.positional[scopeAt], "scope");
  if (auto it = a.options.find("--element"); it != a.options.end()) {
    const auto v = parseCode(it->second);
    if (!v || isPrintableCode(*v)) throw UsageError("--element wants a whole number, not \"" + it->second + "\"");
    addr.mElement = *v;
  }
  return addr;
}

// The same printable-code rule as --element, so a four-character word is never taken as an object
// ID.
AudioObjectID objectID(const std::string& text) {
  const auto v = parseCode(text);
  if (!v || isPrintableCode(*v)) throw UsageError("object \"" + text + "\" is not an object ID");
  return *v;
}

// Gives, for example, "nsrt (name)" when the selector is in the property table, and only the code
// text otherwise.
std::string propertyName(UInt32 selector) {
  const PropertyInfo* p = findProperty(selector);
  return fourccText(selector) + (p ? std::string(" (") + p->name + ")" : "");
}

// The driver keeps its settings through the host's storage and goes on when
// a write there fails; a run that lost one must not look like it succeeded.
void requireStorageWritten(Server& server) {
  // Throws a plain runtime error, so runHalHost exits with 1. The commands call this before
  // printing their results, so a run that lost a write shows no success output.
  if (auto failure = server.host().storageFailure()) throw std::runtime_error(*failure);
}

// Five words at most: get, bundle, object, selector, optional scope. The property is read even
// when HasProperty says no, so the driver's own answer is shown; HasProperty only adds a remark. A
// non-zero status from the driver gives exit 1.
int get(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (a.positional.size() < 4 || a.positional.size() > 5) throw UsageError("get wants BUNDLE OBJECT SELECTOR [SCOPE]");
  Server server(a.positional[1], storageFolder(a));
  const AudioObjectID object = objectID(a.positional[2]);
  const auto addr = propertyAddress(a, 3, 4);
  const bool present = server.has(object, addr);
  const auto value = readFormatted(server, object, addr, knownUIDs(server));
  requireStorageWritten(server);
  if (value.status != 0) {
    err << "hal-host: reading " << describe(object, addr) << ": the driver answered " << statusText(value.status)
        << (present ? "" : " (HasProperty: no)") << "\n";
    return 1;
  }
  out << propertyName(addr.mSelector) << " of object " << object << ": " << value.text
      << (present ? "" : "   (HasProperty says no in this scope)") << "\n";
  return 0;
}

// The scope sits at index 5 because the value takes index 4. Only parseWrite's invalid_argument
// becomes a usage error with status 2; any other failure ends with 1.
int set(const Arguments& a, std::ostream& out, std::ostream&) {
  if (a.positional.size() < 5 || a.positional.size() > 6)
    throw UsageError("set wants BUNDLE OBJECT SELECTOR VALUE [SCOPE]");
  Server server(a.positional[1], storageFolder(a));
  const AudioObjectID object = objectID(a.positional[2]);
  const auto addr = propertyAddress(a, 3, 5);
  WriteValue value;
  try {
    value = parseWrite(server, object, addr, a.positional[4]);
  } catch (const std::invalid_argument& e) {  // the value on the command line, not the driver
    throw UsageError(e.what());
  }
  // Clears the host's records first, so the notices and configuration changes listed below are
  // only those recorded after this write.
  server.host().clearRecords();
  server.set(object, addr, value.bytes.data(), static_cast<UInt32>(value.bytes.size()));
  server.settleDelayed();
  requireStorageWritten(server);
  out << "wrote " << propertyName(addr.mSelector) << " of object " << object << "\n";
  for (const Notice& n : server.host().notices()) {
    out << "  changed on object " << n.object << ":";
    for (const auto& changed : n.addresses) out << " " << fourccText(changed.mSelector);
    out << "\n";
  }
  for (const PerformedChange& c : server.host().performedChanges())
    out << "  configuration change " << c.action << " of device " << c.device << " performed: " << statusText(c.status)
        << "\n";
  // Read back after the records are printed, with the same formatting that get uses.
  const auto now = readFormatted(server, object, addr, knownUIDs(server));
  out << "  now: " << now.text << "\n";
  return 0;
}

// Options are checked before the tone is made, and the device rate is read back after any rate
// change, so the tone matches the rate the device actually runs at.
int loopback(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (a.positional.size() != 2) throw UsageError("loopback wants BUNDLE and options");
  Server server(a.positional[1], storageFolder(a));

  LoopbackOptions options;
  if (auto it = a.options.find("--play"); it != a.options.end()) options.playDevice = it->second;
  if (auto it = a.options.find("--record"); it != a.options.end()) options.recordDevice = it->second;
  options.io.bufferFrames = count(a, "--buffer", 512);
  options.io.safetyFrames = count(a, "--safety", 0);
  if (options.io.bufferFrames == 0) throw UsageError("--buffer wants at least one frame");
  // Free-running unless --realtime is given; the runtime line printed later names which mode was
  // used.
  options.io.freeRunning = a.options.count("--realtime") == 0;
  // --volume is passed on only when given; otherwise options.volume stays empty.
  if (a.options.count("--volume")) {
    options.volume = real(a, "--volume", 1);
    if (*options.volume < 0 || *options.volume > 1) throw UsageError("--volume wants a gain from 0 to 1");
  }
  options.mute = a.options.count("--mute") > 0;
  if (auto it = a.options.find("--capture"); it != a.options.end()) options.recordingFile = it->second;
  // Progress on a terminal is one line rewritten in place; in a log, a line
  // every ten seconds of audio.
  const bool terminal = &err == &std::cerr && isatty(STDERR_FILENO);
  bool progressShown = false;
  double lastLogged = 0;
  if (!a.options.count("--quiet"))
    options.progress = [&](double done, double total) {
      if (!terminal && done - lastLogged < 10 && done < total) return;
      lastLogged = done;
      progressShown = true;
      char line[80];
      std::snprintf(line, sizeof line, "loopback: %.1f s of %.1f s%s", done, total, terminal ? "\r" : "\n");
      err << line << std::flush;
    };
  const AudioObjectID playDevice =
      options.playDevice.empty() ? visibleDevice(server) : server.findDevice(options.playDevice);
  Signal signal;
  std::optional<double> rate;
  if (a.options.count("--rate")) {
    rate = real(a, "--rate", 48000);
    if (*rate <= 0) throw UsageError("--rate wants a rate above 0 Hz");
  }
  // A file fixes the rate: a different --rate is a usage error, and the file's rate is then set on
  // the play device.
  if (auto it = a.options.find("--input"); it != a.options.end()) {
    signal = readAudioFile(it->second);
    if (rate && *rate != signal.sampleRate)
      throw UsageError(it->second + " is at " + std::to_string(static_cast<long>(signal.sampleRate)) +
                       " Hz; the stand-in does not resample to --rate");
    rate = signal.sampleRate;
  }
  if (rate) setSampleRate(server, playDevice, *rate);
  const double deviceRate = server.f64(playDevice, kAudioDevicePropertyNominalSampleRate);
  // The tone options are read only when no file gave samples. The frequency must stay below
  // deviceRate / 2.5, so at 48000 Hz the limit is 19200 Hz.
  if (signal.samples.empty()) {
    const double seconds = real(a, "--seconds", 2);
    const double amplitude = real(a, "--amplitude", 0.5);
    const double frequency = real(a, "--frequency", 440);
    if (seconds <= 0 || seconds > 3600) throw UsageError("--seconds wants a length up to an hour");
    if (amplitude < 0 || amplitude > 1) throw UsageError("--amplitude wants a value from 0 to 1");
    if (frequency <= 0 || frequency >= deviceRate / 2.5) throw UsageError("--frequency is out of range for the rate");
    signal = makeTone(frequency, amplitude, seconds, deviceRate);
  }

  const LoopbackReport r = runLoopback(server, signal, options);
  // Ends the progress line that was rewritten in place, so the report starts on a line of its own.
  if (terminal && progressShown) err << "\n";
  requireStorageWritten(server);

  char line[256];
  out << "played " << r.framesPlayed << " frames into \"" << r.playName << "\" (device " << r.playDevice
      << "), recorded from \"" << r.recordName << "\" (device " << r.recordDevice << ")\n";
  std::snprintf(line, sizeof line, "  %.0f Hz, %u-frame cycles, safety distance %u frames, %s\n", r.sampleRate,
                options.io.bufferFrames, options.io.safetyFrames,
                options.io.freeRunning ? "free-running"
                                       : (r.io.realtimePriority ? "following the clock, real-time priority"
                                                                : "following the clock, ordinary priority"));
  out << line;
  // Free-running, a few seconds of audio pass in well under a millisecond:
  // the time is shown at a scale where it has digits.
  const double wall = r.io.wallSeconds;
  char took[32];
  if (wall >= 1)
    std::snprintf(took, sizeof took, "%.2f s", wall);
  else
    std::snprintf(took, sizeof took, "%.3g ms", wall * 1000);
  // With wall time 0 only the cycle count is printed, which avoids dividing by zero. For example,
  // 1000 cycles of 512 frames at 48000 Hz in 0.5 s show 2000 cycles/s and 1000 × 512 / 48000 / 0.5
  // ≈ 21.3 times real time.
  if (wall > 0)
    std::snprintf(line, sizeof line, "  %llu cycles in %s (%.0f cycles/s, %.1f times real time)\n",
                  static_cast<unsigned long long>(r.io.cycles), took, static_cast<double>(r.io.cycles) / wall,
                  static_cast<double>(r.io.cycles) * options.io.bufferFrames / r.sampleRate / wall);
  else
    std::snprintf(line, sizeof line, "  %llu cycles\n", static_cast<unsigned long long>(r.io.cycles));
  out << line;
  // No delay is measured when either side is silent; r.silent tells which side it was.
  if (r.delayFrames)
    out << "  delay: " << *r.delayFrames << " frames\n";
  else
    out << "  delay: none measured (" << (r.silent ? "the recording is silent" : "the signal is silent") << ")\n";
  // Zero maps to minus infinity, which %.1f prints as "-inf"; a peak of 0.001 prints as -60.0
  // dBFS.
  const auto dB = [](double v) { return v > 0 ? 20 * std::log10(v) : -INFINITY; };
  std::snprintf(line, sizeof line, "  gain: expected %.7g, measured %.7g\n", r.expectedGain, r.measuredGain);
  out << line;
  std::snprintf(line, sizeof line, "  null-test residual: peak %.3g (%.1f dBFS), rms %.3g\n", r.residualPeak,
                dB(r.residualPeak), r.residualRms);
  out << line;
  out << "  dropouts: " << r.dropouts << " (" << r.dropoutFrames << " frames)";
  if (r.io.skippedCycles) out << ", cycles missed: " << r.io.skippedCycles;
  if (r.overruns) out << ", blocks the analysis missed: " << r.overruns;
  out << "\n";
  if (r.io.errors) out << "  IO errors: " << r.io.errors << ", first: " << r.io.firstError << "\n";
  out << "  bit-exact: " << (r.bitExact ? "yes" : "no");
  // Below full volume the driver scales every sample, so the copy cannot be
  // exact; the gain and the residual above say whether it is right.
  if (!r.bitExact && r.expectedGain != 1) out << " (as expected: the input volume or mute changes the samples)";
  out << "\n";
  return 0;
}

int inspectCommand(const Arguments& a, std::ostream& out, std::ostream&) {
  if (a.positional.size() != 2) throw UsageError("inspect wants one BUNDLE");
  // Opens the bundle with the usual storage folder, so a run of inspect can read and write the
  // driver's kept settings.
  Server server(a.positional[1], storageFolder(a));
  inspect(server, out);
  requireStorageWritten(server);
  return 0;
}

// Runs in a storage folder of its own unless one is given, so that what the
// checks write never reaches the driver's stored settings.
int validateCommand(const Arguments& a, std::ostream& out, std::ostream&) {
  // This command does not use storageFolder, so it runs without HOME or XDG_STATE_HOME and takes
  // an empty --storage value as it stands.
  if (a.positional.size() != 2) throw UsageError("validate wants one BUNDLE");
  std::string storage;
  std::string scratch;
  if (auto it = a.options.find("--storage"); it != a.options.end()) {
    storage = it->second;
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "hal-host-validate.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the folder that
    // was created.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary storage folder");
    storage = scratch = pattern;
  }
  // Status starts at 1 in case the try block leaves without setting it.
  int status = 1;
  try {
    Server server(a.positional[1], storage);
    const ValidationReport report = validate(server, &out);
    printReport(report, a.positional[1], out);
    status = report.faults() > 0 ? 3 : 0;
  } catch (...) {
    // The scratch folder is removed on failure too before the exception goes on to runHalHost. A
    // folder named with --storage is never removed.
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    throw;
  }
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  return status;
}

// Each command lists the options it accepts; runHalHost refuses any other option for it.
struct Command {
  const char* name;
  int (*run)(const Arguments&, std::ostream& out, std::ostream& err);
  std::set<std::string> options;  // besides --storage
};

// Looked up by name, so the order of entries does not matter.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"inspect", inspectCommand, {}},
      {"get", get, {"--element"}},
      {"set", set, {"--element"}},
      {"loopback",
       loopback,
       {"--input", "--frequency", "--amplitude", "--seconds", "--rate", "--buffer", "--safety", "--volume", "--mute",
        "--play", "--record", "--capture", "--realtime", "--quiet"}},
      {"validate", validateCommand, {}},
  };
  return table;
}

}  // namespace

int runHalHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help is checked before parsing, so the usage is shown even when other arguments would be
  // refused. "--help" counts anywhere, even as the value of another option; "help" counts only as
  // the first word.
  if ((!args.empty() && args[0] == "help") || std::any_of(args.begin(), args.end(), isHelp)) {
    out << kUsage;
    return 0;
  }
  try {
    const Arguments a = parse(args);
    if (a.positional.empty()) throw UsageError("no command given");
    const std::string& command = a.positional[0];
    const auto found =
        std::find_if(commands().begin(), commands().end(), [&](const Command& c) { return command == c.name; });
    if (found == commands().end()) throw UsageError("unknown command \"" + command + "\"");
    // --storage passes for every command; any other option must be listed for this command.
    for (const auto& [option, value] : a.options)
      if (option != "--storage" && !found->options.count(option))
        throw UsageError(command + " takes no " + std::string(option));
    // The bundle is required before any command runs; each command then checks its own count of
    // words.
    if (a.positional.size() < 2) throw UsageError(command + " wants a BUNDLE");
    return found->run(a, out, err);
  } catch (const UsageError& e) {
    err << "hal-host: " << e.what() << " (hal-host --help shows the usage)\n";
    return 2;
  } catch (const std::exception& e) {
    err << "hal-host: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace veyra::halhost
