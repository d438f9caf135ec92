# Helpers shared by the folders' CMakeLists.txt.

# Environment of every test program: sanitizer reports stop the test.
set(VEXA_TEST_ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# Whether a test source calls the full-disk seam (file_fault_* of engine/file_fault.h).
# Only such test programs get the seam (the object library vexa_fault_seam) linked in, and
# the server tests among them start its test build vexad_faults; every other program is
# built without it.
function(vexa_calls_fault_seam src out)
  file(STRINGS ${src} calls REGEX "file_fault_")
  if(calls)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Labels of the tests, for running a subset (ctest -L unit, ctest -LE "tmux|slow"):
#   unit     runs inside the test program alone;
#   process  the test or a fixture it includes starts other processes (a server, a program of
#            the suite, a child that holds a lock);
#   tmux     drives a text-mode program in tmux (includes tui/tests/tmux_session.h);
#   slow     besides one of the above: among the longest of the suite (VEXA_SLOW_TESTS).
set(VEXA_SLOW_TESTS tools_soak tools_soak_transfers engine_test_large_table engine_test_large_table_cache)

# vexa_test_labels(<test> <source>): sets the labels of <test> from what <source> and the
# fixtures of the tests folders it includes do.
function(vexa_test_labels test src)
  set(queue ${src})
  set(seen)
  set(text "")
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen OR NOT EXISTS ${file})
      continue()
    endif()
    list(APPEND seen ${file})
    file(READ ${file} content)
    string(APPEND text "${content}")
    get_filename_component(dir ${file} DIRECTORY)
    string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${content}")
    foreach(line ${includes})
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" name "${line}")
      if(EXISTS ${dir}/${name})
        list(APPEND queue ${dir}/${name})
      elseif(name MATCHES "/tests/")
        list(APPEND queue ${PROJECT_SOURCE_DIR}/${name})
      endif()
    endforeach()
  endwhile()
  if(text MATCHES "tmux_session\\.h")
    set(labels tmux)
  elseif(text MATCHES "fork\\(|exec[lv]p?e?\\(|posix_spawn|popen\\(|system\\(")
    set(labels process)
  else()
    set(labels unit)
  endif()
  vexa_label_test(${test} ${labels})
endfunction()

# vexa_label_test(<test> <label>): <label>, and slow when VEXA_SLOW_TESTS names the test.
function(vexa_label_test test label)
  set(labels ${label})
  if(test IN_LIST VEXA_SLOW_TESTS)
    list(APPEND labels slow)
  endif()
  set_tests_properties(${test} PROPERTIES LABELS "${labels}")
endfunction()

# Called at the end of a folder that has tests: the tests it registered without labels (its C
# API program) run alone.
function(vexa_label_rest)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      vexa_label_test(${test} unit)
    endif()
  endforeach()
endfunction()

# vexa_test_warnings(<target>): the warnings of a test program. GCC 12 at -O2 and above
# follows std::string and std::vector copies inlined into a test body and reports lengths
# no path can have (-Wstringop-overflow, -Wstringop-overread, -Wrestrict on memcpy inside
# char_traits, e.g. a string built from a literal and a number and then copied). The
# product's code keeps all three: only test programs, whose bodies inline the most library
# code into one function, leave them out, and only with GCC.
function(vexa_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-stringop-overread
                                             -Wno-restrict)
  endif()
endfunction()

# vexa_tests(<folder> LIBS <targets...>)
# Every <folder>/tests/test_*.cpp becomes one GoogleTest program and one CTest test
# named <folder>_<file>. Tests get VEXA_SOURCE_DIR, VEXA_BINARY_DIR and
# VEXA_FIXTURES_DIR (the shared FoxPro fixtures beside the checkout, which may be absent).
function(vexa_tests folder)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  if(NOT VEXA_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${folder}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    vexa_calls_fault_seam(${src} seam)
    if(seam)
      target_link_libraries(${exe} PRIVATE vexa_fault_seam)
    endif()
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    vexa_test_warnings(${exe})
    target_compile_definitions(${exe} PRIVATE
      VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VEXA_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VEXA_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures/foxpro")
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 600 ENVIRONMENT "${VEXA_TEST_ENVIRONMENT}")
    vexa_test_labels(${exe} ${src})
  endforeach()
  cmake_language(DEFER CALL vexa_label_rest)
endfunction()

# vexa_tests_again(<folder> SUFFIX <suffix> ENV <NAME=value...>)
# Registers every test of vexa_tests(<folder>) a second time, as <folder>_<file>_<suffix>,
# run with the extra environment (e.g. the engine suite with its block cache switched on).
function(vexa_tests_again folder)
  cmake_parse_arguments(T "" "SUFFIX" "ENV" ${ARGN})
  if(NOT VEXA_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${folder}_${stem})
    add_test(NAME ${exe}_${T_SUFFIX} COMMAND ${exe})
    set_tests_properties(${exe}_${T_SUFFIX} PROPERTIES TIMEOUT 600
      ENVIRONMENT "${T_ENV};${VEXA_TEST_ENVIRONMENT}")
    vexa_test_labels(${exe}_${T_SUFFIX} ${src})
  endforeach()
endfunction()

