# The sanitizer presets build with clang when one that can compile the tree is installed:
# clang compiles this code base's template-heavy tests and libraries in about 60% of g++'s time
# at the same flags (ASan or TSan, -O0/-O1 -g1), and the sanitizer builds are a third of a test
# run. Its ASan, UBSan and TSan are the same runtimes g++ ships. Included before project(), when
# the compiler can still be chosen; a compiler named on the command line or by CC/CXX wins.
include_guard(GLOBAL)

if(NOT CORVEL_SANITIZE OR DEFINED CMAKE_CXX_COMPILER OR DEFINED ENV{CXX})
  return()
endif()
# The oldest installed clang of 16 or later: Debian 12's clang-16 or Debian 13's clang-19
# (scripts/setup installs it; scripts/fuzz takes the same one).
foreach(v 16 17 18 19 20)
  find_program(corvel_clangxx NAMES clang++-${v} NO_CACHE)
  find_program(corvel_clang NAMES clang-${v} NO_CACHE)
  if(corvel_clangxx AND corvel_clang)
    set(CMAKE_CXX_COMPILER ${corvel_clangxx} CACHE FILEPATH "C++ compiler")
    set(CMAKE_C_COMPILER ${corvel_clang} CACHE FILEPATH "C compiler")
    break()
  endif()
endforeach()
