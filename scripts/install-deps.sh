#!/usr/bin/env bash
# Installs the Debian packages printprep needs: always those that build it,
# and those of a task only when its option is given. Idempotent: installs
# only what is missing, uses sudo when not root.
#
#   install-deps.sh [--test] [--package] [--picture] [--bench] [--fuzz] [--arm64] [--machines] [--lint]
#
# --test     the test suite (make test, make test-portable, ...)
# --machines make test-machines: an sshd for the test's own use, installed
#            so that the system's ssh service neither starts nor runs at boot
# --package  make package
# --picture  make picture
# --bench    make bench
# --fuzz     the libFuzzer targets (make fuzz, make fuzz-replay)
# --arm64    make test-arm64 (give --test with it: it runs the suite)
# --lint     make lint and make format
set -euo pipefail

packages=(
  cmake g++ make pkg-config       # build
  libdeflate-dev                  # zlib-format deflate/inflate, CRC-32
  zlib1g-dev                      # streaming inflate/deflate (PDF writer, images with alpha)
  libjpeg62-turbo-dev             # JPEG decoding (libjpeg API)
)
test_packages=(
  libgtest-dev                    # the tests themselves
  libjpeg-turbo-progs             # cjpeg/jpegtran make JPEG fixtures
  qpdf poppler-utils              # check and render the PDF
  valgrind                        # memcheck over the decoders
  strace                          # the system calls of the POSIX-only and Linux builds
  dpkg-dev                        # the package test builds the Debian package
  mandoc groff-base               # lint the manual page with both formatters
)
machines_packages=(
  openssh-server                  # an sshd of the test's own stands in for a second machine
  openssh-client                  # ssh and ssh-keygen reach it with a key made for the test
  rsync                           # parallel carries folders over and back with rsync
  parallel                        # the recipes across machines (--sshlogin)
)

arm64=no
for option in "$@"; do
  case $option in
    --test) packages+=("${test_packages[@]}") ;;
    --package) packages+=(dpkg-dev) ;;          # dpkg-shlibdeps computes Depends
    --picture) packages+=(libjpeg-turbo-progs poppler-utils) ;;  # djpeg and pdftoppm
    --bench) packages+=(libbenchmark-dev hyperfine) ;;
    # The release's default clang and the sanitizer runtime (libFuzzer
    # among it) of that same version: both unversioned packages follow the
    # release's default LLVM, so they always match.
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    --machines) packages+=("${machines_packages[@]}") ;;
    # clang-tidy reads the tests too, so it needs GoogleTest's headers.
    --lint) packages+=(clang-format clang-tidy libgtest-dev) ;;
    # The cross compiler, the emulator that runs what it builds (user mode:
    # no binfmt_misc needed), and the arm64 builds of the libraries beside
    # the native ones (multiarch). The arm64 C++ runtime is the one the
    # emulated programs load; the cross compiler's own copy is only linked
    # against.
    --arm64)
      arm64=yes
      packages+=(g++-aarch64-linux-gnu qemu-user
                 libjpeg62-turbo-dev:arm64 libdeflate-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64
                 libstdc++6:arm64)
      ;;
    *)
      echo "install-deps.sh: unknown option $option" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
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
# Debian's openssh-server starts the system's sshd when installed and at
# every boot, unless /etc/ssh/sshd_not_to_be_run exists (its unit and init
# script check for it). The tests run an sshd of their own on the loopback
# address; a machine that had no ssh server gets none running from them.
if [[ " ${missing[*]} " == *" openssh-server "* && ! -e /etc/ssh/sshd_not_to_be_run ]]; then
  echo "openssh-server is installed for the tests with its service kept from starting" \
       "(/etc/ssh/sshd_not_to_be_run; remove that file to let the system's sshd run)"
  "${sudo[@]}" mkdir -p /etc/ssh
  echo "# made by printprep's scripts/install-deps.sh: the system's sshd does not start while this file exists" \
    | "${sudo[@]}" tee /etc/ssh/sshd_not_to_be_run >/dev/null
fi
# Another package manager at work (an unattended upgrade, a second make) is
# waited for rather than collided with.
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
