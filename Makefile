# Drives the CMake build. `make` builds into build/ and leaves the wrapper at
# build/vmcorral; `make test` builds and runs every test but those of the
# real VirtualBox, which `make test-vbox` runs (in the root that
# tools/vbox_root.sh builds once and reuses), and those with running VMs,
# which `make test-vm` runs (in the root of tools/vm_root.sh; they skip on a
# machine without /dev/kvm); `make demo` runs a whole job
# against the stand-ins. SANITIZE=1 uses its own build directory
# with AddressSanitizer and UndefinedBehaviorSanitizer.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_TYPE ?= RelWithDebInfo

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_ARGS += -DVMC_SANITIZE=ON
else
BUILD_DIR ?= build
endif

.PHONY: all build test test-vbox test-vm demo bench fuzz clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -LE '^(vbox|vm)$$'

test-vbox: build
	tools/vbox_root.sh
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -L '^vbox$$'

test-vm: build
	@if [ -e /dev/kvm ]; then tools/vm_root.sh; \
	else echo "test-vm: this machine has no /dev/kvm: the running-VM tests skip"; fi
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) --timeout 600 -L '^vm$$'

demo: build
	@if [ -x tools/demo.sh ]; then tools/demo.sh $(BUILD_DIR); \
	else echo "make demo arrives with the supervision loop; nothing to run yet"; fi

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# The libFuzzer harnesses of tests/fuzz, built with clang in build-fuzz/ and
# run for a fixed number of runs with a fixed seed.
FUZZ_RUNS ?= 30000
FUZZ_SEED ?= 1
fuzz:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMC_FUZZ=ON \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS)
	tests/fuzz/run.sh build-fuzz $(FUZZ_RUNS) $(FUZZ_SEED)

clean:
	rm -rf build build-sanitize build-fuzz
