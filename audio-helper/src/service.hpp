// Launch-daemon registration, the five operations the management commands
// use. On macOS a backend over ServiceManagement's SMAppService
// (service_macos.mm) sits behind them; elsewhere service_standin.cpp keeps
// the registration in a small file in the support folder; the tests use a
// scripted fake.
//
// A failure is thrown as an exception whose what() is the facility's own
// description of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veyra::helper {

// A registration state as the facility reports it (SMAppServiceStatus). The
// facility may report a value newer than these four; it is kept as it came.
enum class ServiceStatus : std::int64_t { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class DaemonService {
 public:
  virtual ~DaemonService() = default;
  // Nothing when the facility gives no state value at all.
  virtual std::optional<ServiceStatus> status() = 0;
  virtual void registerService() = 0;
  virtual void unregisterService() = 0;
};

class ServiceManagement {
 public:
  virtual ~ServiceManagement() = default;
  // The launch daemon described by the property-list file `plistName`
  // inside the application bundle that holds the helper.
  virtual std::unique_ptr<DaemonService> daemonServiceWithPlistName(const std::string& plistName) = 0;
  // Opens the system settings page where background items are approved.
  virtual void openSystemSettingsLoginItems() = 0;
};

// This build's backend, made from the program-wide values.
std::unique_ptr<ServiceManagement> makeServiceManagement();

}  // namespace veyra::helper
