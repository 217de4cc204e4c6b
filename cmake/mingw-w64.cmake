# Cross-builds the Windows programs with Debian's mingw-w64 (posix threads,
# for std::thread and std::mutex) and runs them under Wine, also from CTest.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DOPENSSL_ROOT_DIR=<OpenSSL built for mingw-w64 by scripts/setup --windows>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVALENT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVALENT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVALENT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVALENT_MINGW}-windres)

# Libraries and headers only from the mingw-w64 tree and the prefixes named
# here, never the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVALENT_MINGW})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime and winpthread linked in: a program needs system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(ORVALENT_WINE NAMES wine wine64)
if(ORVALENT_WINE)
  # Without Wine's debug channels, and with the backtraces of a run that stalls.
  set(CMAKE_CROSSCOMPILING_EMULATOR env ORVALENT_WINE=${ORVALENT_WINE}
      ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_run.sh)
endif()
