# Third-party code: header-only libraries from Debian's headers on both targets, libgcrypt from
# the target's own package, GoogleTest from the system (Linux) or built from its sources (Windows).

add_library(orvik_deps INTERFACE)
# spdlog and fmt are used header-only on both targets, so the cross build needs no library of theirs.
target_compile_definitions(orvik_deps INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)

if(CMAKE_CROSSCOMPILING)
  # Point the cross compiler at the header folders one by one, never at /usr/include as a whole.
  set(_cross_inc "${CMAKE_BINARY_DIR}/cross-include")
  file(MAKE_DIRECTORY "${_cross_inc}")
  foreach(_dir boost nlohmann spdlog fmt)
    if(NOT EXISTS "${_cross_inc}/${_dir}")
      file(CREATE_LINK "/usr/include/${_dir}" "${_cross_inc}/${_dir}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(orvik_deps SYSTEM INTERFACE "${_cross_inc}")
  find_library(GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPG_ERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
  add_library(orvik_gcrypt INTERFACE)
  target_link_libraries(orvik_gcrypt INTERFACE ${GCRYPT_LIB} ${GPG_ERROR_LIB} ws2_32)

  # GoogleTest from Debian's sources, built by the cross compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(orvik_gcrypt INTERFACE)
  target_link_libraries(orvik_gcrypt INTERFACE PkgConfig::GCRYPT)
  find_package(OpenSSL REQUIRED)
  find_package(GTest REQUIRED)
  if(ORVIK_BENCH)
    find_package(benchmark QUIET)
    if(NOT benchmark_FOUND)
      set(ORVIK_BENCH OFF)
    endif()
  endif()
endif()
