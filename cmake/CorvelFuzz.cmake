# libFuzzer targets: every packages/*/fuzz/*.cpp (and apps/.../fuzz/*.cpp) becomes one executable
# fuzz_<package>_<name> in bin/ (a '-' in the package folder becomes '_'), linked with every
# library that the package's own CMakeLists.txt defines. Active only with
# -DCORVEL_BUILD_FUZZ=ON and clang 16 or later.
#
# Include it from the top-level CMakeLists.txt before the packages are added (its compile
# options must reach their targets), or hand it to CMake as CMAKE_PROJECT_INCLUDE (scripts/fuzz
# does): it defers the target definitions to the end of the top-level directory, when every
# library is known.

include_guard(GLOBAL)

if(NOT CORVEL_BUILD_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CORVEL_BUILD_FUZZ needs clang (libFuzzer); configure with CXX=clang++-16")
endif()

# Everything the fuzz targets link is instrumented for coverage; ASan and UBSan come from
# CORVEL_SANITIZE=address.
add_compile_options(-fsanitize=fuzzer-no-link)

# The clang version and libstdc++'s <expected> are handled where the compile options are set.

function(corvel_add_fuzz_targets)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packages/*/fuzz/*.cpp
       ${CMAKE_SOURCE_DIR}/apps/*/fuzz/*.cpp ${CMAKE_SOURCE_DIR}/apps/*/*/fuzz/*.cpp)
  set(names "")
  foreach(src ${fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(fuzz_dir ${src} DIRECTORY)
    get_filename_component(pkg_dir ${fuzz_dir} DIRECTORY)
    get_filename_component(pkg ${pkg_dir} NAME)
    string(REPLACE "-" "_" pkg_id ${pkg})
    set(target fuzz_${pkg_id}_${name})
    add_executable(${target} ${src})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(EXISTS ${pkg_dir}/CMakeLists.txt)
      get_property(pkg_targets DIRECTORY ${pkg_dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t ${pkg_targets})
        get_target_property(type ${t} TYPE)
        # The tests' support libraries are not the code under test (and bring GoogleTest).
        if(t MATCHES "_test_support$")
          continue()
        endif()
        if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY")
          target_link_libraries(${target} PRIVATE ${t})
        endif()
      endforeach()
    endif()
    list(APPEND names ${target})
  endforeach()
  if(names)
    add_custom_target(corvel_fuzz_all DEPENDS ${names})
  else()
    add_custom_target(corvel_fuzz_all)
  endif()
  string(REPLACE ";" "\n" lines "${names}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvel_add_fuzz_targets)
