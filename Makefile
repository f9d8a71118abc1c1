# Entry points that work on a fresh machine: `make demo` and `make test`.
# Anything the build needs beyond the machine's image is installed here.

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
# Anything else for the configuration of $(BUILD), e.g. the compiler:
# CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang"
CMAKE_ARGS ?=
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# The demo needs a compiler, CMake, libarchive and libdeflate (bundles are
# read with them); the tests and benchmarks more.
DEMO_DEBS  := cmake g++ make libarchive-dev libdeflate-dev
DEBS       := $(DEMO_DEBS) ninja-build libgtest-dev libgmock-dev libbenchmark-dev
# A real tosser for the tests to toss Vorn's outputs with, the archivers
# that make bundles as mailers do, and systemd-analyze to verify the units of
# contrib/. Without them the build goes on and the tests that need them say
# they are skipped (in CI, where VORN_REQUIRE_ALL=1, they fail).
TEST_DEBS  := crashmail zip jlha-utils systemd
DEMO_BUILD ?= build-demo
# Chosen when a tree is first configured, not when this file is read: on a
# fresh machine ninja arrives with `make deps`, and a tree once configured
# keeps its generator (CMake refuses another).
GENERATOR   = $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
generator_for = $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)")

.PHONY: all deps demo-deps test-deps build test test-sanitize demo install package lintian clean bench crashtest powercut stress

all: build

# Installs whichever of the packages $(1) are missing.
define install_missing
@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
if [ -n "$$missing" ]; then \
  echo "installing:$$missing"; \
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
fi
endef

deps:
	$(call install_missing,$(DEBS))

demo-deps:
	$(call install_missing,$(DEMO_DEBS))

build: deps
	cmake -S . -B $(BUILD) $(call generator_for,$(BUILD)) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVORN_WERROR=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-deps:
	@missing=""; for p in $(TEST_DEBS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; } || \
	    echo "could not install$$missing: the tests that need it are skipped"; \
	fi

test: build test-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps test-deps
	cmake -S . -B $(ASAN_BUILD) $(call generator_for,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The crash test in full: runs killed at some four hundred points over every
# phase, each followed by a normal run, with the figures of what was left.
# (`make test` runs a handful of the same points.)
crashtest: build
	cd $(BUILD) && VORN_CRASHTEST_CASES=full ./crash_test

# The power-cut test in full: the machine stopped at every file operation
# of a run, in each model of what survives unsynced (some three and a half
# thousand cuts), each followed by a normal run, with the figures per model.
# (`make test` cuts at a few dozen.)
powercut: build
	cd $(BUILD) && VORN_POWERCUT_CASES=full ./powercut_test

# The stress test as a node lives: binkd delivers packets on 127.0.0.1 and
# starts Vorn after each one while other runs overlap, for STRESS_SECONDS;
# then every message must be in the outputs exactly once. STRESS_MODE=writer
# puts a stand-in for the mailer in binkd's place.
STRESS_SECONDS ?= 60
STRESS_MODE    ?= binkd
stress: build
	@if [ "$(STRESS_MODE)" = binkd ] && ! dpkg -s binkd >/dev/null 2>&1; then \
	  echo "installing: binkd"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq binkd; \
	fi
	bash tests/stress/stress.sh --mode $(STRESS_MODE) --seconds $(STRESS_SECONDS) \
	  --vorn $(BUILD)/vorn --tool $(BUILD)/stress_tool

# Builds the program and the packet maker only (no tests, in a tree of its
# own), makes a sample inbound directory with packets and runs Vorn there.
demo: demo-deps
	cmake -S . -B $(DEMO_BUILD) $(call generator_for,$(DEMO_BUILD)) \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVORN_TESTS=OFF -DVORN_WERROR=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target vorn pktmake
	rm -rf demo && mkdir -p demo
	$(DEMO_BUILD)/pktmake demo demo
	cd demo && ../$(DEMO_BUILD)/vorn

# The libFuzzer targets of fuzz/ (clang), each run for FUZZ_SECONDS seconds
# from the seed corpus; what they find stays in $(FUZZ_BUILD)/corpus, and an
# input that fails a target is printed in the log, ready to be a corpus entry.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 12
FUZZ_DEBS    := clang libclang-rt-dev
FUZZ_TARGETS := fuzz_reader fuzz_areasbbs fuzz_datekey fuzz_options fuzz_dirscan fuzz_bundle
.PHONY: fuzz
fuzz: deps
	@missing=""; for p in $(FUZZ_DEBS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	cmake -S . -B $(FUZZ_BUILD) $(call generator_for,$(FUZZ_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_WERROR=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Benchmarks, in their own Release tree: the whole run against the I/O floor
# on a generated set (SIZE=small|medium|large, RUNS, SEED, DAMAGE=1 for junk
# and cut packets, COPIES=1 for some 10 % of the messages twice; the sets are kept
# under $${TMPDIR:-/tmp}/vorn-bench), then the micro-benchmarks. BUNDLED=1
# measures `vorn --unpack` on the set packed into ZIP bundles against `vorn`
# on the same packets instead of the floor (zip packs them).
BENCH_BUILD ?= build-bench
BENCH_DEBS  := zip
SIZE ?= small
RUNS ?= 3
SEED ?= 1
bench: deps
	$(call install_missing,$(BENCH_DEBS))
	cmake -S . -B $(BENCH_BUILD) $(call generator_for,$(BENCH_BUILD)) -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON -DVORN_TESTS=OFF -DVORN_WERROR=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run_bench.sh --build $(BENCH_BUILD) --size $(SIZE) --runs $(RUNS) --seed $(SEED) $(if $(DAMAGE),--damage) $(if $(COPIES),--copies) $(if $(BUNDLED),--bundled)
	$(BENCH_BUILD)/micro_bench

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX),)

# A Debian package of the binary, the man page and the examples of contrib/,
# in $(BUILD); dpkg-shlibdeps (dpkg-dev) works out its dependencies.
package: build
	@dpkg -s dpkg-dev >/dev/null 2>&1 || { echo "installing: dpkg-dev"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dpkg-dev; }
	cd $(BUILD) && cpack -G DEB

# The package checked by lintian: any error or warning fails.
lintian: package
	@dpkg -s lintian >/dev/null 2>&1 || { echo "installing: lintian"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq lintian; }
	lintian --fail-on error,warning --info $(BUILD)/vorn_*.deb
	@echo "lintian: no error or warning"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEMO_BUILD) demo
