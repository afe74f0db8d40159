# Entry points: `make demo`, `make test`, `make bench`, `make test-armhf`,
# `make fuzz`, `make test-tsan`, `make package`, `make mutate`.
JOBS     ?= $(shell nproc)
BUILD    ?= build
ASAN     ?= build-asan
RELEASE  ?= build-release
ARMHF    ?= build-armhf
FUZZ     ?= build-fuzz
TSAN     ?= build-tsan
# Native tests run two per processor: most of a test's time is waiting (on
# sockets, peers, deadlines), and on two quiet cores the native suite then
# takes 107 s instead of 185 s, using half the processor time instead of a
# third. The ThreadSanitizer tests too: on two cores they used 132 s of
# processor time in 308 s of test time, so one per processor they take at
# least 154 s; two per processor took 125 s, with the machine's other cores
# busy. Under ASan/UBSan and qemu (armhf) a test computes more of its
# time, and a build runs beside them that takes what they leave, so those
# run one per processor (HEAVY_TEST_JOBS).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
HEAVY_TEST_JOBS ?= $(JOBS)
CTEST_ARGS ?= --output-on-failure

# The compilers and linkers of every build allocate their working memory
# with glibc's malloc; told to ask for transparent huge pages for it (where
# the kernel gives them on request, as Debian's does), a compile takes a
# tenth to a third less processor time in fewer page-table walks and page
# faults (the session test: 6.6 s against 8.7 s with clang; a library file:
# a tenth less with the cross gcc). It changes nothing in what is built, and
# only the build commands get it: the tests run with the malloc they ship
# with. Where glibc is older than 2.35 or huge pages are off, it does
# nothing.
BUILD_ENV = GLIBC_TUNABLES=$${GLIBC_TUNABLES:+$$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1

# Build folders are made with Ninja: beyond what the compiler and the linker
# spend, Make's generator took 62 s of processor time in the native build
# (its per-target dependency scans and nested makes), Ninja 14 s. A folder
# made earlier keeps the generator it was made with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: all deps build check-rebuild test test-native test-asan test-armhf bench demo clean \
  clang-deps fuzz fuzz-build fuzz-ci test-tsan package check-package mutate \
  asan-build armhf-build tsan-build

all: build

deps:
	sh scripts/install-deps.sh

# The native build (tests, demo, amd64 package) is clang's, as the sanitizer
# builds are: it takes about four fifths of gcc's processor time, most of
# the difference in the test programs, whose precompiled header then also
# holds the templates they instantiate. The armhf build's library, the one
# that ships to the target, is gcc's; its test code is clang's (see
# tests/CMakeLists.txt).
NATIVE_COMPILERS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
configure_native = cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(NATIVE_COMPILERS)

build: clang-deps
	$(configure_native)
	$(BUILD_ENV) cmake --build $(BUILD) -j $(JOBS)

# A target run again on an unchanged tree rebuilds nothing: after the native
# build, configured again as `make build` configures it, Ninja finds no work
# (a file the configure rewrote unchanged would relink the library and
# every program linked to it). A second or so; CI runs it after its build.
check-rebuild: build
	sh tests/check_rebuild.sh $(BUILD) $(configure_native)

test-native: build
	ctest --test-dir $(BUILD) $(CTEST_ARGS) -j $(TEST_JOBS)

# Built with clang: under the sanitizers its debug build takes well under
# half of gcc's compile time, and gives the same runtime checks.
asan-build: clang-deps
	cmake -S . -B $(ASAN) $(call generator,$(ASAN)) -DCMAKE_BUILD_TYPE=Debug -DSCREENLINK_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	$(BUILD_ENV) cmake --build $(ASAN) -j $(JOBS)

test-asan: asan-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN) $(CTEST_ARGS) -j $(HEAVY_TEST_JOBS)

# The whole suite, natively and under the sanitizers.
test: test-native test-asan

