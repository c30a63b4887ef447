# Cross build for the 32-bit ARMv7 controller (Debian armhf) with Debian's own cross compiler and
# the multiarch -dev packages of our dependencies: headers in /usr/include (and
# /usr/include/arm-linux-gnueabihf), libraries and CMake packages in /usr/lib/arm-linux-gnueabihf.
# scripts/cross-armhf.sh installs all of it and passes this file:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")

# A 32-bit time_t ends in 2038 and a 32-bit off_t at 2 GiB; the controller outlives both.
# -Wno-psabi: g++ notes on every standard container that its ARM calling convention changed in
# GCC 7.1; nothing here links code built by an older compiler.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")

# The multiarch loader (/lib/ld-linux-armhf.so.3) and libraries are installed on the host, so
# qemu-arm finds them without a prefix; ctest runs every test binary through it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# Everything is found in the host's own tree, in the armhf folders only: no sysroot, and the
# amd64 libraries in /usr/lib/x86_64-linux-gnu are never searched because the architecture above
# names the multiarch folder.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config would read the amd64 .pc files by default. DORORIRUVI_PKG_CONFIG_EXTRA (a cache
# entry, so a re-run of cmake from ninja keeps it) names a folder of .pc files that the cross
# script writes for a package whose armhf -dev cannot be installed beside the native one. CMake
# reads this file more than once per run, not always with the cache in sight: the folder is kept
# in the process environment between those reads.
if(DORORIRUVI_PKG_CONFIG_EXTRA)
  set(ENV{DORORIRUVI_PKG_CONFIG_EXTRA} "${DORORIRUVI_PKG_CONFIG_EXTRA}")
endif()
set(_pc_dirs /usr/lib/arm-linux-gnueabihf/pkgconfig /usr/share/pkgconfig)
if(NOT "$ENV{DORORIRUVI_PKG_CONFIG_EXTRA}" STREQUAL "")
  list(PREPEND _pc_dirs "$ENV{DORORIRUVI_PKG_CONFIG_EXTRA}")
endif()
string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
