#!/usr/bin/env bash
# Installs the Debian packages a build needs, when they are missing.
# Idempotent. As a non-root user it prints the command to run instead.
#   scripts/install-deps.sh [GROUP...]
#   groups: build (default), windows, wine32, package, fuzz, linux, valgrind
# wine32 (32-bit Wine, to run the 32-bit flash-tool.exe) is optional: it
# adds Debian's i386 architecture, and where it cannot be installed the
# 32-bit program is built and packed but not run.
set -eu

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)

packages=()
want_wine32=0
for g in "${groups[@]}"; do
  case "$g" in
    build)   packages+=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 nlohmann-json3-dev python3-jsonschema) ;;
    valgrind) packages+=(valgrind) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 zip unzip nlohmann-json3-dev) ;;
    wine32)  want_wine32=1 ;;
    package) packages+=(dpkg-dev lintian man-db file zip unzip) ;;
    fuzz)    packages+=(clang-14 libclang-rt-14-dev nlohmann-json3-dev) ;;
    linux)   packages+=(libusb-1.0-0-dev umockdev libumockdev-dev pkg-config dfu-util) ;;
    *) echo "install-deps: unknown group '$g'" >&2; exit 2 ;;
  esac
done

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done
wine32_missing=0
[ $want_wine32 -eq 0 ] || is_installed wine32:i386 || wine32_missing=1
[ ${#missing[@]} -eq 0 ] && [ $wine32_missing -eq 0 ] && exit 0

apt_install="apt-get install -y --no-install-recommends"
if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run: sudo apt-get update && sudo $apt_install ${missing[*]}" >&2
  fi
  if [ $wine32_missing -eq 1 ]; then
    echo "install-deps: no 32-bit Wine, so the 32-bit flash-tool.exe is not run; to add it:" >&2
    echo "install-deps:   sudo dpkg --add-architecture i386 && sudo apt-get update && sudo $apt_install wine32:i386" >&2
  fi
  [ ${#missing[@]} -eq 0 ]
  exit
fi

export DEBIAN_FRONTEND=noninteractive
# Other installs may hold dpkg's lock for a while.
apt_install="$apt_install -o DPkg::Lock::Timeout=300"
if [ $wine32_missing -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
[ ${#missing[@]} -eq 0 ] || $apt_install "${missing[@]}"
if [ $wine32_missing -eq 1 ] && ! $apt_install wine32:i386; then
  echo "install-deps: 32-bit Wine could not be installed; the 32-bit flash-tool.exe will be built and packed but not run" >&2
fi
