# Cross-building for s390x (IBM Z, big-endian) Linux on a Debian host with
# the g++-s390x-linux-gnu cross compiler and the s390x libraries extracted
# into a sysroot of the build's own: make test-s390x,
# scripts/install-deps.sh --s390x. The one big-endian machine the suite runs
# on: the byte order of every field read or written is tried there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

# The folder install-deps.sh --s390x fills (it reads the same variable from
# the environment). Its path goes into the emulator's words, which the tests
# split at blanks, so it has none.
set(PRINTPREP_S390X_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/s390x-sysroot"
    CACHE PATH "the s390x libraries, extracted by scripts/install-deps.sh --s390x")
get_filename_component(_s390x_sysroot "${PRINTPREP_S390X_SYSROOT}" ABSOLUTE)
# CMake's checks (try_compile) read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PRINTPREP_S390X_SYSROOT)
if(_s390x_sysroot MATCHES " ")
  message(FATAL_ERROR "the s390x sysroot's path has a blank: ${_s390x_sysroot}")
endif()
if(NOT EXISTS "${_s390x_sysroot}/.packages")
  message(FATAL_ERROR "no s390x libraries in ${_s390x_sysroot}: run scripts/install-deps.sh --test --s390x")
endif()

# Libraries, headers and packages: in the sysroot (the libraries) and the
# cross compiler's own root (the C and C++ runtimes and headers, which the
# build links against), never in the host's.
# Programs found are always the host's (sh, the test tools).
set(CMAKE_FIND_ROOT_PATH "${_s390x_sysroot}" /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler searches only its own root for headers; the libraries' are
# in the sysroot, libjpeg's jconfig.h in the multiarch folder.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      "${_s390x_sysroot}/usr/include/s390x-linux-gnu" "${_s390x_sysroot}/usr/include")
endforeach()

# pkg-config reads the sysroot's .pc files only, and puts the sysroot in
# front of the paths they name (prefix=/usr as installed).
set(ENV{PKG_CONFIG_LIBDIR} "${_s390x_sysroot}/usr/lib/s390x-linux-gnu/pkgconfig:${_s390x_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_s390x_sysroot}")

# What the build makes runs under user-mode emulation: test discovery at
# build time, ctest, and the tests that run the built tool (tests/CMakeLists
# hands this to them). qemu's -L puts the sysroot in front of every absolute
# path the program opens, so the loader and every library it loads are the
# sysroot's, the C library among them: the cross compiler's copy
# (/usr/s390x-linux-gnu), which the build links against, may be of another
# Debian revision than libc6:s390x, which the other libraries were built
# against.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-s390x -L "${_s390x_sysroot}")

# dpkg-shlibdeps finds the libraries of the binary in the sysroot's folders,
# which belong to no installed package; the versions it asks for come from
# the shlibs and symbols files install-deps.sh put in the sysroot's DEBIAN
# folder, as for libraries of a package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${_s390x_sysroot}/lib/s390x-linux-gnu" "${_s390x_sysroot}/usr/lib/s390x-linux-gnu")

# The Debian package of this tree holds an s390x binary; cpack would
# otherwise label it with the host's architecture (dpkg --print-architecture).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
