# Helpers shared by every folder of the project.

# Warnings as errors on our own code only; third-party headers come in as
# SYSTEM includes through their imported targets.
function(vidora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vidora_library(NAME SOURCES ... [LIBS ...] [PUBLIC_INCLUDE dir])
# A static library whose public headers live in <folder>/include.
function(vidora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vidora_warnings(${name})
endfunction()

# vidora_test(NAME SOURCES ... LIBS ... [LABELS unit|e2e ...] [TIMEOUT s])
# A GoogleTest program whose cases are registered with CTest one by one.
function(vidora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    find_package(OpenCV QUIET COMPONENTS core)
    if(OpenCV_FOUND)
      target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/tsan_opencv_serial.cpp)
      target_include_directories(${name} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
      target_link_libraries(${name} PRIVATE opencv_core)
    endif()
  endif()
  vidora_warnings(${name})
  # The source folder reaches the tests as a compile definition: the property
  # list of gtest_discover_tests cannot carry an ENVIRONMENT list with two
  # entries (it splits at the semicolon).
  target_compile_definitions(${name} PRIVATE
    VIDORA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VIDORA_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VIDORA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
