# Shared build helpers.

# Sanitizer flags apply to everything, third-party code included, so that
# instrumented and plain objects never mix.
if(QOR_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QOR_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QOR_SANITIZE must be empty, asan or tsan")
endif()

# The distribution's hardening (dpkg-buildflags): stack protector, format
# checks, full RELRO with bind-now, and fortified libc calls. Fortify needs
# optimisation and clashes with the sanitizers' own interceptors, so the
# Debug, sanitizer and fuzz builds go without it.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now)
if(QOR_SANITIZE STREQUAL "" AND NOT QOR_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

# How many times slower than the plain build this build's tests may run: the
# factor their wait bounds and ctest TIMEOUTs are scaled by, times
# QOR_TIME_FACTOR from the environment when the tests run
# (testing/support/timing.h). The ASan build is unoptimised as well as
# instrumented: CPU-bound loops ran ~17 times slower there than in the plain
# build, and its leak checker unwinds the drawing libraries' stacks in full.
if(QOR_SANITIZE STREQUAL "asan")
  set(QOR_BUILD_TIME_FACTOR 6)
elseif(QOR_SANITIZE STREQUAL "tsan")
  set(QOR_BUILD_TIME_FACTOR 4)
else()
  set(QOR_BUILD_TIME_FACTOR 1)
endif()
# For scripts/test.sh, which says by how much each stage's bounds are scaled.
file(WRITE "${PROJECT_BINARY_DIR}/time-factor" "${QOR_BUILD_TIME_FACTOR}\n")

# The one list of leak suppressions (sanitizers/lsan.supp), compiled into
# each executable of an ASan build that qor_sanitized_executable names.
if(QOR_SANITIZE STREQUAL "asan")
  set(qor_lsan_supp "${PROJECT_SOURCE_DIR}/sanitizers/lsan.supp")
  file(READ "${qor_lsan_supp}" QOR_LSAN_SUPPRESSIONS)
  configure_file("${PROJECT_SOURCE_DIR}/sanitizers/lsan_suppressions.cpp.in"
                 "${PROJECT_BINARY_DIR}/sanitizers/lsan_suppressions.cpp" @ONLY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qor_lsan_supp}")
  add_library(qor_lsan_suppressions OBJECT "${PROJECT_BINARY_DIR}/sanitizers/lsan_suppressions.cpp")
  add_library(qor_lsan_full_stacks OBJECT "${PROJECT_SOURCE_DIR}/sanitizers/full_leak_stacks.cpp")
endif()

# qor_sanitized_executable(TARGET [FULL_STACKS])
# An executable of ours: in an ASan build it carries the leak suppressions.
# FULL_STACKS: it draws with the window toolkit, whose libraries have no
# frame pointers; its leak stacks are unwound in full (slower), so that the
# suppressions can name the libraries' functions.
function(qor_sanitized_executable target)
  cmake_parse_arguments(A "FULL_STACKS" "" "" ${ARGN})
  if(TARGET qor_lsan_suppressions)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:qor_lsan_suppressions>)
    if(A_FULL_STACKS)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:qor_lsan_full_stacks>)
    endif()
  endif()
endfunction()

