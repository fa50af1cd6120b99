# Cross build for the controller board: 32-bit ARM Linux, hard-float (armhf).
#
# Uses Debian's cross compiler (crossbuild-essential-armhf) and the board's
# libraries as Debian multiarch packages (`dpkg --add-architecture armhf`, then
# the `:armhf` -dev packages; scripts/install-deps.sh does both). Those live in
# /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf beside the
# host's; arch-independent headers (nlohmann-json, cppzmq, and the shared
# headers of every multiarch -dev package) stay in /usr/include and
# /usr/share/cmake, which both architectures read.
#
#   cmake -S . -B build/armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=Release
#
# Tests run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), which ctest and
# GoogleTest's test discovery put in front of every test binary.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(ORVEXA_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ORVEXA_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEXA_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVEXA_ARMHF_TRIPLET})

# Release for the board is -O2, Debian's own level: smaller than CMake's
# default -O3, and GCC 12 at -O3 reports array overruns on paths that a
# bounds check has already ruled out.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the C compiler for Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the C++ compiler for Release builds")

# Only the armhf multiarch folders count for libraries and package configs;
# the host's own (x86_64) libraries and arch-specific headers must never be
# picked, even where a package is installed for the host only.
list(APPEND CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu
  /usr/local/lib /usr/local/include)
list(APPEND CMAKE_IGNORE_PREFIX_PATH /usr/local)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config: read the armhf .pc files (and the arch-independent ones) only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ORVEXA_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user runs the tests. The loader, libc and libstdc++ come from the
# cross runtime the binaries were linked against (/usr/arm-linux-gnueabihf,
# qemu's -L prefix plus the library path), never half from there and half
# from the multiarch libc6:armhf: a loader and a libc of two different builds
# crash at the first thread. The other armhf libraries (libzmq, ...)
# are found by that loader in /usr/lib/arm-linux-gnueabihf.
find_program(ORVEXA_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(ORVEXA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    "${ORVEXA_QEMU_ARM};-L;/usr/${ORVEXA_ARMHF_TRIPLET};-E;LD_LIBRARY_PATH=/usr/${ORVEXA_ARMHF_TRIPLET}/lib")
endif()
