#!/usr/bin/env bash
# Checks what `make package` left in dist/: the Debian package (control
# fields, file list, manual page, lintian; as root also installed, run and
# removed on this machine) and the Windows zip (its entries, one program for
# each architecture).
#   scripts/test-package.sh [DIST_DIR] [BUILD_DIR]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "${1:-$root/dist}" && pwd) || exit 1
build=$(cd "${2:-$root/build}" && pwd) || exit 1
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "test-package: no project version in $build" >&2; exit 1; }
deb=$dist/flash-tool_${version}_$(dpkg --print-architecture).deb
zip=$dist/flash-tool-$version-windows.zip
tmp=$(mktemp -d)
passed=0
failed=0

pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
# name, expected, got
same() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1"; echo "  expected: $2"; echo "  got:      $3"; fi; }

# --- the Debian package, as a file ------------------------------------------
echo "== $(basename "$deb")"
if [ ! -f "$deb" ]; then
  fail "no $deb (make package)"
else
  field() { dpkg-deb -f "$deb" "$1"; }
  same "Package" flash-tool "$(field Package)"
  same "Version is the project version" "$version" "$(field Version)"
  same "Architecture" "$(dpkg --print-architecture)" "$(field Architecture)"
  same "Section" electronics "$(field Section)"
  same "Maintainer" "flash-tool developers <flash-tool@example.org>" "$(field Maintainer)"
  same "Description" "firmware writer for USB touch controllers" "$(field Description | head -1)"
  depends=$(field Depends)
  if echo ", $depends," | grep -Eq ', libusb-1\.0-0 \([^)]*\),' &&
     echo ", $depends," | grep -Eq ', libstdc\+\+6 \([^)]*\),'; then
    pass "Depends names libusb and the C++ runtime: $depends"
  else
    fail "Depends lacks libusb-1.0-0 or libstdc++6: $depends"
  fi
  same "maintainer scripts" "postinst postrm" \
    "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's|^\./||p' | grep -Ex 'postinst|postrm|preinst|prerm' | sort | tr '\n' ' ' | sed 's/ $//')"

  # Every file with its mode and owner; directories are not listed.
  want=$( {
    echo "-rwxr-xr-x root/root ./usr/bin/flash-tool"
    echo "-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-flash-tool.rules"
    echo "-rw-r--r-- root/root ./usr/share/doc/flash-tool/README.md"
    echo "-rw-r--r-- root/root ./usr/share/doc/flash-tool/changelog.gz"
    echo "-rw-r--r-- root/root ./usr/share/doc/flash-tool/copyright"
    for d in "$root"/docs/*.md; do echo "-rw-r--r-- root/root ./usr/share/doc/flash-tool/docs/$(basename "$d")"; done
    echo "-rw-r--r-- root/root ./usr/share/doc/flash-tool/docs/flash-tool-json.schema.json"
    echo "-rw-r--r-- root/root ./usr/share/man/man1/flash-tool.1.gz"
  } | sort)
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
  if [ "$want" = "$got" ]; then pass "file list"; else
    fail "file list"; diff <(echo "$want") <(echo "$got") | sed 's/^/  /'; fi
  bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
  if [ -z "$bad_dirs" ]; then pass "directories are 0755 root/root"; else fail "directories: $bad_dirs"; fi

  mkdir -p "$tmp/deb"
  dpkg-deb -x "$deb" "$tmp/deb"
  same "copyright names the licence" "License: MIT" \
    "$(grep -m1 '^License:' "$tmp/deb/usr/share/doc/flash-tool/copyright")"
  same "the packaged program's --version" "flash-tool $version" "$("$tmp/deb/usr/bin/flash-tool" --version)"
  if file "$tmp/deb/usr/bin/flash-tool" | grep -q ', stripped'; then pass "program is stripped"; else
    fail "program is not stripped"; fi
  # The manual page must render without a warning from groff.
  man_warnings=$(zcat "$tmp/deb/usr/share/man/man1/flash-tool.1.gz" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
  if [ -z "$man_warnings" ]; then pass "manual page renders cleanly"; else
    fail "manual page warnings:"; echo "$man_warnings" | head -10 | sed 's/^/  /'; fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" TRANSPORTS "SELECTING A CONTROLLER" FILES EXAMPLES; do
    zcat "$tmp/deb/usr/share/man/man1/flash-tool.1.gz" | grep -qx "\.SH \"\?$section\"\?" || fail "manual page lacks section $section"
  done

  if command -v lintian >/dev/null 2>&1; then
    # Errors fail; warnings are shown.
    if lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1; then
      pass "lintian reports no error"
    else
      fail "lintian"
    fi
    sed 's/^/  /' "$tmp/lintian"
  else
    fail "lintian is not installed (scripts/install-deps.sh package)"
  fi
fi

# --- the Debian package, installed and removed on this machine ---------------
echo "== dpkg -i, run, dpkg -r"
marker=/var/lib/flash-tool-package-test
installed() { dpkg-query -W -f='${Status}' flash-tool 2>/dev/null | grep -q 'ok installed'; }
# dpkg waits for no one: retry while another install holds its lock.
dpkg_retry() {
  local i out
  for i in $(seq 1 60); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    echo "$out" | grep -q 'lock' || { echo "$out" | sed 's/^/  /'; return 1; }
    sleep 5
  done
  echo "  dpkg lock still held after 5 minutes"; return 1
}
remove_test_install() {
  if [ -f "$marker" ]; then
    dpkg_retry --purge flash-tool >/dev/null || true
    rm -f "$marker"
  fi
}
if [ ! -f "$deb" ]; then
  fail "nothing to install"
elif [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing the package needs root"
else
  # A package left by an interrupted run of this script is removed; one that
  # someone installed is not touched.
  remove_test_install
  if installed; then
    echo "SKIP: flash-tool $(dpkg-query -W -f='${Version}' flash-tool) is installed on this machine; not replacing it"
  else
    trap 'remove_test_install; rm -rf "$tmp"' EXIT
    trap 'exit 130' INT TERM
    touch "$marker"
    if dpkg_retry -i "$deb" && installed; then
      pass "dpkg -i"
      same "flash-tool on PATH" /usr/bin/flash-tool "$(command -v flash-tool)"
      same "flash-tool --version" "flash-tool $version" "$(flash-tool --version 2>&1)"
      same "man -w flash-tool" /usr/share/man/man1/flash-tool.1.gz "$(man -w flash-tool 2>&1)"
      [ -f /usr/lib/udev/rules.d/70-flash-tool.rules ] && pass "udev rule installed" || fail "udev rule not installed"
    else
      fail "dpkg -i"
    fi
    if dpkg_retry -r flash-tool && ! installed && [ ! -e /usr/bin/flash-tool ] &&
       [ ! -e /usr/lib/udev/rules.d/70-flash-tool.rules ]; then
      pass "dpkg -r removes it"
    else
      fail "dpkg -r"
    fi
    remove_test_install
  fi
fi

# --- the Windows zip ---------------------------------------------------------
echo "== $(basename "$zip")"
if [ ! -f "$zip" ]; then
  fail "no $zip (make package)"
else
  top=flash-tool-$version-windows
  want=$( {
    echo "$top/LICENSE"
    echo "$top/README.md"
    echo "$top/docs/windows.md"
    echo "$top/docs/station.md"
    echo "$top/docs/flash-tool-json.schema.json"
    [ ! -f "$root/platform/win32/flash-tool.inf" ] || echo "$top/flash-tool.inf"
    echo "$top/x64/flash-tool.exe"
    echo "$top/x86/flash-tool.exe"
  } | sort)
  got=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
  if [ "$want" = "$got" ]; then pass "zip entries"; else
    fail "zip entries"; diff <(echo "$want") <(echo "$got") | sed 's/^/  /'; fi
  mkdir -p "$tmp/zip"
  unzip -q "$zip" -d "$tmp/zip"
  for pair in x64:pei-x86-64 x86:pei-i386; do
    dir=${pair%%:*}
    format=${pair#*:}
    exe=$tmp/zip/$top/$dir/flash-tool.exe
    [ -f "$exe" ] || continue
    same "$dir/flash-tool.exe is $format" "$format" \
      "$(x86_64-w64-mingw32-objdump -f "$exe" | sed -n 's/.*file format //p')"
    if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_'; then
      fail "$dir/flash-tool.exe carries debug sections"; fi
  done
  cmp -s "$root/README.md" "$tmp/zip/$top/README.md" && pass "README in the zip" || fail "README in the zip differs"
  cmp -s "$root/LICENSE" "$tmp/zip/$top/LICENSE" && pass "LICENSE in the zip" || fail "LICENSE in the zip differs"
fi

rm -rf "$tmp"
echo "Package tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
