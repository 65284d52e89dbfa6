# Toolchain for a Mac with Xcode (or its command-line tools): Apple's clang,
# linker and SDK, universal arm64 + x86_64 products. The CMake code is the
# same as the cross build's; only this file differs. Products are signed
# with codesign after they are built (VEYRA_CODESIGN_IDENTITY, ad hoc "-" by
# default).

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_OSX_ARCHITECTURES "arm64;x86_64" CACHE STRING "Slices of every Apple product")
set(CMAKE_OSX_DEPLOYMENT_TARGET "13.0" CACHE STRING "Minimum macOS version (the drivers lower theirs to 12.0)")
execute_process(COMMAND xcrun --sdk macosx --show-sdk-path OUTPUT_VARIABLE _sdk OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_OSX_SYSROOT "${_sdk}" CACHE PATH "SDK of the Apple build")
execute_process(COMMAND xcrun --find clang OUTPUT_VARIABLE _clang OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND xcrun --find clang++ OUTPUT_VARIABLE _clangxx OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_C_COMPILER "${_clang}")
set(CMAKE_CXX_COMPILER "${_clangxx}")
set(CMAKE_OBJC_COMPILER "${_clang}")
set(CMAKE_OBJCXX_COMPILER "${_clangxx}")
# Static libraries of universal objects: Apple's libtool writes a universal
# archive with a symbol index per slice.
execute_process(COMMAND xcrun --find libtool OUTPUT_VARIABLE _libtool OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_CREATE_STATIC_LIBRARY "${_libtool} -static -o <TARGET> <OBJECTS>")
endforeach()
set(VEYRA_CROSS_BUILD OFF CACHE BOOL "Apple products built away from a Mac (not signed)")
