# Front door of the build: installs what is missing, configures, builds, tests.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build test demo bench test-asan test-tsan clean

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

demo: build
	cmake --build $(BUILD) --target demo

bench: build
	cmake --build $(BUILD) --target run-bench

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DKUV_SANITIZE=address -DKUV_BUILD_BENCH=OFF"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DKUV_SANITIZE=thread -DKUV_BUILD_BENCH=OFF"

clean:
	rm -rf build build-asan build-tsan
