# Front door of the build: installs what is missing, configures, builds, tests.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# Long soak runs are left out of the ordinary runs; `make soak` runs them.
CTEST_ARGS ?= -LE soak
# The tests wait on their peers, time-outs and child processes for about a
# fifth of their time: one test more than JOBS keeps the processors busy.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) + 1 )))

.PHONY: all deps build test soak demo bench test-asan test-tsan test-macos fuzz clean

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300 $(CTEST_ARGS)

soak: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L soak

demo: build
	cmake --build $(BUILD) --target demo

bench: build
	cmake --build $(BUILD) --target run-bench

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DKUV_SANITIZE=address -DKUV_BUILD_BENCH=OFF"

# ThreadSanitizer runs the tests labelled concurrency: the programs that run
# threads. Only those programs are built. OpenSSL, loaded at run time, is not
# instrumented; .ci/tsan.supp keeps its internals out of the reports.
TSAN_BUILD ?= build-tsan
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DKUV_SANITIZE=thread -DKUV_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target concurrency-tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/.ci/tsan.supp $$TSAN_OPTIONS" \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 300 -L concurrency -LE soak

# The macOS variant over the stand-in layer of platform/macos, and its tests.
MACOS_BUILD ?= build-macos
test-macos: deps
	cmake -S . -B $(MACOS_BUILD) -G Ninja -DKUV_MACOS=ON
	cmake --build $(MACOS_BUILD) -j $(JOBS) --target macos-tests
	cd $(MACOS_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300 -L macos

# libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer
# on the library too), each run for FUZZ_SECONDS; FUZZ_TARGETS picks some.
fuzz:
	@tools/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKUV_FUZZ=ON -DKUV_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets
	tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-tsan $(MACOS_BUILD) $(FUZZ_BUILD)
