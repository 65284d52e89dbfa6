# What every Apple product shares: its minimum macOS version, the link stubs
# of the stand-in SDK in cross builds, availability checked as an error, and
# signing on a Mac.

# Using an interface newer than a product's minimum macOS version without an
# @available check is an error, whatever the warning settings.
target_compile_options(veyra_warnings INTERFACE -Werror=unguarded-availability-new)

# veyra_apple_product(<target> <minimum macOS version>)
function(veyra_apple_product target minimum)
  target_compile_options(${target} PRIVATE "-mmacosx-version-min=${minimum}")
  target_link_options(${target} PRIVATE "-mmacosx-version-min=${minimum}")
  if(VEYRA_CROSS_BUILD)
    add_dependencies(${target} macos_sdk_stubs)
  endif()
endfunction()

if(VEYRA_CROSS_BUILD)
  add_subdirectory("${PROJECT_SOURCE_DIR}/macos-standins/sdk" "${CMAKE_BINARY_DIR}/macos-sdk")
endif()

# Static libraries of universal objects: llvm-ar writes no symbol index for
# fat members, so ld64.lld cannot use its archives; llvm-libtool-darwin makes
# a universal archive with an index per slice, as Apple's libtool does.
if(VEYRA_CROSS_BUILD)
  foreach(lang C CXX OBJC OBJCXX)
    set(CMAKE_${lang}_CREATE_STATIC_LIBRARY "${VEYRA_LLVM_BIN}/llvm-libtool-darwin -static -o <TARGET> <OBJECTS>")
  endforeach()
endif()
