# Shared helpers for module, test and benchmark targets.
find_package(PkgConfig REQUIRED)

# roro_library(<module> [DEPS targets...] [PKG pkg-config-modules...])
# Builds src/<module>/*.cpp into the static library roro_<module>. Headers are included as
# "<module>/<file>.hpp" from src/.
function(roro_library module)
  cmake_parse_arguments(ARG "" "" "DEPS;PKG" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${module}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")  # a tool's entry point built beside a module
  if(NOT sources)
    return()  # a module folder whose first sources have not landed yet
  endif()
  add_library(roro_${module} STATIC ${sources})
  target_include_directories(roro_${module} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(roro_${module} PUBLIC ${ARG_DEPS})
  foreach(pkg IN LISTS ARG_PKG)
    string(MAKE_C_IDENTIFIER "${pkg}" id)
    if(NOT TARGET PkgConfig::${id})
      pkg_check_modules(${id} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
    endif()
    target_link_libraries(roro_${module} PUBLIC PkgConfig::${id})
  endforeach()
  roro_pch(roro_${module})
endfunction()

# Precompiled headers for the heavy header-only libraries, reused from one target.
function(roro_pch target)
  if(NOT TARGET roro_pch_base)
    file(WRITE "${CMAKE_BINARY_DIR}/roro_pch.cpp" "")
    add_library(roro_pch_base STATIC "${CMAKE_BINARY_DIR}/roro_pch.cpp")
    target_compile_definitions(roro_pch_base PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
    target_precompile_headers(roro_pch_base PUBLIC
      <asio.hpp> <nlohmann/json.hpp> <string> <vector> <optional> <variant> <functional> <memory>)
  endif()
  target_precompile_headers(${target} REUSE_FROM roro_pch_base)
  target_compile_definitions(${target} PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
endfunction()

# roro_test(<module> [DEPS targets...] [ALONE sources...])
# One test executable per module from tests/<module>/*.cpp. Test suites whose names start with
# "Integration" get the label integration, "Netns" netns, "Ui" ui; the rest are unit tests.
# ALONE names sources whose file-local names would clash with another's in a unity build; they
# are compiled on their own.
function(roro_test module)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${module}/*.cpp")
  if(NOT sources OR NOT TARGET roro_${module})
    return()
  endif()
  set(exe test_${module})
  add_executable(${exe} ${sources})
  foreach(alone IN LISTS ARG_ALONE)
    set_source_files_properties("${CMAKE_SOURCE_DIR}/tests/${module}/${alone}" TARGET_DIRECTORY ${exe}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
  target_compile_definitions(${exe} PRIVATE
    RORO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" RORO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  roro_pch(${exe})
  add_test(NAME ${module}.unit COMMAND ${exe} --gtest_filter=-Integration*:Netns*:Ui*)
  set_tests_properties(${module}.unit PROPERTIES LABELS unit)
  add_test(NAME ${module}.integration COMMAND ${exe} --gtest_filter=Integration*)
  set_tests_properties(${module}.integration PROPERTIES LABELS integration)
  add_test(NAME ${module}.netns COMMAND ${exe} --gtest_filter=Netns*)
  set_tests_properties(${module}.netns PROPERTIES LABELS netns)
  add_test(NAME ${module}.ui COMMAND ${exe} --gtest_filter=Ui*)
  set_tests_properties(${module}.ui PROPERTIES LABELS ui)
endfunction()
