#!/usr/bin/env bash
# Installs the Debian packages printprep needs to build, test and benchmark.
# Idempotent: installs only what is missing, uses sudo when not root.
set -euo pipefail

packages=(
  cmake g++ make pkg-config       # build
  libdeflate-dev                  # zlib-format deflate/inflate, CRC-32
  zlib1g-dev                      # streaming inflate/deflate (PDF writer, images with alpha)
  libjpeg62-turbo-dev             # JPEG decoding (libjpeg API)
  libgtest-dev                    # tests
  libjpeg-turbo-progs             # tests: cjpeg/jpegtran make JPEG fixtures
  qpdf poppler-utils              # tests: check and render the PDF; the README's picture
  valgrind                        # tests: memcheck over the decoders
  strace                          # tests: the system calls of the POSIX-only and Linux builds
  dpkg-dev                        # make package: dpkg-shlibdeps computes Depends
  mandoc groff-base               # tests: lint the manual page with both formatters
  openssh-server                  # tests: an sshd of the test's own stands in for a second machine
  openssh-client                  # tests: ssh and ssh-keygen reach it with a key made for the test
  rsync                           # tests: parallel carries folders over and back with rsync
  parallel                        # tests: the README's recipes across machines (--sshlogin)
)
if [[ "${1:-}" == "--bench" ]]; then packages+=(libbenchmark-dev hyperfine); fi
if [[ "${1:-}" == "--fuzz" ]]; then packages+=(clang libclang-rt-14-dev); fi
# make test-arm64: the cross compiler, the emulator that runs what it builds
# (user mode: no binfmt_misc needed), and the arm64 builds of the libraries
# beside the native ones (multiarch). The arm64 C++ runtime is the one the
# emulated programs load; the cross compiler's own copy is only linked against.
arm64=no
if [[ "${1:-}" == "--arm64" ]]; then
  arm64=yes
  packages+=(g++-aarch64-linux-gnu qemu-user
             libjpeg62-turbo-dev:arm64 libdeflate-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64
             libstdc++6:arm64)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root (apt-get install ${missing[*]}), then run make again" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ $arm64 == yes ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
