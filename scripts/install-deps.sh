#!/usr/bin/env bash
# Installs the Debian packages printprep needs: always those that build it,
# and those of a task only when its option is given. Idempotent: installs
# only what is missing, uses sudo when not root.
#
#   install-deps.sh [--test] [--package] [--picture] [--bench] [--fuzz] [--arm64] [--s390x] [--machines] [--lint]
#
# --test     the test suite (make test, make test-portable, ...)
# --machines make test-machines: an sshd for the test's own use, installed
#            so that the system's ssh service neither starts nor runs at boot
# --package  make package
# --picture  make picture
# --bench    make bench
# --fuzz     the libFuzzer targets (make fuzz, make fuzz-replay)
# --arm64    make test-arm64 (give --test with it: it runs the suite)
# --s390x    make test-s390x (give --test with it): the cross compiler and
#            qemu, and the s390x libraries extracted into a folder of the
#            build's own, build/s390x-sysroot (or PRINTPREP_S390X_SYSROOT),
#            again only when the archive's versions change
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

# The s390x libraries the build links and its programs load, and the C and
# C++ runtimes they run on, extracted into a sysroot of the build's own
# rather than installed: an s390x C library beside the native one would
# have to be of the same Debian revision, which the archive's s390x build
# often is not. GoogleTest's package holds static libraries only.
s390x_sysroot_packages=(
  libjpeg62-turbo-dev libjpeg62-turbo
  libdeflate-dev libdeflate0
  zlib1g-dev zlib1g
  libgtest-dev
  libc6 libgcc-s1 libstdc++6
)

foreign=()
s390x=no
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
      foreign+=(arm64)
      packages+=(g++-aarch64-linux-gnu qemu-user
                 libjpeg62-turbo-dev:arm64 libdeflate-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64
                 libstdc++6:arm64)
      ;;
    --s390x)
      s390x=yes
      foreign+=(s390x)
      packages+=(g++-s390x-linux-gnu qemu-user)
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
# A foreign architecture whose packages are wanted and that dpkg does not
# know yet; adding it needs the package lists fetched again.
new_foreign=()
for arch in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || new_foreign+=("$arch")
done
[[ ${#missing[@]} -eq 0 && ${#new_foreign[@]} -eq 0 && $s390x == no ]] && exit 0

sudo=()
as_root() {
  if [[ $(id -u) -ne 0 && ${#sudo[@]} -eq 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "install-deps.sh: needs root for: $*" >&2
      [[ ${#missing[@]} -eq 0 ]] || echo "missing Debian packages: ${missing[*]} (apt-get install ${missing[*]} as root, then run make again)" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" "$@"
}
export DEBIAN_FRONTEND=noninteractive
# Another package manager at work (an unattended upgrade, a second make) is
# waited for rather than collided with.
apt=(apt-get -o DPkg::Lock::Timeout=600)
for arch in "${new_foreign[@]}"; do
  echo "adding the foreign architecture $arch (dpkg --add-architecture)"
  as_root dpkg --add-architecture "$arch"
done
if [[ ${#missing[@]} -gt 0 || ${#new_foreign[@]} -gt 0 ]]; then
  as_root "${apt[@]}" update -qq
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  # Debian's openssh-server starts the system's sshd when installed and at
  # every boot, unless /etc/ssh/sshd_not_to_be_run exists (its unit and init
  # script check for it). The tests run an sshd of their own on the loopback
  # address; a machine that had no ssh server gets none running from them.
  if [[ " ${missing[*]} " == *" openssh-server "* && ! -e /etc/ssh/sshd_not_to_be_run ]]; then
    echo "openssh-server is installed for the tests with its service kept from starting" \
         "(/etc/ssh/sshd_not_to_be_run; remove that file to let the system's sshd run)"
    as_root mkdir -p /etc/ssh
    echo "# made by printprep's scripts/install-deps.sh: the system's sshd does not start while this file exists" \
      | as_root tee /etc/ssh/sshd_not_to_be_run >/dev/null
  fi
  as_root "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

[[ $s390x == yes ]] || exit 0

# The s390x sysroot: the packages' files as dpkg-deb extracts them, with a
# list of the packages and versions it holds (.packages). Extracted again
# only when the archive's candidates differ from that list.
root=$(cd "$(dirname "$0")/.." && pwd)
sysroot=${PRINTPREP_S390X_SYSROOT:-$root/build/s390x-sysroot}
# One apt-cache call for all (each call reads the whole package lists):
# a "package=version" line for each that has a candidate.
candidates() {
  apt-cache show --no-all-versions "${s390x_sysroot_packages[@]/%/:s390x}" 2>/dev/null \
    | awk '/^Package: /{p=$2} /^Version: /{print p "=" $2}' | sort -u
}
have_all() { [[ $(wc -l <<<"$1") -eq ${#s390x_sysroot_packages[@]} ]]; }
wanted=$(candidates)
if ! have_all "$wanted"; then
  # The lists predate the architecture (added by hand, or before an
  # apt-get update that failed).
  as_root "${apt[@]}" update -qq
  wanted=$(candidates)
  have_all "$wanted" || { echo "install-deps.sh: the archive offers no s390x build of ${s390x_sysroot_packages[*]}" >&2; exit 1; }
fi
if [[ -f $sysroot/.packages && $(cat "$sysroot/.packages") == "$wanted" ]]; then
  exit 0
fi
echo "extracting the s390x libraries into $sysroot: $(echo $wanted)"
mkdir -p "$(dirname "$sysroot")"
debs=$(mktemp -d "$(dirname "$sysroot")/.s390x-debs.XXXXXX")
trap 'rm -rf "$debs"' EXIT
# apt-get download needs no root; as root, its sandbox user (_apt) could not
# write to the folder made here.
sandbox=()
[[ $(id -u) -ne 0 ]] || sandbox=(-o APT::Sandbox::User=root)
(cd "$debs" && apt-get "${sandbox[@]}" download -qq $(sed 's/^\([^=]*\)=/\1:s390x=/' <<<"$wanted"))
rm -rf "$sysroot"
mkdir -p "$sysroot/DEBIAN"
# Each package's shlibs and symbols files, joined into one of each: that a
# library in the sysroot needs a package, and which version, is read from
# them by dpkg-shlibdeps when cpack makes an s390x package (the sysroot's
# library folders are given as private ones, cmake/s390x-linux-gnu.cmake).
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$sysroot"
  control=$(mktemp -d "$debs/control.XXXXXX")
  dpkg-deb -e "$deb" "$control"
  for f in shlibs symbols; do
    [[ ! -f $control/$f ]] || cat "$control/$f" >>"$sysroot/DEBIAN/$f"
  done
done
# The packages' links name their targets as installed (libz.so ->
# /lib/s390x-linux-gnu/libz.so.1...): pointed into the sysroot instead,
# relative to where each link sits, so the folder can be moved. qemu's -L
# looks for the loader and every library below the sysroot, and a link out
# of it would send it to the host's files.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  [[ $target == /* ]] || continue
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
done < <(find "$sysroot" -type l -print0)
echo "$wanted" >"$sysroot/.packages"
