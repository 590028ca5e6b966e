#!/usr/bin/env bash
# Shows that the Windows bed sees slips in the win32 backend: plants each
# slip below in a copy of the sources, builds that flash-tool.exe, runs the
# bed's cases with it and reports which cases caught the slip.
#   scripts/windows-bed-slips.sh          (needs build/flash-tool-sim: make build)
# Exit status 0 when every slip was caught. Works in build-winbed/slips.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build-winbed/slips
sim=$root/build/flash-tool-sim
[ -x "$sim" ] || { echo "windows-bed-slips: no $sim (make build)" >&2; exit 2; }
backend=platform/win32/platform_win32.cpp

# name | text in the backend | the slip that replaces it
slips=$(cat <<'EOF'
no-overlapped-flag | CreateFileA(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr) | CreateFileA(path, access, share, nullptr, OPEN_EXISTING, flags & ~FILE_FLAG_OVERLAPPED, nullptr)
detail-size-32-bit | detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A); | detail->cbSize = 5;  /* the 32-bit size */
error-put-back     | if (ok)\n            SetLastError(saved_); | SetLastError(saved_);
case-kept          | bool backend_instance_ids_fold_case() { return true; } | bool backend_instance_ids_fold_case() { return false; }
EOF
)

# A copy of the tracked sources, built once; each slip then rebuilds one file.
mkdir -p "$work/src"
(cd "$root" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/src"
cp "$work/src/$backend" "$work/original.cpp"
(cd "$work/src" && cmake --preset windows >/dev/null) || exit 1

# Every bed case that runs flash-tool.exe, but the minute-long one.
cases=$(sed -n '/^cases=/,/^EOF/p' "$root/tests/winbed/run-cases.sh" | grep -E '^[a-z-]+ +\|' |
        cut -d'|' -f1 | grep -vx 'never-back *' | xargs)

failures=0
while IFS='|' read -r name text slip; do
  name=$(echo "$name" | xargs)
  [ -n "$name" ] || continue
  text=$(echo "$text" | sed -E 's/^ +//; s/ +$//')
  slip=$(echo "$slip" | sed -E 's/^ +//; s/ +$//')
  cp "$work/original.cpp" "$work/src/$backend"
  if ! TEXT=$text SLIP=$slip perl -0pi -e '
        my ($t, $s) = ($ENV{TEXT}, $ENV{SLIP}); $t =~ s/\\n/\n/g;
        s/\Q$t\E/$s/ or exit 1' "$work/src/$backend"; then
    echo "SLIP $name: its text is no longer in $backend"; failures=$((failures + 1)); continue
  fi
  if ! cmake --build "$work/src/build-windows" --target flash-tool >"$work/$name.build.log" 2>&1; then
    echo "SLIP $name: does not build (see $work/$name.build.log)"; failures=$((failures + 1)); continue
  fi
  # shellcheck disable=SC2086
  WINBED_EXE=$work/src/build-windows/flash-tool.exe \
    "$root/tests/winbed/run-cases.sh" "$sim" $cases >"$work/$name.log" 2>&1
  caught=$(sed -n 's/^FAIL: \([a-z-]*\).*/\1/p' "$work/$name.log" | xargs)
  if [ -n "$caught" ]; then
    echo "SLIP $name: caught by $caught"
  else
    echo "SLIP $name: NOT CAUGHT"; failures=$((failures + 1))
  fi
done <<<"$slips"
cp "$work/original.cpp" "$work/src/$backend"
[ $failures -eq 0 ] && echo "every slip caught"
[ $failures -eq 0 ]
