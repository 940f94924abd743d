# Cross-builds Brevlo for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix).
# The -posix thread variant, because the -win32 one has no std::thread or std::jthread. The
# programs and tests run here under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
#
# Libraries come only from the mingw-w64 sysroot and from BREVLO_WINDOWS_DEPS, the prefix that
# scripts/build-windows installs the cross-built libsoxr and GoogleTest into: never the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT DEFINED BREVLO_WINDOWS_DEPS)
  if(DEFINED ENV{BREVLO_WINDOWS_DEPS})
    set(BREVLO_WINDOWS_DEPS "$ENV{BREVLO_WINDOWS_DEPS}")
  else()
    get_filename_component(BREVLO_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again without the cache.
set(ENV{BREVLO_WINDOWS_DEPS} "${BREVLO_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/${triple} "${BREVLO_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the cross-built libraries' .pc files, never /usr/lib's.
set(ENV{PKG_CONFIG_LIBDIR} "${BREVLO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Wine's 64-bit loader; Debian's wine64 package installs it outside PATH unless `wine` is there too.
# Its prefix is the build tree's own (scripts/build-windows makes it and starts the wineserver that
# the tests share), and Wine's diagnostics stay out of the tests' output.
find_program(BREVLO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(BREVLO_WINE64)
  get_filename_component(wine_prefix "${BREVLO_WINDOWS_DEPS}/../wine-prefix" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "WINEPREFIX=${wine_prefix}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" "${BREVLO_WINE64}")
endif()
