# zepa_add_tests(<prefix> <libs...>): one GoogleTest executable per *_test.cpp
# in the calling folder, each registered with CTest.
function(zepa_add_tests prefix)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} zepa_testutil GTest::gtest GTest::gtest_main)
    # A test's own code is glue around the libraries, which keep the build
    # type's optimisation: unoptimised, it compiles in half the time, and
    # the tests were three quarters of a build.
    target_compile_options(${target} PRIVATE -O0)
    target_compile_definitions(${target} PRIVATE
      ZEPA_SOURCE_ROOT="${ZEPA_SOURCE_ROOT}" ZEPA_BINARY_ROOT="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# zepa_label_tests(<label> <test names...>): gives tests that the calling
# folder's executables register the CTest label, e.g. "limits" for tests
# that set memory or descriptor limits, which a sanitizer run leaves out.
# Call it after zepa_add_tests.
function(zepa_label_tests label)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/zepa_label_${label}.cmake)
  set(text "")
  foreach(test ${ARGN})
    string(APPEND text "set_tests_properties([=[${test}]=] PROPERTIES LABELS ${label})\n")
  endforeach()
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
