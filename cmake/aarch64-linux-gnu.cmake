# Cross-building for arm64 (aarch64) Linux on a Debian host with the
# g++-aarch64-linux-gnu cross compiler and the arm64 development packages of
# the libraries installed beside the native ones (multiarch): make test-arm64,
# scripts/install-deps.sh --arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and packages: first below the cross compiler's own root
# (/usr/aarch64-linux-gnu), then in the host's paths, where the multiarch
# arm64 libraries sit in /usr/lib/aarch64-linux-gnu, searched through
# CMAKE_LIBRARY_ARCHITECTURE (detected from the compiler), never in the
# x86-64 ones. Programs found are always the host's (sh, the test tools).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the arm64 .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# What the build makes runs under user-mode emulation: test discovery at
# build time, ctest, and the tests that run the built tool (tests/CMakeLists
# hands this to them). The arm64 dynamic loader and libraries are the
# multiarch ones in /lib and /usr/lib/aarch64-linux-gnu, so no -L prefix:
# the cross compiler's copy of the C library (/usr/aarch64-linux-gnu) may be
# of another Debian revision than libc6:arm64, which the other libraries
# were built against.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)

# The Debian package of this tree holds an arm64 binary; cpack would
# otherwise label it with the host's architecture (dpkg --print-architecture).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
