// Exercises what the Apple products need of the stand-in SDK, in one
// Objective-C++ program built for both slices: the C++ library (strings,
// containers, threads, locks, the file system), ARC objects and blocks,
// dispatch queues, CoreFoundation bridging and an availability check. It
// only has to compile and link; a change to the SDK that breaks one of these
// shows here first, apart from any product.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::mutex lock;
  std::thread worker([&] { std::lock_guard<std::mutex> hold(lock); });
  worker.join();
  const bool exists = std::filesystem::exists(std::filesystem::path("/"));

  @autoreleasepool {
    NSString* text = [NSString stringWithUTF8String:args.front().c_str()];
    CFStringRef bridged = (__bridge CFStringRef)text;
    const CFIndex length = CFStringGetLength(bridged);
    dispatch_queue_t queue = dispatch_queue_create("selfcheck", DISPATCH_QUEUE_SERIAL);
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    __block NSInteger status = -1;
    dispatch_async(queue, ^{
      if (@available(macOS 13.0, *)) {
        status = [SMAppService daemonServiceWithPlistName:@"selfcheck.plist"].status;
      }
      dispatch_semaphore_signal(done);
    });
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
    return (exists && length > 0 && status >= 0) ? 0 : 1;
  }
}
