# Cross toolchain for 64-bit Windows with Debian's mingw-w64 (posix thread model, so
# std::thread and std::jthread work). Everything links statically: the programs are single
# executables that need no DLL beside the system ones.
#
# The Windows builds of the third-party libraries live outside the checkout
# (scripts/windows-deps prints the folder). Pass it as -DGW_WINDOWS_DEPS=<folder> or in the
# environment variable of the same name; pkg-config and find_package then search it and the
# mingw-w64 system root only, never the Linux system.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GW_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GW_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GW_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${GW_MINGW_TRIPLET}-windres)

if(NOT GW_WINDOWS_DEPS AND DEFINED ENV{GW_WINDOWS_DEPS})
  set(GW_WINDOWS_DEPS "$ENV{GW_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again; hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GW_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${GW_MINGW_TRIPLET})
if(GW_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${GW_WINDOWS_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${GW_WINDOWS_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${GW_MINGW_TRIPLET}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# GCC 12's std::atomic wait loses wake-ups where it has no futex (as on Windows), and
# std::stop_token waits on such a semaphore when a stop callback is removed while the
# stop runs it: a Stop could then hang a worker for good. The POSIX semaphore of
# winpthreads has no such fault. Every translation unit must agree on this (it changes
# the layout of std::binary_semaphore), so it is set here for everything built with
# this toolchain.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

# Debug information as DWARF 4: Wine's dbghelp reads it (not GCC's default DWARF 5), so
# stack dumps taken under Wine name the functions.
set(CMAKE_C_FLAGS_DEBUG_INIT "-gdwarf-4")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-gdwarf-4")
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-gdwarf-4")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-gdwarf-4")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
