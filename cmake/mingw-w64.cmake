# Cross-builds 64-bit Windows programs on Debian with MinGW-w64 (posix threads, for std::thread).
# The same file builds the bundled libraries and the tool, so every object agrees on the runtime.
#   PELKO_WIN_PREFIX  folder of the static libraries built for Windows (searched first)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELKO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELKO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELKO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELKO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${PELKO_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PELKO_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT PELKO_WIN_PREFIX AND DEFINED ENV{PELKO_WIN_PREFIX})
  set(PELKO_WIN_PREFIX $ENV{PELKO_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH ${PELKO_WIN_PREFIX} /usr/${PELKO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the Windows libraries' .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${PELKO_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# No DLL beside the executable: the C and C++ runtimes and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 7 and later APIs (GetTickCount64, condition variables, SRW locks).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Test executables run under Wine when CTest or gtest discovery starts them.
find_program(PELKO_WINE wine)
if(PELKO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELKO_WINE})
endif()
