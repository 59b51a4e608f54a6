# Shared compile settings for the project's own targets.

# g++ 12 at -O3 (the Release build) warns falsely with -Wrestrict inside
# libstdc++ where a literal is joined to a temporary string ("x" + f()):
# such joins are written as two appends instead.
set(KELM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
# Warnings are errors only where asked for: scripts/build.sh (and so CI)
# turns this on; a packager's plain build does not fail on a new compiler's
# new warning.
if(KELM_WERROR)
  list(APPEND KELM_WARNINGS -Werror)
endif()
# Under clang (the fuzz build, scripts/fuzz.sh, or any build configured
# with clang++) the lock rules written as annotations
# (util/thread_annotations.h) are checked, and a broken one fails the
# build; -Wthread-safety-beta adds the order between the locks of one
# class (KELM_ACQUIRED_AFTER).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KELM_WARNINGS -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
endif()

# The hardening that Debian builds its packages with (dpkg-buildflags):
# checked buffer functions (they need the optimiser), a stack protector,
# and relocations made read-only and bound at start. The sanitizer builds
# bring checks of their own.
if(NOT KELM_SANITIZE AND NOT KELM_FUZZ)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# Fuzzing: every target is instrumented for libFuzzer's coverage and built
# with the address and undefined-behaviour sanitizers; only the fuzz
# targets link libFuzzer's main (fuzz/CMakeLists.txt).
if(KELM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELM_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KELM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The thread sanitizer cannot share a build with the address sanitizer.
# Libraries underneath are not instrumented: what they synchronise on their
# own (GLib's locks, gRPC's) it does not see, and scripts/tsan.supp says
# which of their reports are theirs.
if(KELM_SANITIZE_THREAD)
  if(KELM_SANITIZE OR KELM_FUZZ)
    message(FATAL_ERROR "KELM_SANITIZE_THREAD goes in a build of its own")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# kelm_target_settings(<target>): warnings and the repository root as the
# include root, so headers are named "package/file.h".
function(kelm_target_settings target)
  target_compile_options(${target} PRIVATE ${KELM_WARNINGS})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
  else()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# kelm_library(<name> SOURCES ... [LINUX ...] [WINDOWS ...] DEPS ...
#              PRIVATE_DEPS ...): one static library per package. SOURCES
# build on every system; a package's platform layer is listed per system
# (LINUX: the *_linux.cpp files, WINDOWS: the *_windows.cpp files) and
# only the list of the target system is built. A package with a platform
# layer but none for the target system stops the configuration, rather
# than building a library with half its functions missing.
function(kelm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINUX;WINDOWS;DEPS;PRIVATE_DEPS" ${ARGN})
  foreach(list IN ITEMS SOURCES LINUX WINDOWS)
    foreach(src IN LISTS ARG_${list})
      if(src MATCHES "_linux\\.cpp$" AND NOT list STREQUAL "LINUX")
        message(FATAL_ERROR "${name}: ${src} is Linux code; list it under LINUX")
      endif()
      if(src MATCHES "_windows\\.cpp$" AND NOT list STREQUAL "WINDOWS")
        message(FATAL_ERROR "${name}: ${src} is Windows code; list it under WINDOWS")
      endif()
    endforeach()
  endforeach()
  set(platform_sources)
  if(ARG_LINUX OR ARG_WINDOWS)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      set(platform_sources ${ARG_LINUX})
    elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
      set(platform_sources ${ARG_WINDOWS})
    endif()
    if(NOT platform_sources)
      message(FATAL_ERROR "${name} has no platform layer for ${CMAKE_SYSTEM_NAME}: "
                          "add its files beside the *_linux.cpp ones and list them in "
                          "${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES} ${platform_sources})
  kelm_target_settings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kelm_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]
#           [RESOURCE_LOCK ...] [FIXTURES_REQUIRED fixture]): a GoogleTest
# binary registered with CTest as one test per case. Tests that hold a lock
# of the same name never run at the same time; the tests that set up the
# fixture run before them.
function(kelm_test name)
  if(NOT KELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;FIXTURES_REQUIRED" "SOURCES;DEPS;LABELS;RESOURCE_LOCK"
                        ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kelm_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Under the thread sanitizer, GLib's locks are shown to it
  # (tests/tsan/glib_locks.cpp).
  if(KELM_SANITIZE_THREAD)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/tsan/glib_locks.cpp)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # "unit": no root, no network namespaces, quick; "system": needs root and
  # /dev/net/tun (devices, namespaces); "e2e": whole programs in a mesh;
  # "sanitize", beside one of those: also run in the sanitizer build.
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(extra)
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  # A test (or the first of tests) that makes what these need.
  if(ARG_FIXTURES_REQUIRED)
    list(APPEND extra FIXTURES_REQUIRED "${ARG_FIXTURES_REQUIRED}")
  endif()
  # The discovery script takes one value per property: the first label goes
  # with the discovery, and a file that runs after it sets the whole list.
  list(GET ARG_LABELS 0 first_label)
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${first_label} ${extra})
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
         "foreach(t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
