// Launch-daemon registration, the five operations the management commands
// use. On macOS a backend over ServiceManagement's SMAppService
// (service_macos.mm) sits behind them; elsewhere service_standin.cpp keeps
// the registration in a small file in the support folder; the tests use a
// scripted fake.
//
// A failure is thrown as an exception whose what() is the facility's own
// description of it.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

namespace veyra::helper {

// A registration state as the facility reports it (SMAppServiceStatus):
// 0 not registered, 1 enabled, 2 requires approval, 3 not found.
struct ServiceStatus {
  std::int64_t value;
};

class DaemonService {
 public:
  virtual ~DaemonService() = default;
  // Normally a ServiceStatus; anything else is "not a state value".
  virtual std::any status() = 0;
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
