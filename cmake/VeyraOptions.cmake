# Warnings and sanitizers are applied per target, to our own code only, so
# that third-party headers and Debian's libraries are compiled as they are.

option(VEYRA_WERROR "Treat warnings as errors" OFF)
set(VEYRA_SANITIZE "" CACHE STRING "Sanitizers for our targets: '', 'address,undefined' or 'thread'")

add_library(veyra_warnings INTERFACE)
target_compile_options(veyra_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VEYRA_WERROR)
  target_compile_options(veyra_warnings INTERFACE -Werror)
endif()

add_library(veyra_sanitizers INTERFACE)
if(VEYRA_SANITIZE)
  target_compile_options(veyra_sanitizers INTERFACE
    -fsanitize=${VEYRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(veyra_sanitizers INTERFACE -fsanitize=${VEYRA_SANITIZE})
endif()

# veyra_target(<target>): the project's warning and sanitizer settings.
function(veyra_target target)
  target_link_libraries(${target} PRIVATE veyra_warnings veyra_sanitizers)
endfunction()

# veyra_test(<name> SOURCES ... LIBS ... [LABELS tsan] [PREFIX p.]): one
# GoogleTest binary with the shared test support (test-support/), its cases
# registered with CTest one by one (as PREFIX Suite.Case when one binary's
# tables run against a second build of the same code).
function(veyra_test name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  veyra_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} veyra_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  # One label at most: the discovered tests' property list cannot carry a
  # list. The ThreadSanitizer preset runs the tests labelled "tsan".
  # A parameterised case is named as googletest names it (a name generator
  # gives the readable part), never after its value, which for a pointer
  # changes with every link.
  set(discover DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  if(ARG_PREFIX)
    list(APPEND discover TEST_PREFIX "${ARG_PREFIX}")
  endif()
  if(ARG_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" ${discover})
    # veyra-tsan-tests (below) builds these alone for the ThreadSanitizer run.
    if(ARG_LABELS STREQUAL "tsan")
      set_property(GLOBAL APPEND PROPERTY VEYRA_TSAN_TESTS ${name})
    endif()
  else()
    gtest_discover_tests(${name} ${discover})
  endif()
endfunction()

# veyra_tsan_tests_target(): the target veyra-tsan-tests, which builds the
# tests labelled "tsan" and what they start, and nothing else: the
# ThreadSanitizer preset runs only those (the tsan build preset names it).
function(veyra_tsan_tests_target)
  get_property(tests GLOBAL PROPERTY VEYRA_TSAN_TESTS)
  add_custom_target(veyra-tsan-tests)
  if(tests)
    add_dependencies(veyra-tsan-tests ${tests})
  endif()
endfunction()
