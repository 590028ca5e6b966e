#!/usr/bin/env bash
# Runs the Windows builds under Wine: the test suite on the sim backend, and
# the real flash-tool.exe of each build given (64-bit and 32-bit), whose
# console output must match the transcripts in tests/windows/ byte for byte
# (CR LF line ends, nothing on stderr). A 32-bit program needs 32-bit Wine
# (Debian's wine32:i386); without it that build is skipped, and said so.
#   scripts/test-windows.sh [SIM_TESTS_BUILD_DIR] [EXE_BUILD_DIR...]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
tests_dir=$(cd "${1:-$root/build-windows-sim-tests}" && pwd) || exit 1
shift $(($# > 0 ? 1 : 0))
[ $# -gt 0 ] || set -- "$root/build-windows"
run="$root/scripts/wine-run.sh"
failures=0

echo "== test suite (sim backend) under Wine"
if (cd "$tests_dir" && "$run" --prefix "$tests_dir/wine-prefix" tests/ft_tests.exe </dev/null); then
  echo "PASS: ft_tests.exe"
else
  echo "FAIL: ft_tests.exe"; failures=$((failures + 1))
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# name, expected status, transcript, arguments
check() {
  local name=$1 want=$2 transcript=$3; shift 3
  (cd "$exe_dir" && "$run" --prefix "$exe_dir/wine-prefix" flash-tool.exe "$@" \
      </dev/null >"$tmp/$name.out" 2>"$tmp/$name.err")
  local status=$?
  # The build date and the invocation name vary; everything else is fixed.
  sed -E -e 's/\[Build Info: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\]/[Build Info: DATE]/' \
         -e 's/^(Bad arguments\. Usage is )[A-Za-z]:\\[^ ]*flash-tool\.exe( \[-r\]\r)$/\1PROGRAM\2/' \
         "$tmp/$name.out" >"$tmp/$name.got"
  sed -e 's/$/\r/' "$transcript" >"$tmp/$name.want"
  local ok=1
  [ "$status" -eq "$want" ] || { echo "  exit status $status, expected $want"; ok=0; }
  cmp -s "$tmp/$name.got" "$tmp/$name.want" || {
    echo "  standard output differs from $transcript:"
    diff <(cat -A "$tmp/$name.want") <(cat -A "$tmp/$name.got") | head -20; ok=0; }
  [ ! -s "$tmp/$name.err" ] || { echo "  unexpected standard error:"; head -5 "$tmp/$name.err"; ok=0; }
  if [ $ok -eq 1 ]; then echo "PASS: $label $*"; else echo "FAIL: $label $*"; failures=$((failures + 1)); fi
}

# Debian's 32-bit Wine; wine64 hands 32-bit programs to it.
have_wine32() { [ -x /usr/lib/wine/wine ] || command -v wine32 >/dev/null 2>&1; }

for dir in "$@"; do
  exe_dir=$(cd "$dir" && pwd) || { failures=$((failures + 1)); continue; }
  format=$(x86_64-w64-mingw32-objdump -f "$exe_dir/flash-tool.exe" | sed -n 's/.*file format //p')
  case $format in
    pei-x86-64) label="flash-tool.exe (64-bit)" ;;
    pei-i386)   label="flash-tool.exe (32-bit)" ;;
    *) echo "FAIL: $exe_dir/flash-tool.exe is not a Windows program ($format)"; failures=$((failures + 1)); continue ;;
  esac
  echo "== $label under Wine"
  if [ "$format" = pei-i386 ] && ! have_wine32; then
    echo "SKIP: $label: no 32-bit Wine here (scripts/install-deps.sh wine32)"
  else
    check usage 0 "$root/tests/windows/usage.txt" -h -n
    check no_device 1 "$root/tests/windows/no_device.txt" -n
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$exe_dir/CMakeCache.txt")
    echo "flash-tool $version" >"$tmp/version.txt"
    check version 0 "$tmp/version.txt" --version
  fi

  echo "== $label imports"
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe_dir/flash-tool.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  echo "  $dlls"
  for d in $dlls; do
    case $d in
      kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*|setupapi.dll|hid.dll|winusb.dll|advapi32.dll|user32.dll) ;;
      *) echo "FAIL: $label needs $d, which Windows does not ship"; failures=$((failures + 1)) ;;
    esac
  done
done

[ $failures -eq 0 ] && echo "Windows tests: all passed" || echo "Windows tests: $failures failed"
[ $failures -eq 0 ]
