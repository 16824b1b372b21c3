# Cross-compiling for 64-bit Windows with the posix-threads flavour of mingw-w64, so that
# std::thread, std::mutex and friends work. Tests run under wine through the emulator below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DORNIX_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${DORNIX_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DORNIX_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${DORNIX_MINGW_HOST}-windres)
set(CMAKE_AR ${DORNIX_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${DORNIX_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# The cross-built libraries live in a prefix outside the tree (see tools/build-windows.sh).
set(DORNIX_MINGW_PREFIX "$ENV{DORNIX_MINGW_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${DORNIX_MINGW_HOST} ${DORNIX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(DORNIX_WINE wine)
if(DORNIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DORNIX_WINE})
endif()
