// Launch-daemon registration through ServiceManagement (macOS 13 and later).
// A thin layer: each operation is one SMAppService call, and a refusal
// travels as a SystemError whose text is the NSError's own description, so
// the command logic (manage.cpp) is the same code that the other builds test.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include "helper_error.hpp"
#include "service.hpp"

namespace veyra::helper {
namespace {

std::string describe(NSError* error) {
  if (error == nil) return "the operation failed without an error";
  const char* text = error.description.UTF8String;
  return text != nullptr ? std::string(text) : std::string("the operation failed");
}

class AppDaemonService final : public DaemonService {
 public:
  explicit AppDaemonService(SMAppService* service) : service_(service) {}

  std::optional<ServiceStatus> status() override {
    @autoreleasepool {
      return static_cast<ServiceStatus>(service_.status);
    }
  }

  void registerService() override {
    std::string failure;
    @autoreleasepool {
      NSError* error = nil;
      if ([service_ registerAndReturnError:&error]) return;
      failure = describe(error);
    }
    throw SystemError(failure);
  }

  void unregisterService() override {
    std::string failure;
    @autoreleasepool {
      NSError* error = nil;
      if ([service_ unregisterAndReturnError:&error]) return;
      failure = describe(error);
    }
    throw SystemError(failure);
  }

 private:
  SMAppService* service_;
};

class AppServiceManagement final : public ServiceManagement {
 public:
  std::unique_ptr<DaemonService> daemonServiceWithPlistName(const std::string& plistName) override {
    @autoreleasepool {
      NSString* name = [NSString stringWithUTF8String:plistName.c_str()];
      if (name == nil) throw SystemError("the launch-daemon description name is not valid UTF-8");
      return std::make_unique<AppDaemonService>([SMAppService daemonServiceWithPlistName:name]);
    }
  }

  void openSystemSettingsLoginItems() override {
    @autoreleasepool {
      [SMAppService openSystemSettingsLoginItems];
    }
  }
};

}  // namespace

std::unique_ptr<ServiceManagement> makeServiceManagement() { return std::make_unique<AppServiceManagement>(); }

}  // namespace veyra::helper