# Adds every immediate subfolder of DIR (recursively handled by the folders'
# own CMakeLists) that holds a CMakeLists.txt.
function(qor_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Our own code builds with warnings as errors.
function(qor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()

# qor_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(qor_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE ${A_PRIVATE_DEPS})
  qor_warnings(${name})
endfunction()

# qor_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [FULL_LEAK_STACKS | NO_LEAK_CHECK])
# One gtest executable; each test becomes a ctest entry. Label "root" marks
# tests that need root (namespaces, TUN); label "e2e" marks the loopback
# end-to-end tables that also run under ThreadSanitizer; label "soak" marks
# long runs that only the plain stage runs. NO_LEAK_CHECK: under ASan the
# tests run without the leak check (address and undefined checks stay).
function(qor_gtest name)
  if(QOR_FUZZ OR NOT QOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "FULL_LEAK_STACKS;NO_LEAK_CHECK" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src ${PROJECT_SOURCE_DIR})
  # qor_testing_main: GoogleTest's main with the hang watchdog armed.
  target_link_libraries(${name} PRIVATE ${A_LIBS} qor_testing_main GTest::gtest GTest::gmock Threads::Threads)
  # As root every test program runs in a cgroup of its own (testing/netns).
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:qor_testing_cgroup_run>)
  target_link_libraries(${name} PRIVATE qor_platform_dnsfilter qor_testing_support)
  # A resolver guard a test starts is this build's (testing/support).
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:qor_testing_guard_program>)
  target_link_libraries(${name} PRIVATE qor_platform_resolvconf)
  add_dependencies(${name} qor-resolvguard)
  qor_warnings(${name})
  if(A_FULL_LEAK_STACKS)
    qor_sanitized_executable(${name} FULL_STACKS)
  else()
    qor_sanitized_executable(${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  include(GoogleTest)
  set(props "")
  # Tests that drive real windows (an X server and often the program each)
  # run one at a time: side by side on a busy machine their start-ups and X
  # round trips starve each other past any sane bound.
  if("xvfb" IN_LIST A_LABELS)
    list(APPEND props RESOURCE_LOCK xvfb)
  endif()
  # The tests' environment, set by the script below (a list cannot pass
  # through the discovered tests' properties): a GTK critical in a window
  # test is a fault and ends it (SIGTRAP).
  set(test_env "")
  if("xvfb" IN_LIST A_LABELS)
    list(APPEND test_env "G_DEBUG=fatal-criticals")
  endif()
  if(A_NO_LEAK_CHECK AND QOR_SANITIZE STREQUAL "asan")
    list(APPEND test_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1")
  endif()
  set(env_tail "")
  if(test_env)
    set(env_tail ";${test_env}")
  endif()
  list(LENGTH A_LABELS label_count)
  if(label_count EQUAL 1)
    list(APPEND props LABELS ${A_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
  # A script that ctest runs after it has read the discovered tests: each
  # test's time-out is the given one scaled by the build's factor and by
  # QOR_TIME_FACTOR as ctest finds it when it starts (the same product the
  # tests scale their own bounds by), and the test learns it
  # (QOR_TEST_TIMEOUT: once it is up, the hang watchdog prints every
  # thread's stack and ends the test). ctest's TIMEOUT is later by the
  # watchdog's margin (hangReportMargin: a tenth, 3 s to 2 minutes), so a
  # test has its whole time. A list of labels and the environment are set here as well,
  # since a list cannot pass through the discovered tests' properties (each
  # item would become an argument of its own).
  set(after_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_after.cmake")
  set(labels_line "")
  if(label_count GREATER 1)
    set(labels_line "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABELS}\")\n")
  endif()
  file(WRITE "${after_script}"
    "set(qor_factor ${QOR_BUILD_TIME_FACTOR})\n"
    "if(\"\$ENV{QOR_TIME_FACTOR}\" MATCHES \"^([1-9][0-9]?[0-9]?|1000)\$\")\n"
    "  math(EXPR qor_factor \"\${qor_factor} * \$ENV{QOR_TIME_FACTOR}\")\n"
    "endif()\n"
    "math(EXPR qor_timeout \"${A_TIMEOUT} * \${qor_factor}\")\n"
    "math(EXPR qor_margin \"\${qor_timeout} / 10\")\n"
    "if(qor_margin LESS 3)\n"
    "  set(qor_margin 3)\n"
    "elseif(qor_margin GREATER 120)\n"
    "  set(qor_margin 120)\n"
    "endif()\n"
    "math(EXPR qor_ctest_timeout \"\${qor_timeout} + \${qor_margin}\")\n"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES TIMEOUT \${qor_ctest_timeout})\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"QOR_TEST_TIMEOUT=\${qor_timeout}${env_tail}\")\n"
    "${labels_line}"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${after_script}")
endfunction()

# Fuzz builds (clang): libraries get coverage instrumentation, fuzzers link
# libFuzzer. Test executables are not built there.
if(QOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(qor_fuzzers)
endif()

# qor_fuzzer(NAME SOURCES ... [LIBS ...] [SECONDS n] [CORPUS dir])
# Registered as a ctest test labelled "fuzz" that runs for a bounded time,
# with a per-input time-out (a hang is a finding) and its seed corpus from
# the repository (CORPUS, else corpus/NAME beside the target's sources).
function(qor_fuzzer name)
  if(NOT QOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  qor_warnings(${name})
  add_dependencies(qor_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds "")
  if(A_CORPUS)
    set(seeds ${A_CORPUS})
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${A_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
