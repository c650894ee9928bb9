# Every target of the tree is made by one of these helpers, so each gets the language level and the
# warning set (and -Werror under LM_WERROR).
set(LM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wimplicit-fallthrough)

function(lm_apply_common target)
  target_compile_options(${target} PRIVATE ${LM_WARNINGS})
  if(LM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# lm_library(NAME <name> [OBJECT|INTERFACE] [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Creates lm_<name> with the alias lm::<name>, the language level, the warning set and the include
# roots (the repository root and packages/), so includes read "base/result.h", "lm-core/net/http.h".
# OBJECT makes an object library (its objects go into every executable that links it); INTERFACE
# makes a library without objects (headers only, or a bundle of other libraries), which takes no
# SOURCES and no PRIVATE_DEPS.
function(lm_library)
  cmake_parse_arguments(ARG "OBJECT;INTERFACE" "NAME" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE)
    if(ARG_OBJECT OR ARG_SOURCES OR ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "lm_library(${ARG_NAME}): INTERFACE takes no OBJECT, SOURCES or PRIVATE_DEPS")
    endif()
    add_library(lm_${ARG_NAME} INTERFACE)
    add_library(lm::${ARG_NAME} ALIAS lm_${ARG_NAME})
    target_compile_features(lm_${ARG_NAME} INTERFACE cxx_std_20)
    target_include_directories(lm_${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/packages)
    target_link_libraries(lm_${ARG_NAME} INTERFACE ${ARG_PUBLIC_DEPS})
    return()
  endif()
  set(kind STATIC)
  if(ARG_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(lm_${ARG_NAME} ${kind} ${ARG_SOURCES})
  add_library(lm::${ARG_NAME} ALIAS lm_${ARG_NAME})
  lm_apply_common(lm_${ARG_NAME})
  target_include_directories(lm_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/packages)
  target_link_libraries(lm_${ARG_NAME} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# lm_executable(NAME <name> SOURCES ... DEPS ...): a program, a test helper process or a benchmark.
function(lm_executable)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  lm_apply_common(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

# lm_test(NAME <name> SOURCES ... DEPS ... [LABELS unit|gui] [PROPERTIES ...] [ONE_ENTRY])
# A GoogleTest executable with one test entry per case; ONE_ENTRY registers the whole executable as
# one entry instead (for cases that share one costly peer process).
function(lm_test)
  cmake_parse_arguments(ARG "ONE_ENTRY" "NAME" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  lm_apply_common(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} lm::test_support GTest::gmock GTest::gtest_main)
  # The test cases' own code does little work, and the test sources are two thirds of what a build
  # compiles: they build at little optimisation with line tables only (about half the time of -O2
  # with full debug information), while the code under test keeps the build's optimisation and
  # debug information. -Og still defines __OPTIMIZE__, so _FORTIFY_SOURCE stays on; the sanitizer
  # build goes to -O0 (a third faster there); a Debug build keeps its full debug information.
  if(LM_SANITIZE)
    target_compile_options(${ARG_NAME} PRIVATE -O0)
  else()
    target_compile_options(${ARG_NAME} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-Og;-g1>")
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(ARG_ONE_ENTRY)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
    return()
  endif()
  # Listing the cases runs the executable; under a loaded machine that can take far longer than
  # the default 5 s.
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()

# lm_fuzz(NAME <name> SOURCES ... DEPS ...): a libFuzzer target (only under LM_FUZZ, with clang);
# it links the fuzzer's main.
function(lm_fuzz)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  lm_executable(NAME ${ARG_NAME} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
