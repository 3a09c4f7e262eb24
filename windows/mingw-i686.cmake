# Cross build for 32-bit Windows with Debian's mingw-w64 (posix threads, so std::thread and
# std::mutex work). The tests run under Wine through ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# Libraries and headers only from the mingw sysroot and the cross-built dependencies, so that
# the Linux jsoncpp, RapidJSON or GoogleTest are never picked up; programs from the build
# machine.
# scripts/setup-windows.sh builds the dependencies into build/deps-mingw.
set(SG_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/deps-mingw)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${SG_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
