# Cross-build for Windows x86-64 with Debian's MinGW-w64 (posix threads, for std::thread).
# OpenSSL and zlib come from VELMORRA_WINDOWS_DEPS, as packaging/windows/build.sh leaves them:
#   <deps>/openssl, <deps>/zlib         static libraries with their headers
#   <deps>/boost-include/boost          a link to the host's header-only Boost
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(mingw_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_host}-windres)
set(CMAKE_AR ${mingw_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_host}-ranlib CACHE FILEPATH "")

if(NOT VELMORRA_WINDOWS_DEPS)
  set(VELMORRA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows/deps")
endif()
get_filename_component(VELMORRA_WINDOWS_DEPS "${VELMORRA_WINDOWS_DEPS}" ABSOLUTE)
set(VELMORRA_WINDOWS_DEPS "${VELMORRA_WINDOWS_DEPS}" CACHE PATH "Prefix folders of the Windows OpenSSL, zlib and Boost")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORRA_WINDOWS_DEPS)

# Libraries and headers only from the MinGW sysroot and our own prefixes: a host
# library or /usr/include would be for Linux.
set(CMAKE_FIND_ROOT_PATH
    /usr/${mingw_host}
    ${VELMORRA_WINDOWS_DEPS}/openssl
    ${VELMORRA_WINDOWS_DEPS}/zlib
    ${VELMORRA_WINDOWS_DEPS}/boost-include)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${VELMORRA_WINDOWS_DEPS}/openssl CACHE PATH "")
set(OPENSSL_USE_STATIC_LIBS TRUE CACHE BOOL "")
set(ZLIB_ROOT ${VELMORRA_WINDOWS_DEPS}/zlib CACHE PATH "")
set(ZLIB_USE_STATIC_LIBS TRUE CACHE BOOL "")
# FindBoost, not the host's BoostConfig.cmake, which would add /usr/include.
set(Boost_INCLUDE_DIR ${VELMORRA_WINDOWS_DEPS}/boost-include CACHE PATH "")
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "")
