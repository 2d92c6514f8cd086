# Shared compile settings and the small helpers every folder uses.

add_library(corvane_settings INTERFACE)
target_compile_options(corvane_settings INTERFACE -Wall -Wextra)
# GCC 12 reports -Wrestrict inside libstdc++ for `"literal" + std::string&&` at -O2 (GCC bug
# 105329, fixed in 13); the warning points into the standard headers, not at our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(corvane_settings INTERFACE -Wno-restrict)
endif()
if(CORVANE_WERROR)
  target_compile_options(corvane_settings INTERFACE -Werror)
endif()
target_include_directories(corvane_settings INTERFACE ${PROJECT_SOURCE_DIR})
if(CORVANE_SANITIZERS)
  target_compile_options(corvane_settings INTERFACE
    -fsanitize=${CORVANE_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(corvane_settings INTERFACE -fsanitize=${CORVANE_SANITIZERS})
  if(CORVANE_SANITIZERS MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio's handler fences are not instrumented by ThreadSanitizer (GCC says so for each
    # one); its scheduler hands handlers over under a mutex, which ThreadSanitizer does see.
    target_compile_options(corvane_settings INTERFACE -Wno-tsan)
  endif()
endif()
if(CORVANE_FUZZ)
  # Coverage feedback in every library a fuzz target links; only the targets get libFuzzer's main.
  target_compile_options(corvane_settings INTERFACE -fsanitize=fuzzer-no-link)
  add_custom_target(fuzzers)
endif()

# corvane_optional_part(OPTION PACKAGE WHAT DEBIAN_PACKAGES)
# Resolves OPTION (AUTO, or a true or false value) to ON or OFF in the caller's scope: ON needs
# PACKAGE, AUTO takes it when it is found and otherwise says what is left out and why.
macro(corvane_optional_part option package what debian_packages)
  string(TOUPPER "${${option}}" corvane_optional_value)
  if(corvane_optional_value STREQUAL "AUTO")
    find_package(${package} QUIET)
    if(${package}_FOUND AND (NOT "${package}" STREQUAL "GTest" OR TARGET GTest::gmock))
      set(${option} ON)
    else()
      set(${option} OFF)
      message(STATUS "${package} not found: ${what} are not built (Debian packages "
                     "${debian_packages}; scripts/install-deps installs them)")
    endif()
  elseif(${option})
    find_package(${package} REQUIRED)
    set(${option} ON)
  else()
    set(${option} OFF)
  endif()
endmacro()

# corvane_library(NAME [LINKS ...])
# One static library from the folder's *.cpp files (main.cpp, tests/, tools/, programs/ and
# fuzz/ excluded).
# A folder without sources yet becomes an interface library so dependents still link.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "LINKS;SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # Judged on the path inside the folder, so a folder that itself lies below tools/ keeps its
  # sources.
  set(kept)
  foreach(src ${sources})
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${src}")
    if(NOT relative MATCHES "(^|/)(tests|tools|programs|fuzz)/"
       AND NOT relative MATCHES "(^|/)main\\.cpp$")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(sources ${kept})
  list(APPEND sources ${ARG_SOURCES})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC corvane_settings ${ARG_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE corvane_settings ${ARG_LINKS})
  endif()
endfunction()

# corvane_tests(NAME LINKS ... [WHOLE [SPLIT ENTRY=FILTER ...] [ENVIRONMENT VAR=VALUE ...]]
#               [TIMEOUT S])
# One test executable from tests/*.cpp. Each test case becomes a CTest test, unless WHOLE is
# given: then the executable is one CTest test (for suites that share an expensive fixture
# such as a database server), reported as skipped when any case inside skipped. SPLIT runs a
# WHOLE executable as several entries instead, NAME_ENTRY for each gtest filter and NAME_rest
# for every case none of them names, so that each entry stays well within its TIMEOUT.
function(corvane_tests name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "WHOLE" "TIMEOUT" "LINKS;LABELS;SPLIT;ENVIRONMENT" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  # Room for the slowest test on a machine that runs another full suite beside this one; a hang
  # still ends well within the run.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${sources})
  if(ARG_WHOLE)
    set(test_main corvane_whole_suite_main)
  else()
    set(test_main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} corvane_testsupport ${test_main} GTest::gmock)
  # Test data is found from the source tree, never from __FILE__ (ccache may make it relative).
  target_compile_definitions(${name} PRIVATE CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_WHOLE)
    set(entries)
    if(ARG_SPLIT)
      set(filters)
      foreach(part ${ARG_SPLIT})
        string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" matched "${part}")
        if(NOT matched)
          message(FATAL_ERROR "corvane_tests(${name}): SPLIT takes ENTRY=FILTER, not '${part}'")
        endif()
        add_test(NAME ${name}_${CMAKE_MATCH_1} COMMAND ${name} --gtest_filter=${CMAKE_MATCH_2})
        list(APPEND entries ${name}_${CMAKE_MATCH_1})
        list(APPEND filters ${CMAKE_MATCH_2})
      endforeach()
      # ';' would split the CMake list; gtest takes ':' between the patterns.
      list(JOIN filters ":" named)
      add_test(NAME ${name}_rest COMMAND ${name} --gtest_filter=-${named})
      list(APPEND entries ${name}_rest)
    else()
      add_test(NAME ${name} COMMAND ${name})
      set(entries ${name})
    endif()
    # The main exits 77 when tests were skipped and none failed.
    set_tests_properties(${entries} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
                                               SKIP_RETURN_CODE 77)
    if(ARG_ENVIRONMENT)
      set_tests_properties(${entries} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  endif()
endfunction()

# corvane_tools(LINKS ...)
# Every *.cpp in the folder's tools/ becomes a program named after the file.
function(corvane_tools)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp")
  foreach(src ${sources})
    get_filename_component(tool ${src} NAME_WE)
    add_executable(${tool} ${src})
    target_link_libraries(${tool} PRIVATE ${ARG_LINKS})
  endforeach()
endfunction()

# corvane_program(NAME LINKS ...): the folder's main.cpp as a program.
function(corvane_program name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
    add_executable(${name} main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  endif()
endfunction()

# corvane_fuzzers(LINKS ...)
# Every fuzz/<name>_fuzz.cpp in the folder (defining LLVMFuzzerTestOneInput) becomes the program
# <name>_fuzz, with its seed corpus in fuzz/corpus/<name>/.
# - fuzz flavour (CORVANE_FUZZ=ON, clang): a libFuzzer program; scripts/build fuzz builds them
#   all through the target `fuzzers`.
# - test flavour: linked with a small replay main and registered as the CTest test
#   <name>_fuzz_corpus (label "fuzz") that runs every corpus file once, so CI keeps the
#   corpus passing without a fuzzing engine.
function(corvane_fuzzers)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp")
  foreach(src ${sources})
    get_filename_component(target ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" corpus_name ${target})
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${corpus_name}")
    if(CORVANE_FUZZ)
      add_executable(${target} ${src})
      target_link_libraries(${target} PRIVATE ${ARG_LINKS})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers ${target})
    elseif(CORVANE_BUILD_TESTS)
      add_executable(${target} ${src})
      target_link_libraries(${target} PRIVATE ${ARG_LINKS} corvane_fuzz_replay)
      add_test(NAME ${target}_corpus COMMAND ${target} ${corpus})
      set_tests_properties(${target}_corpus PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
  endforeach()
endfunction()
