# Wraps the CMake presets. `make demo` and `make test` are the quick start.
JOBS ?= 2

.PHONY: all deps build demo test asan asan-test clean bench-dfu-hosts traces

all: build

deps:
	@scripts/install-deps.sh build linux

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

demo: build
	./build/flash-tool-sim --sim-realtime -n

# Every test: the suite on Linux (virtual bus and umockdev), the Windows
# builds under Wine, flash-tool.exe under the Windows bed, then the packages.
test: build
	ctest --preset default
	$(MAKE) test-windows
	$(MAKE) test-winbed
	$(MAKE) test-package

# Real-time figures: flash-tool and dfu-util doing the whole DFU job on the
# same emulated controller under umockdev (medians of 5; see the README).
bench-dfu-hosts: build
	umockdev-wrapper build/ft_umockdev_bench

# Records the replay cases in tests/traces/ afresh from the real program
# under umockdev, after a change of behaviour that is meant (TRACES=names
# for some of them only).
traces: build
	scripts/record-traces.sh build $(TRACES)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

asan-test: asan
	ctest --preset asan

clean:
	rm -rf build build-asan build-windows build-windows-i686 build-windows-sim-tests build-winbed build-winbed32 build-fuzz dist

# --- Windows: cross-built with mingw-w64, tested under Wine -----------------
.PHONY: windows-deps windows windows-sim-tests test-windows test-winbed

windows-deps:
	@scripts/install-deps.sh build windows wine32

# flash-tool.exe (static) for 64-bit and for 32-bit Windows (and lock_check.exe,
# its lock test), and
# dist/flash-tool-<version>-windows.zip with both.
windows: windows-deps
	@cmake --preset windows-i686 >/dev/null
	@cmake --build --preset windows-i686 -j $(JOBS) --target flash-tool lock_check
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target flash-tool lock_check
	@cpack --preset windows-zip | grep -F 'generated.'
	@rm -rf dist/_CPack_Packages

# The test suite for Windows on the sim backend.
windows-sim-tests: windows-deps
	@cmake --preset windows-sim-tests >/dev/null
	@cmake --build --preset windows-sim-tests -j $(JOBS)

# The builds, run under Wine through CTest: the suite, and each flash-tool.exe
# against its transcripts and the DLLs Windows ships, and its trace served
# back by the native flash-tool-sim (the 32-bit one where 32-bit Wine is
# installed; otherwise its tests are skipped, and say so).
test-windows: build windows windows-sim-tests
	ctest --preset windows-sim-tests
	ctest --preset windows
	ctest --preset windows-i686

# --- Packages: CPack, from the description in cmake/package.cmake ----------
.PHONY: package-deps package test-package

package-deps:
	@scripts/install-deps.sh build linux package

# dist/flash-tool_<version>_amd64.deb and dist/flash-tool-<version>-windows.zip
package: build package-deps windows
	@cpack --preset deb | grep -F 'generated.'
	@rm -rf dist/_CPack_Packages

# Their contents; as root also an install and removal of the .deb here.
test-package: package
	@scripts/test-package.sh dist build

# flash-tool.exe under the Windows bed (tests/winbed/) against flash-tool-sim:
# the 64-bit exe, and beside it (a Wine prefix and a bed build of its own)
# the 32-bit one where 32-bit Wine is installed; its results follow.
WINBED32 = WINBED_TOOLCHAIN=$(CURDIR)/cmake/toolchain-mingw32.cmake WINBED_BUILD=$(CURDIR)/build-winbed32 \
	WINBED_WINE=/usr/lib/wine/wine WINBED_EXE=$(CURDIR)/build-windows-i686/flash-tool.exe
test-winbed: build windows
	@w32=; if [ -x /usr/lib/wine/wine ]; then \
	  ($(WINBED32) tests/winbed/run-cases.sh build/flash-tool-sim >build/winbed32.log 2>&1) & w32=$$!; \
	else echo "SKIP: the 32-bit exe on the Windows bed: no 32-bit Wine (scripts/install-deps.sh wine32)"; fi; \
	echo "64-bit flash-tool.exe:"; tests/winbed/run-cases.sh build/flash-tool-sim; s64=$$?; s32=0; \
	if [ -n "$$w32" ]; then wait $$w32; s32=$$?; echo "32-bit flash-tool.exe:"; cat build/winbed32.log; fi; \
	[ $$s64 -eq 0 ] && [ $$s32 -eq 0 ]

# --- Fuzzing: libFuzzer harnesses in fuzz/, clang-14 with ASan and UBSan ---
# Each harness runs FUZZ_SECONDS from its seed corpus (fuzz/corpus/NAME),
# FUZZ_JOBS (default 2, one a core) at a time;
# what it learns goes to build-fuzz/corpus/NAME, a crashing input to
# build-fuzz/crash-* (replay: build-fuzz/fuzz_NAME FILE).
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES = front_end tqp_frames client_info report dfu trace
.PHONY: fuzz-build fuzz

fuzz-build:
	@scripts/install-deps.sh build fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	@scripts/fuzz-run.sh $(FUZZ_SECONDS) $(FUZZ_HARNESSES)
