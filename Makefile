# The two entry points of the README. Everything else is CMake.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps deps-run configure configure-run build build-run test run bench clean

all: build

# Everything: building, running and every test's tools.
deps:
	@scripts/install-deps

# Only what building and running the daemon needs.
deps-run:
	@scripts/install-deps --run

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure-run: deps-run
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The daemon, the programs it starts and the console in it; no tests.
build-run: configure-run
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target programs

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: build-run
	@scripts/run

# Benchmarks print figures; they pass or fail nothing and are not part of test.
bench: build
	@bench/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
