# One static library and one test executable per top-level folder.
#
#   qev_folder(NAME qev_core DEPS winlayer ... [TEST_DEPS ...])
#
# Sources are every .cpp below src/, tests every .cpp below tests/. A folder with no
# sources yet gives an INTERFACE library so that its dependants link unchanged.

set(QEV_WARNINGS -Wall -Wextra)
if(QEV_WERROR)
  # g++ 12 reports maybe-uninitialized falsely through std::optional at some optimisation
  # levels, and array-bounds falsely inside std::string's operator+ once the standard
  # headers come precompiled; both stay warnings.
  list(APPEND QEV_WARNINGS -Werror -Wno-error=maybe-uninitialized -Wno-error=array-bounds)
endif()

# Parsed once per target rather than once per file: most of a file's compile time goes to
# these.
set(QEV_COMMON_HEADERS <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <map> <memory> <functional>
    <optional> <variant> <unordered_map>)

function(qev_folder)
  cmake_parse_arguments(Q "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${Q_NAME} STATIC ${srcs})
    target_include_directories(${Q_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${Q_NAME} PRIVATE ${QEV_WARNINGS})
    target_link_libraries(${Q_NAME} PUBLIC ${Q_DEPS})
    target_precompile_headers(${Q_NAME} PRIVATE ${QEV_COMMON_HEADERS})
  else()
    add_library(${Q_NAME} INTERFACE)
    target_include_directories(${Q_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${Q_NAME} INTERFACE ${Q_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    set(t ${Q_NAME}_tests)
    add_executable(${t} ${tests})
    target_compile_options(${t} PRIVATE ${QEV_WARNINGS})
    target_link_libraries(${t} PRIVATE ${Q_NAME} ${Q_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${t} PRIVATE ${QEV_COMMON_HEADERS} <gtest/gtest.h>)
    target_compile_definitions(${t} PRIVATE
      QEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QEV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Programs under test keep their per-user app data in the build tree, not the home folder.
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120 ENVIRONMENT "APPDATA=${CMAKE_BINARY_DIR}/test-appdata")
  endif()
endfunction()
