# Shared helpers for module, test and benchmark targets.
find_package(PkgConfig REQUIRED)

# roro_library(<module> [DEPS targets...] [PKG pkg-config-modules...])
# Builds src/<module>/**/*.cpp into the static library roro_<module>. Headers are included as
# "<module>/<file>.hpp". A module sees its own headers and those of the libraries it links, and no
# others: each module's include folder holds one link, <module> -> src/<module>, and is handed on
# only through target_link_libraries. Programs that live inside a module's folder (a main.cpp under
# a subfolder) are not part of its library.
function(roro_library module)
  cmake_parse_arguments(ARG "" "" "DEPS;PKG" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${module}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/src/${module}/.+/main\\.cpp$")
  if(NOT sources)
    return()  # a module folder whose first sources have not landed yet
  endif()
  add_library(roro_${module} STATIC ${sources})
  roro_module_headers(${module} include_dir)
  target_include_directories(roro_${module} PUBLIC "${include_dir}")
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

# The folder that makes "<module>/..." resolve to src/<module>/ and to nothing else.
function(roro_module_headers module out)
  set(dir "${CMAKE_BINARY_DIR}/include/${module}")
  file(MAKE_DIRECTORY "${dir}")
  if(NOT EXISTS "${dir}/${module}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${module}" "${dir}/${module}" SYMBOLIC)
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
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
# One test executable per module from tests/<module>/**/*.cpp (a main.cpp in a subfolder is a helper
# program of its own, not part of it). Test suites whose names start with
# "Integration" get the label integration, "Netns" netns, "Ui" ui; the rest are unit tests.
# ALONE names sources whose file-local names would clash with another's in a unity build; they
# are compiled on their own.
function(roro_test module)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${module}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/tests/${module}/.+/main\\.cpp$")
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
  # The module's headers and its dependencies' come with roro_<module>; tests/ holds the shared
  # test support.
  target_include_directories(${exe} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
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
