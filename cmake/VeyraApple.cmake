# What every Apple product shares: its minimum macOS version, the link stubs
# of the stand-in SDK in cross builds, availability checked as an error, its
# place in the application bundle, and signing on a Mac.

# Using an interface newer than a product's minimum macOS version without an
# @available check is an error, whatever the warning settings.
target_compile_options(veyra_warnings INTERFACE -Werror=unguarded-availability-new)

# Where `cmake --install` puts the products: the Contents folder of the main
# application's bundle, below the install prefix. Components: drivers
# (Resources/<Name>.driver), helper (MacOS/veyra-audio-helper and
# Library/LaunchDaemons/<label>.plist), screen (MacOS/veyra-screen).
set(VEYRA_APP_CONTENTS "Veyra.app/Contents" CACHE STRING
  "Contents folder of the application bundle, relative to the install prefix")

# The signing identity: a Developer ID certificate's name or hash for
# shipping, "-" (ad hoc) for a local build.
set(VEYRA_CODESIGN_IDENTITY "-" CACHE STRING "codesign identity of the Apple products")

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
# sealed with it), else the target's file. A cross build signs nothing; no
# tool on Debian signs Mach-O.
function(veyra_apple_sign target)
  cmake_parse_arguments(ARG "" "ENTITLEMENTS;BUNDLE;IDENTIFIER" "" ${ARGN})
  if(VEYRA_CROSS_BUILD)
    return()
  endif()
  find_program(VEYRA_CODESIGN codesign REQUIRED)
  set(what "$<TARGET_FILE:${target}>")
  if(ARG_BUNDLE)
    set(what "${ARG_BUNDLE}")
  endif()
  set(entitlements "")
  if(ARG_ENTITLEMENTS)
    set(entitlements --entitlements "${ARG_ENTITLEMENTS}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${ARG_ENTITLEMENTS}")
  endif()
  set(identifier "")
  if(ARG_IDENTIFIER)
    set(identifier --identifier "${ARG_IDENTIFIER}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${VEYRA_CODESIGN}" --force --options runtime ${entitlements} ${identifier}
      --sign "${VEYRA_CODESIGN_IDENTITY}" "${what}"
    COMMAND "${VEYRA_CODESIGN}" --verify --strict --verbose=2 "${what}"
    COMMENT "Signing ${target} (${VEYRA_CODESIGN_IDENTITY})"
    VERBATIM)
endfunction()

if(VEYRA_CROSS_BUILD)
  add_subdirectory("${PROJECT_SOURCE_DIR}/macos-standins/sdk" "${CMAKE_BINARY_DIR}/macos-sdk")
endif()
