# Set-up on a fresh machine: `make run` or `make test` (each installs what is missing first).
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build sanitize tsan run test clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DTILTARA_SAN_DIR=$(abspath $(SAN_BUILD)) \
	  -DTILTARA_TSAN_DIR=$(abspath $(TSAN_BUILD)) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The relay library and its unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTILTARA_RELAY_ONLY=ON \
	  -DTILTARA_SANITIZE=address,undefined
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The relay library and its unit tests under ThreadSanitizer.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTILTARA_RELAY_ONLY=ON \
	  -DTILTARA_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tiltara

test: build sanitize tsan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
