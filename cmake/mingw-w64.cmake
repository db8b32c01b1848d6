# Cross build for Windows x86-64 with the POSIX-threads flavour of mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
# LLVM's windres preprocesses the resource scripts with clang, started without a shell: binutils'
# windres hands its preprocessor a shell command line, which breaks at a checkout path holding &, '
# or $. The preprocessor is named by its full path (llvm-windres starts it by that path alone), with
# the arguments windres would give it, so that the same one runs on every machine.
set(CMAKE_RC_COMPILER llvm-windres-16)
set(CMAKE_RC_FLAGS_INIT
    "--target=pe-x86-64 \"--preprocessor=/usr/bin/clang-16 --target=x86_64-w64-mingw32 -E -xc -DRC_INVOKED\"")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