# The whole suite cross-built for 32-bit ARM (armhf) and run under qemu-arm.
armhf-build: clang-deps
	sh scripts/install-armhf-deps.sh
	cmake -S . -B $(ARMHF) $(call generator,$(ARMHF)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake
	$(BUILD_ENV) cmake --build $(ARMHF) -j $(JOBS)

test-armhf: armhf-build
	ctest --test-dir $(ARMHF) $(CTEST_ARGS) -j $(HEAVY_TEST_JOBS)

bench: deps
	cmake -S . -B $(RELEASE) $(call generator,$(RELEASE)) -DCMAKE_BUILD_TYPE=Release -DSCREENLINK_BENCH=ON
	$(BUILD_ENV) cmake --build $(RELEASE) -j $(JOBS)
	sh bench/run.sh $(RELEASE)

# Installs what is missing, builds only what the demo runs (the library, the
# controller emulator and the demo program), starts the emulator on
# loopback, runs the demo host program against it and stops the emulator on
# every way out.
demo: clang-deps
	$(configure_native)
	$(BUILD_ENV) cmake --build $(BUILD) -j $(JOBS) --target screenlink-demo screenlink-emulator
	sh examples/run_demo.sh $(BUILD)

# ---- Debian packages ---------------------------------------------------------
# libscreenlink1 and libscreenlink-dev for amd64 (from $(BUILD)) and armhf
# (from $(ARMHF), the build of `make test-armhf`): configured for /usr, only
# the library built (nothing more when the tests built it already), then
# scripts/make-debs.sh. The packages land in $(BUILD)/packages and
# $(ARMHF)/packages. The armhf half needs what install-armhf-deps.sh adds
# when missing: the armhf architecture in dpkg, the cross compiler, qemu-user
# and the armhf forms of the -dev packages the library links (see README).
package: clang-deps
	sh scripts/install-armhf-deps.sh
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr $(NATIVE_COMPILERS)
	$(BUILD_ENV) cmake --build $(BUILD) -j $(JOBS) --target screenlink
	sh scripts/make-debs.sh $(BUILD)
	cmake -S . -B $(ARMHF) $(call generator,$(ARMHF)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake
	$(BUILD_ENV) cmake --build $(ARMHF) -j $(JOBS) --target screenlink
	sh scripts/make-debs.sh $(ARMHF)

# What CI checks of the packages: lintian on each (no error), their control
# data and files, the hardening and symbol version of each library, both
# architectures installed side by side in a scratch dpkg root, and a host
# program built against that root outside the tree (pkg-config and CMake,
# natively; cross-built for armhf and run under qemu-arm).
check-package: package
	sh scripts/install-deps.sh lintian
	sh tests/install/check-packages.sh $(BUILD)/packages $(ARMHF)/packages

# ---- Fuzzing and ThreadSanitizer (Debian's clang) ---------------------------
clang-deps: deps
	sh scripts/install-deps.sh clang libclang-rt-dev

# The fuzz and ThreadSanitizer builds optimise at -O1 (what both
# instruments are commonly built with) and keep line tables only, which is
# all their reports need to name a file and a line: the library's heaviest
# files compile in about two thirds of the time of -O2 -g (the JSON parser
# under ASan/UBSan and the fuzzer's coverage: 9.2 s against 16.5 s).
CHECK_BUILD_FLAGS = -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"

# The libFuzzer targets of tests/fuzz with ASan and UBSan.
fuzz-build: clang-deps
	cmake -S . -B $(FUZZ) $(call generator,$(FUZZ)) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CHECK_BUILD_FLAGS) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DSCREENLINK_FUZZ=ON -DSCREENLINK_SANITIZE=ON -DSCREENLINK_TESTS=OFF
	$(BUILD_ENV) cmake --build $(FUZZ) -j $(JOBS) --target fuzz_targets

# Each target for FUZZ_SECONDS (about a minute), from its seed corpus.
FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	sh tests/fuzz/run.sh $(FUZZ) explore $(FUZZ_SECONDS)

# What CI runs: the seed corpora replayed, then a fixed number of runs from a
# fixed seed, so that a result never depends on chance.
FUZZ_RUNS ?= 100000
fuzz-ci: fuzz-build
	sh tests/fuzz/run.sh $(FUZZ) ci $(FUZZ_RUNS)

# The tests that run threads of the library (labelled "threaded" in
# tests/CMakeLists.txt) under ThreadSanitizer.
tsan-build: clang-deps
	cmake -S . -B $(TSAN) $(call generator,$(TSAN)) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CHECK_BUILD_FLAGS) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSCREENLINK_TSAN=ON
	$(BUILD_ENV) cmake --build $(TSAN) -j $(JOBS) --target threaded_tests

test-tsan: tsan-build
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir $(TSAN) -L threaded $(CTEST_ARGS) -j $(TEST_JOBS)

# ---- Mutation testing (a developer's tool; CI does not run it) --------------
# Builds the tree once in a build folder of its own (build-mutate), then
# applies each fault of MUTATIONS in a copy of the sources, compiles what it
# touches, links the test programs it names just before they run, and says
# which faults no test caught; the tree itself is only read.
# MUTATE_FLAGS=-s builds with ASan/UBSan (in build-mutate-asan). See
# tests/mutate/run.sh for its options and the list's format.
#
# With RANGE (a git range, e.g. RANGE=16b9665..HEAD) the faults are made by
# rule over every library line the range changed, and SAMPLE of them (0:
# all) are run in an order drawn from SEED (drawn and printed when empty),
# WORKERS at a time; each runs only the test cases that ran its line when
# the suite ran once unmutated (a 60-fault sample: under twenty minutes on
# four busy cores with WORKERS=5, once build-mutate is built; a first run
# builds it in full first).
MUTATIONS ?= tests/mutate/survivors.txt
MUTATE_FLAGS ?=
RANGE ?=
SAMPLE ?= 0
SEED ?=
WORKERS ?= 1
mutate: deps
	sh tests/mutate/run.sh -j $(JOBS) -p $(WORKERS) $(MUTATE_FLAGS) \
	  $(if $(RANGE),-r $(RANGE) -N $(SAMPLE) $(if $(SEED),-e $(SEED)),$(MUTATIONS))

clean:
	rm -rf $(BUILD) $(ASAN) $(RELEASE) $(FUZZ) $(TSAN) build-mutate build-mutate-asan
