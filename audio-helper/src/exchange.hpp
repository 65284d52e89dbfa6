// Swapping two items in one rename, so that the audio plug-in folder holds a
// whole bundle at every instant of an update. One small file per platform
// implements it: renameat2(RENAME_EXCHANGE) on Linux, renamex_np(RENAME_SWAP)
// on macOS.
#pragma once

namespace veyra::helper {

enum class ExchangeResult {
  done,
  // The file system (or the kernel) cannot exchange; errno says why.
  unsupported,
  // Any other failure; errno says why.
  failed,
};

// Exchanges the items at two existing paths in one step.
ExchangeResult exchangePaths(const char* a, const char* b);

}  // namespace veyra::helper
