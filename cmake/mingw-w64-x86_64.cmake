# Cross-building vtro-connector.exe for 64-bit Windows on Debian with mingw-w64 (posix thread
# model, so that std::thread, std::mutex and std::filesystem work). The third-party libraries
# come from the prefix that scripts/install-deps-windows builds; pass it as
#   -DVTRO_WINDOWS_DEPS=<prefix>   or in the environment variable VTRO_WINDOWS_DEPS.
# Everything is linked statically: a Windows machine (and wine) then needs no runtime DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VTRO_WINDOWS_DEPS AND DEFINED ENV{VTRO_WINDOWS_DEPS})
  set(VTRO_WINDOWS_DEPS "$ENV{VTRO_WINDOWS_DEPS}")
endif()
# try_compile projects see the toolchain file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VTRO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(VTRO_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VTRO_WINDOWS_DEPS}")
  # pkg-config of the prefix, asked for the static link lines (Libs.private included).
  set(PKG_CONFIG_EXECUTABLE "${VTRO_WINDOWS_DEPS}/bin/x86_64-w64-mingw32-pkg-config" CACHE FILEPATH "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtime and winpthread. GCC 12 in C++23 mode emits
# std::type_info::operator== inline as well as in libstdc++.a; the static link then sees it
# twice, although both definitions are the same.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Tests and tools run under wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# FindOpenSSL then adds the Windows libraries a static libcrypto needs (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS TRUE)
