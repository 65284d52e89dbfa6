// The command dispatch of veyra-audio-helper, after main has set the
// program-wide values.
//
//   (none), status, register, unregister, open-settings   one JSON line, exit 0
//   daemon                                                one pass; exit 1 when not root, else 0
//   --help, -h                                            {"usage":...}, exit 0
//   anything else                                         {"error":"usage: ..."}, exit 2
#pragma once

#include "service.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace veyra::helper {

using ServiceFactory = std::function<std::unique_ptr<ServiceManagement>()>;

std::int32_t helperMain(const ServiceFactory& makeServices);

}  // namespace veyra::helper
