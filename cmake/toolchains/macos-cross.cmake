# Cross toolchain: universal (arm64 + x86_64) macOS products built on Debian
# with Debian's clang, lld and llvm tools, against the stand-in SDK in
# macos-standins/sdk. The link resolves against text-based stubs (.tbd) that
# the build generates from that SDK's own headers (macos-standins/sdk/gen_tbd.py),
# so a declaration and its stub never disagree. Nothing built here runs here,
# and nothing is signed: signing happens on a Mac (cmake/toolchains/macos.cmake).

set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 22 is macOS 13, the stand-in SDK's version; set so CMake asks no host.
set(CMAKE_SYSTEM_VERSION 22.0)
set(CMAKE_SYSTEM_PROCESSOR arm64)

set(VEYRA_LLVM_VERSION 19 CACHE STRING "Debian LLVM major version of the cross toolchain")
set(_llvm "/usr/lib/llvm-${VEYRA_LLVM_VERSION}/bin")
get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

set(CMAKE_C_COMPILER "${_llvm}/clang")
set(CMAKE_CXX_COMPILER "${_llvm}/clang++")
set(CMAKE_OBJC_COMPILER "${_llvm}/clang")
set(CMAKE_OBJCXX_COMPILER "${_llvm}/clang++")
foreach(lang C CXX OBJC OBJCXX)
  # The OS comes from the target; -arch (CMAKE_OSX_ARCHITECTURES) picks each
  # slice and -mmacosx-version-min the minimum version.
  set(CMAKE_${lang}_COMPILER_TARGET "arm64-apple-macos")
endforeach()

set(CMAKE_OSX_SYSROOT "${_root}/macos-standins/sdk/MacOSX13.0.sdk" CACHE PATH "SDK of the Apple build")
set(CMAKE_OSX_ARCHITECTURES "arm64;x86_64" CACHE STRING "Slices of every Apple product")
set(CMAKE_OSX_DEPLOYMENT_TARGET "13.0" CACHE STRING "Minimum macOS version (the drivers lower theirs to 12.0)")

# With two -arch flags clang builds each slice and joins them by running
# "lipo"; Debian names it llvm-lipo, so -B gives clang a folder with a lipo.
set(_bin "${CMAKE_BINARY_DIR}/toolchain-bin")
file(MAKE_DIRECTORY "${_bin}")
file(CREATE_LINK "${_llvm}/llvm-lipo" "${_bin}/lipo" SYMBOLIC)

# Debian's clang picks libstdc++ for Darwin unless told otherwise, at compile
# and at link time. The libc++ headers are Debian's (libc++-19-dev); a
# __config_site of ours turns on libc++'s Apple availability markings, so a
# library feature newer than the deployment target fails the build.
set(_cxx "-stdlib=libc++ -isystem ${_root}/macos-standins/sdk/libcxx")
foreach(lang C OBJC)
  set(CMAKE_${lang}_FLAGS_INIT "-B${_bin}")
endforeach()
foreach(lang CXX OBJCXX)
  set(CMAKE_${lang}_FLAGS_INIT "-B${_bin} ${_cxx}")
endforeach()

# lld links Mach-O. The stubs live in the build tree (VEYRA_SDK_STUBS), ahead
# of the SDK on the search path.
set(VEYRA_SDK_STUBS "${CMAKE_BINARY_DIR}/macos-sdk-stubs" CACHE PATH "Generated .tbd stubs of the stand-in SDK")
set(_link "-fuse-ld=lld -stdlib=libc++ -B${_bin} -L${VEYRA_SDK_STUBS}/usr/lib -F${VEYRA_SDK_STUBS}/System/Library/Frameworks")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${_link}")
endforeach()
# clang turns LIBRARY_PATH into -L options: a host library folder must never
# reach a Mach-O link.
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_LINKER_LAUNCHER env -u LIBRARY_PATH)
endforeach()

# Compiler checks compile only: the stubs are made by the build, after
# configuration.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# So FindThreads cannot link its probe: the threads are libSystem's, as on
# every Mac (no -lpthread, no -pthread).
set(CMAKE_HAVE_LIBC_PTHREAD 1 CACHE INTERNAL "pthreads are part of libSystem")

# Static libraries hold universal objects: llvm-libtool-darwin makes a
# universal archive with a symbol index per slice, as Apple's libtool does
# (llvm-ar would leave the index out).
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_CREATE_STATIC_LIBRARY "${_llvm}/llvm-libtool-darwin -static -o <TARGET> <OBJECTS>")
endforeach()
set(CMAKE_AR "${_llvm}/llvm-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_llvm}/llvm-ranlib" CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL "${_llvm}/llvm-install-name-tool" CACHE FILEPATH "")
set(CMAKE_LIPO "${_llvm}/llvm-lipo" CACHE FILEPATH "")
set(CMAKE_OTOOL "${_llvm}/llvm-otool" CACHE FILEPATH "")
set(CMAKE_NM "${_llvm}/llvm-nm" CACHE FILEPATH "")
set(VEYRA_LLVM_BIN "${_llvm}" CACHE PATH "llvm tools that inspect the Apple products")
# A cross build: codesign runs on a Mac only.
set(VEYRA_CROSS_BUILD ON CACHE BOOL "Apple products built away from a Mac (not signed)")

# Headers, libraries and frameworks come from the SDK only; host programs
# (python3, the llvm tools) from the host.
set(CMAKE_FIND_ROOT_PATH "${CMAKE_OSX_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK LAST)
