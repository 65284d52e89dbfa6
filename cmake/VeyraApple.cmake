# What every Apple product shares: its minimum macOS version, the link stubs
# of the stand-in SDK in cross builds, availability checked as an error, its
# place in the application bundle, and signing on a Mac.

# Using an interface newer than a product's minimum macOS version without an
# @available check is an error, whatever the warning settings.
target_compile_options(veyra_warnings INTERFACE -Werror=unguarded-availability-new)

# Where `cmake --install` puts the products: the Contents folder of the main
# application's bundle, below the install prefix. Components: drivers
# (PlugIns/<Name>.driver), helper (MacOS/veyra-audio-helper and
# Library/LaunchDaemons/<label>.plist), screen (MacOS/veyra-screen). Nested
# code goes where the bundle layout puts code: loadable bundles in PlugIns,
# helper tools in MacOS; Resources is sealed as data and holds none.
set(VEYRA_APP_CONTENTS "Veyra.app/Contents" CACHE STRING
  "Contents folder of the application bundle, relative to the install prefix")

# The signing identity: a Developer ID certificate's name or hash for
# shipping, "-" (ad hoc) for a local build.
set(VEYRA_CODESIGN_IDENTITY "-" CACHE STRING "codesign identity of the Apple products")

# Every Apple product's signing, also where nothing is signed (a cross
# build): the codesign arguments, one per line, in
# <build>/signing/<target>.txt, which scripts/check-macos-products reads.
set(VEYRA_SIGNING_RECORDS "${CMAKE_BINARY_DIR}/signing")

# veyra_apple_product(<target> <minimum macOS version>)
function(veyra_apple_product target minimum)
  target_compile_options(${target} PRIVATE "-mmacosx-version-min=${minimum}")
  target_link_options(${target} PRIVATE "-mmacosx-version-min=${minimum}")
  # Installed as built: nothing rewrites a file after it was signed.
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  if(VEYRA_CROSS_BUILD)
    add_dependencies(${target} macos_sdk_stubs)
  endif()
endfunction()

# veyra_apple_sign(<target> [ENTITLEMENTS <file>] [BUNDLE <folder>] [IDENTIFIER <id>])
# Signs the target after each link with the hardened runtime, on a Mac:
# the bundle folder when BUNDLE is given (its Info.plist and resources are
# sealed with it), else the target's file. A real identity signs with a
# secure timestamp, which notarization requires; an ad hoc signature cannot
# carry one. A cross build signs nothing (no tool on Debian signs Mach-O) but
# records the arguments all the same.
function(veyra_apple_sign target)
  cmake_parse_arguments(ARG "" "ENTITLEMENTS;BUNDLE;IDENTIFIER" "" ${ARGN})
  set(what "$<TARGET_FILE:${target}>")
  if(ARG_BUNDLE)
    set(what "${ARG_BUNDLE}")
  endif()
  set(arguments --force --options runtime)
  if(VEYRA_CODESIGN_IDENTITY STREQUAL "-")
    list(APPEND arguments --timestamp=none)
  else()
    list(APPEND arguments --timestamp)
  endif()
  if(ARG_ENTITLEMENTS)
    list(APPEND arguments --entitlements "${ARG_ENTITLEMENTS}")
  endif()
  if(ARG_IDENTIFIER)
    list(APPEND arguments --identifier "${ARG_IDENTIFIER}")
  endif()
  list(APPEND arguments --sign "${VEYRA_CODESIGN_IDENTITY}")
  list(JOIN arguments "\n" lines)
  file(GENERATE OUTPUT "${VEYRA_SIGNING_RECORDS}/${target}.txt" CONTENT "${lines}\n${what}\n")
  if(VEYRA_CROSS_BUILD)
    return()
  endif()
  find_program(VEYRA_CODESIGN codesign REQUIRED)
  if(ARG_ENTITLEMENTS)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${ARG_ENTITLEMENTS}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${VEYRA_CODESIGN}" ${arguments} "${what}"
    COMMAND "${VEYRA_CODESIGN}" --verify --strict --verbose=2 "${what}"
    COMMENT "Signing ${target} (${VEYRA_CODESIGN_IDENTITY})"
    VERBATIM)
endfunction()

if(VEYRA_CROSS_BUILD)
  add_subdirectory("${PROJECT_SOURCE_DIR}/macos-standins/sdk" "${CMAKE_BINARY_DIR}/macos-sdk")
endif()
