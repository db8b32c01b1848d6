# Refuses, before anything is compiled, a C++ compiler whose standard library lacks a part of C++23
# that the sources use: otherwise the build fails hundreds of times over, far from the cause (clang
# 16 with Debian's libstdc++ 12 offers no std::expected, for one). The message names the compiler,
# what it lacks, and how to choose another.
#
# A build folder keeps the compiler it found first, so the one refused is noted in the cache
# (ORVIK_REFUSED_CXX_COMPILER): tools/configure.sh then makes the folder's cache anew, and the
# compiler is found again from CXX and CC as they are then. So it does where CMake itself refused
# a compiler before this check, which leaves ORVIK_COMPILERS_UNCHECKED (set before project()).
include(CheckCXXSourceCompiles)

set(_orvik_lacks "")
# Adds NAME to what the compiler lacks when SOURCE, a program that needs it, does not build.
function(orvik_needs name source)
  string(MAKE_C_IDENTIFIER "ORVIK_CXX_HAS_${name}" _var)
  check_cxx_source_compiles("${source}" ${_var})
  if(NOT ${_var})
    set(_orvik_lacks ${_orvik_lacks} "${name}" PARENT_SCOPE)
    # A result is kept in the cache; this one is asked again of the next compiler.
    unset(${_var} CACHE)
  endif()
endfunction()

orvik_needs("std::expected (<expected>)" [[
#include <expected>
#include <string>
std::expected<int, std::string> half(int n) {
  if (n % 2 != 0) return std::unexpected(std::string("odd"));
  return n / 2;
}
int main() { return half(4).value() == 2 && !half(3).has_value() ? 0 : 1; }
]])
orvik_needs("std::to_underlying (<utility>)" [[
#include <utility>
enum class Colour : int { red = 1 };
int main() { return std::to_underlying(Colour::red) - 1; }
]])

if(_orvik_lacks)
  set(ORVIK_REFUSED_CXX_COMPILER "${CMAKE_CXX_COMPILER}" CACHE INTERNAL "The C++ compiler this folder refused")
  list(JOIN _orvik_lacks ", " _orvik_lacks)
  message(FATAL_ERROR
    "The C++ compiler ${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) "
    "cannot build this project: in C++23 mode, with its standard library, it lacks "
    "${_orvik_lacks}.\n"
    "Choose another compiler, such as GCC 12 or later (Debian 12's g++): set CXX and CC to it "
    "(CXX=g++ CC=gcc), or unset both for the system's own, and configure again. "
    "tools/configure.sh, which the README's commands run, then looks for the compiler anew; "
    "configuring by hand, remove ${CMAKE_BINARY_DIR}/CMakeCache.txt first, as a build folder keeps "
    "the compiler it found first.")
endif()
unset(ORVIK_REFUSED_CXX_COMPILER CACHE)
unset(ORVIK_COMPILERS_UNCHECKED CACHE)
