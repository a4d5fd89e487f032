# tovel_pkg(<name> <pkg-config modules...>): an imported target PkgConfig::<name>.
macro(tovel_pkg name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${ARGN})
endmacro()

# tovel_check_library_layout(<name> <probe source> <imported target>): builds and runs the probe
# against the library with the target's compile flags at configure time; a probe that reports a
# layout mismatch (non-zero status) fails the configuration.
function(tovel_check_library_layout name source target)
  try_run(run_result compile_ok ${CMAKE_BINARY_DIR}/layout-probes/${name} ${CMAKE_SOURCE_DIR}/${source}
    LINK_LIBRARIES ${target}
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE run_output)
  if(NOT compile_ok)
    message(FATAL_ERROR "layout probe ${name} does not build:\n${compile_output}")
  endif()
  if(NOT run_result EQUAL 0)
    message(FATAL_ERROR "layout probe ${name}: our view of the library's classes differs from the library's own:\n${run_output}")
  endif()
  string(STRIP "${run_output}" run_output)
  message(STATUS "layout probe ${name}: ${run_output}")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(tovel_add_subfolders)
  cmake_parse_arguments(F "" "" "EXCEPT" ${ARGN})
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(child IN_LIST F_EXCEPT)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Includes every .cmake file of the current folder, in name order: folders shared by several
# parts keep each part's targets in a file of its own.
macro(tovel_include_parts)
  file(GLOB tovel_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT tovel_parts)
  foreach(tovel_part ${tovel_parts})
    include(${tovel_part})
  endforeach()
endmacro()

# tovel_define_test_dirs(<sources...>): TOVEL_SOURCE_DIR and TOVEL_BIN_DIR (absolute paths) only
# for the sources that use them, themselves or through a header of the tests: every other test
# source compiles to the same command in any checkout, so the compiler cache serves other clones.
function(tovel_define_test_dirs)
  foreach(src ${ARGN})
    get_filename_component(path ${src} ABSOLUTE)
    if(NOT EXISTS ${path})
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    set(uses FALSE)
    if(text MATCHES "TOVEL_(SOURCE|BIN)_DIR")
      set(uses TRUE)
    else()
      string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
      get_filename_component(folder ${path} DIRECTORY)
      foreach(include ${includes})
        string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" header "${include}")
        foreach(candidate ${folder}/${header} ${CMAKE_SOURCE_DIR}/tests/${header})
          if(EXISTS ${candidate})
            file(READ ${candidate} header_text)
            if(header_text MATCHES "TOVEL_(SOURCE|BIN)_DIR")
              set(uses TRUE)
            endif()
          endif()
        endforeach()
      endforeach()
    endif()
    if(uses)
      set_property(SOURCE ${path} APPEND PROPERTY COMPILE_DEFINITIONS
        TOVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOVEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    endif()
  endforeach()
endfunction()

# tovel_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK ...] [RUN_SERIAL] [OWN_DISPLAY])
# One GoogleTest executable, registered with CTest test by test.
function(tovel_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL;OWN_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(TOVEL_TSAN)
    # One label per test (the discovered tests take a single value): the ThreadSanitizer run.
    set(T_LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY TOVEL_TSAN_TARGETS ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  tovel_define_test_dirs(${T_SOURCES})
  # Header-only helpers of tests/support (e.g. support/log_tap.h) are there for every test.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(TOVEL_SANITIZE)
    # Test code is macro-heavy and cheap to run: unoptimised, it instruments in half the time.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(T_OWN_DISPLAY)
    # Tests that read pixels off the screen or click on it run on an X server of their own.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/own-display.sh)
  endif()
  include(GoogleTest)
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  # Tests choose their audio devices: the stand-ins, whatever sound server the machine runs
  # (a test with its own ENV, or one that starts its own server, says otherwise).
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  else()
    list(APPEND props ENVIRONMENT TOVEL_DEVICES=standin)
  endif()
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tovel_add_fuzzer(<name> SOURCES ... [LIBS ...] CORPUS <dir>)
# With TOVEL_FUZZ (clang) a libFuzzer target, run by scripts/fuzz.sh on a copy of its corpus.
# Otherwise a CTest test that replays every file of the corpus, so that inputs which once
# crashed stay regression tests in the ordinary sanitizer build.
function(tovel_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # Header-only helpers of tests/support (e.g. support/fuzz_input.h) are there for every target.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(TOVEL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
      file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
    endif()
    add_dependencies(fuzzers ${name})
    # file() does not expand generator expressions: programs land in bin/.
    file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name} ${F_CORPUS}\n")
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    add_test(NAME ${name}.replay COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name}.replay PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()
