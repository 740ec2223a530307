# Set-up on a fresh machine: `make run` or `make test` (each installs what is missing first).
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Sources compiled a few to a file in every tree (the headers they share are parsed once a batch);
# UNITY=OFF gives one object per source, for quicker rebuilds after a small change.
UNITY ?= ON

.PHONY: all deps configure build sanitize san-configure tsan tsan-configure fuzz fuzz-configure \
  fuzz-long run test clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DTILTARA_SAN_DIR=$(abspath $(SAN_BUILD)) \
	  -DTILTARA_TSAN_DIR=$(abspath $(TSAN_BUILD)) -DTILTARA_FUZZ_DIR=$(abspath $(FUZZ_BUILD)) \
	  -DTILTARA_TREE_JOBS=$(JOBS) -DTILTARA_UNITY=$(UNITY) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The relay library and its unit tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the libFuzzer harnesses of code that clang 14 cannot compile (tests/fuzz, GCC coverage).
sanitize: san-configure
	cmake --build $(SAN_BUILD) -j $(JOBS)
san-configure: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTILTARA_RELAY_ONLY=ON \
	  -DTILTARA_SANITIZE=address,undefined -DTILTARA_UNITY=$(UNITY)

# The relay library and its unit tests under ThreadSanitizer.
tsan: tsan-configure
	cmake --build $(TSAN_BUILD) -j $(JOBS)
tsan-configure: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTILTARA_RELAY_ONLY=ON \
	  -DTILTARA_SANITIZE=thread -DTILTARA_UNITY=$(UNITY)

# The libFuzzer harnesses of tests/fuzz (clang; the relay's parser libraries only). The main
# build runs them as the CTest label fuzz.
fuzz: fuzz-configure
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tiltara_fuzzers
fuzz-configure: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTILTARA_RELAY_ONLY=ON -DTILTARA_FUZZ=ON -DTILTARA_SANITIZE=fuzzer-no-link,address,undefined \
	  -DTILTARA_UNITY=$(UNITY)

# Every harness for FUZZ_SECONDS (default 600), in parallel.
fuzz-long: build sanitize fuzz
	TILTARA_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(BUILD) -L fuzz --output-on-failure \
	  -j $(JOBS) --timeout $$(($(FUZZ_SECONDS) + 600))

run: build
	./$(BUILD)/tiltara

# The three other trees are built by CTest's first steps (build.fuzz, build.tsan, build.san:
# one at a time, at the lowest priority) while the tests that need only the main tree run; the
# tests of a tree wait for its build. The build step holds a slot of its own, so the tests still
# have JOBS: with two cores they would otherwise run one at a time for most of the run, the
# cores left to the build whenever a test waits on a peer or a page.
test: build san-configure tsan-configure fuzz-configure
	ctest --test-dir $(BUILD) --output-on-failure -j $$(($(JOBS) + 1)) --timeout 600

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
