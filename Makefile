# Entry points: `make test` and `make run` work on a fresh Debian 12 machine.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_NOHASHDIR := true

.PHONY: setup configure build test run run-only fuzz bench clean

setup:
	@bash scripts/setup

# Configured once, and again when the presets change (a preset's cache settings reach an
# existing build folder only through cmake --preset).
configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || [ CMakePresets.json -nt $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake --preset $(PRESET); fi

# Two runs started at once take turns on the build folder: the build, then the test lists that
# discovery writes for each test program newer than its list (a run reading a list while another
# writes it would see half of one).
build: configure
	@flock $(BUILD_DIR)/.build.lock cmake --build --preset $(PRESET)

test: build
	@flock $(BUILD_DIR)/.build.lock ctest --preset $(PRESET) -N > /dev/null
	@ctest --preset $(PRESET) -j $$(( $$(nproc) * 2 ))

# The run is built in its own optimised preset, and only what it starts (the vantora_run target);
# the test build stays unoptimised, for its build time and its debugger.
RUN_DIR ?= build/run

run:
	@$(MAKE) --no-print-directory build PRESET=run
	@$(MAKE) --no-print-directory run-only

# `make run` on what is already built (the run's own test starts it this way, on its build).
run-only:
	@bash scripts/run $(RUN_DIR)

# Fuzz targets (clang + libFuzzer), not part of `make test`.
fuzz: setup
	@if [ ! -f build/fuzz/build.ninja ]; then cmake --preset fuzz; fi
	@cmake --build --preset fuzz

# Benchmarks are built in the release preset and run by hand.
bench:
	@$(MAKE) build PRESET=release

clean:
	rm -rf build
