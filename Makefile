# Entry points: `make demo`, `make test`, `make bench`, `make test-armhf`.
JOBS     ?= $(shell nproc)
BUILD    ?= build
ASAN     ?= build-asan
RELEASE  ?= build-release
ARMHF    ?= build-armhf
CTEST_ARGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build test test-native test-asan test-armhf bench demo clean

all: build

deps:
	sh scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test-native: build
	ctest --test-dir $(BUILD) $(CTEST_ARGS)

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DSCREENLINK_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN) $(CTEST_ARGS)

# The whole suite, natively and under the sanitizers.
test: test-native test-asan

# The whole suite cross-built for 32-bit ARM (armhf) and run under qemu-arm.
test-armhf: deps
	sh scripts/install-armhf-deps.sh
	cmake -S . -B $(ARMHF) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake
	cmake --build $(ARMHF) -j $(JOBS)
	ctest --test-dir $(ARMHF) $(CTEST_ARGS)

bench: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DSCREENLINK_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)
	sh bench/run.sh $(RELEASE)

# Installs what is missing, builds, starts the emulator on loopback, runs the
# demo host program against it and stops the emulator on every way out.
demo: build
	sh examples/run_demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(RELEASE)
