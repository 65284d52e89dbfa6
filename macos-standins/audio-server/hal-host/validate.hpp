// `hal-host validate`: loads a plug-in in the strict server and checks what
// the real audio server relies on without saying so, then reports each
// finding in terms a driver author can act on:
//
//   object tree      every published object has a class and an owner that is
//                    published too; an object's owner lists it among its
//                    owned objects, and every owned object names that owner
//   announced sizes  every property's GetPropertyDataSize equals what
//                    GetPropertyData then delivers into exactly that room,
//                    and the size of the type the server reads it as (a
//                    whole number of entries for a list); given less room,
//                    nothing is written past it
//   handed objects   a string or URL property hands out a real object of its
//                    type with one reference of the reader's own (the server
//                    releases each one it reads), and leaves nothing behind
//   device UIDs      no two devices share a UID, and each translates back
//                    to its device
//   class qualifier  the owned-object list filtered by a class qualifier
//                    holds exactly the objects of that class or a subclass
//   string writes    a write of NULL or of a non-string to a string property
//                    is refused (what is stored is handed back and released)
//   IO per client    two clients start a device's IO; a StopIO from a client
//                    that never started is refused and stops nothing; the IO
//                    runs until the last client that started it stops
//   configuration    with IO running on every device, a rate written to a
//   changes          device changes no device's rate without a change request
//                    naming it (the server stops only the device named), with
//                    the change performed on the server's thread and at once;
//                    an aborted change changes nothing
//   IO never waits   with a storage write of the driver's held open (the
//                    driver may hold its state lock meanwhile), an IO cycle
//                    still comes back
//   notices          every setting written with a new value is announced on
//                    the object written; every notice names a published
//                    object (the server refuses others); each is read back
//                    from inside PropertiesChanged, which must not wait for a
//                    lock the driver holds while notifying
//
// A finding is a fault (the server would misbehave: wrong data, a crash, IO
// left running under a change it was never told about) or a warning (the
// object model is inconsistent in a way whose effect on the server is not
// documented).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace veyra::halhost {

class Server;

struct Finding {
  std::string check;  // the check's name, as in the list above
  std::string text;   // what was found, and why it matters
  bool fault = true;  // false: a warning
};

struct ValidationReport {
  std::vector<std::string> checks;  // every check run, in order
  std::vector<Finding> findings;
  unsigned faults() const;
};

// Runs every check against a freshly loaded driver. Leaves the driver's
// settings as it found them where it can (it writes rates and names back).
// With hangReport, a check that has not returned after 20 s is reported
// there as a fault and the process ends with status 3.
ValidationReport validate(Server& server, std::ostream* hangReport = nullptr);

// The report as text: one line per check, its findings below it, and a last
// line with the counts.
void printReport(const ValidationReport& report, const std::string& bundle, std::ostream& out);

}  // namespace veyra::halhost
