// The client side of the audio hardware, on top of the audio-server
// stand-in: what <CoreAudio/AudioHardware.h> declares, for a program that
// uses audio devices as an application does (veyra-check and its tests).
//
// The process has one audio system. It loads the plug-ins the configuration
// names, each through its own halhost::Server, and shows their objects to
// the client under IDs of its own, as the real system does: the system
// object is 1, and every object of the plug-in loaded k-th (from 0) is
// 0x10000 * (k + 1) plus the driver's own ID. Property values that are
// object IDs are translated on the way out; CoreFoundation values are
// always handed to the client with a reference it releases.
//
// The client side adds what the real system adds to a driver's objects:
// the system object (its device list leaves hidden devices out; the UID
// translation finds them), each device's IO buffer size ('fsiz', 512 frames
// unless set), and after a configuration change the announcement of a
// nominal rate that it changed. Listeners run on a notification thread of
// the client side, never on the thread that changed something.
//
// IO procs: the first start on a device starts the stand-in's IO engine
// for it, following the host clock; every started proc of that device is
// called once per cycle with the cycle's input and its own output buffer
// (the procs' outputs are mixed). Only the device that a configuration
// change names is stopped and restarted around it, as the real server
// does. Stopping a device from its own IO proc stops the proc; the device
// keeps cycling until a later start or stop from another thread.
//
// Configuration (here only; a Mac has its plug-in folder):
//   VEYRA_HAL_PLUGINS  colon-separated driver bundles, or folders whose
//                      *.driver bundles are all loaded (in name order)
//   VEYRA_HAL_STORAGE  the servers' storage folder (default: the folder
//                      hal-host uses, $XDG_STATE_HOME/hal-host or
//                      ~/.local/state/hal-host; with neither variable set
//                      there is none, and no plug-in is loaded)
// A bundle that does not load is left out with one line on standard error,
// as the real server logs it.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <string>
#include <vector>

namespace veyra::halclient {

struct Config {
  std::vector<std::string> plugIns;  // bundles or folders of bundles
  std::string storage;
};

Config configFromEnvironment();

// Replaces the process's audio system with one loading `config` (every
// device of the old one stopped, its plug-ins unloaded). Tests use it; the
// C interface otherwise makes the system from the environment at its first
// call.
void resetSystem(const Config& config);
// Stops every device and unloads every plug-in; the next call of the C
// interface starts from the environment again.
void shutdownSystem();

// Bundles of the current system that did not load, each with why.
std::vector<std::string> loadErrors();

// How often the IO of a running device was stopped and started again around
// a configuration change since it started; 0 for a device not running.
UInt64 ioRestarts(AudioObjectID device);

}  // namespace veyra::halclient
