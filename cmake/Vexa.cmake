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
    target_compile_definitions(${exe} PRIVATE
      VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VEXA_BINARY_DIR="${PROJECT_BINARY_DIR}"
      VEXA_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures/foxpro")
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 600 ENVIRONMENT "${VEXA_TEST_ENVIRONMENT}")
  endforeach()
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
  endforeach()
endfunction()

