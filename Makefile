# Drives the CMake build. `make` builds into build/ and leaves the wrapper at
# build/vmcorral; `make test` builds and runs every test but those of the
# real VirtualBox, which `make test-vbox` runs (in the root that
# tools/vbox_root.sh builds once and reuses), and those with running VMs,
# which `make test-vm` runs (in the root of tools/vm_root.sh; they skip on a
# machine without /dev/kvm; `make test-vm-proof` only those labelled
# "vm-proof"); `make test-proof` runs the unit tests and the
# end-to-end tests labelled "proof" (tests/CMakeLists.txt); `make demo` runs
# a whole job against the stand-ins. SANITIZE=1 uses its own build
# directory with AddressSanitizer and UndefinedBehaviorSanitizer; RELEASE=1
# the release build's (build-release/, statically linked, optimised), whose
# tests run against the shipped binary in dist/. `make release` makes
# dist/: the stripped wrapper, its debug symbols and their checksums;
# `make test-release` runs it in Debian roots of old and new releases;
# `make test-install` runs the README's install line in a bare Debian root.
#
# The job count: JOBS=N, else make's own -jN, else the number of CPUs. The
# build below runs as a make of its own with that many jobs, and prints
# only what the compiler and linker say (tools/quiet_build.sh); the tests
# print a line per test (tools/run_tests.sh).

NPROC := $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
ifeq ($(origin JOBS),undefined)
# Expanded in the recipes, where MAKEFLAGS holds the -jN of the command line.
JOBS = $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(NPROC))
endif
BUILD_TYPE ?= RelWithDebInfo
DIST_DIR ?= dist
# The build as a make of its own: no jobserver, no directory lines.
SUBMAKE_ENV = env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-sanitize
CMAKE_ARGS += -DVMC_SANITIZE=ON
else ifeq ($(RELEASE),1)
BUILD_DIR ?= build-release
CMAKE_ARGS += -DVMC_RELEASE=ON
else
BUILD_DIR ?= build
endif
RELEASE_BUILD_DIR ?= build-release

# The tests of RELEASE=1 start the shipped binary, not the unstripped one.
# Its test-proof runs the end-to-end proof alone: the unit tests start no
# wrapper, and the normal build runs them from the same code with the same
# optimisation.
PROOF_LABELS = unit|proof
ifeq ($(RELEASE),1)
TEST_DEPS = dist
TEST_ENV = VMC_WRAPPER=$(abspath $(DIST_DIR))/vmcorral
PROOF_LABELS = proof
endif

# Tests run per core of JOBS (tools/run_tests.sh): the unit and end-to-end
# tests mostly wait (measured: a core is a fifth busy per running test), so
# several share a core; the real VirtualBox's service costs more. The
# running-VM tests wait longest: their guests sleep in hlt but for a few
# busy seconds (measured on 2 cores: four at once kept the cores 8 to 28 %
# busy, ten about 40 %), so more of them share a core.
TEST_PER_JOB ?= 4
VBOX_PER_JOB ?= 3
VM_PER_JOB ?= 5
RUN_TESTS = $(TEST_ENV) tools/run_tests.sh $(BUILD_DIR) $(JOBS)

.PHONY: all build test test-proof test-vbox test-vm test-vm-proof demo bench fuzz clean release dist \
	test-release test-install release-programs

all: build

# The targets run one after another (make test RELEASE=1 builds, then makes
# dist/ in the same build directory); the build itself runs JOBS jobs.
.NOTPARALLEL:

$(BUILD_DIR)/CMakeCache.txt:
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) \
	    >$(BUILD_DIR)/configure.log 2>&1 || { cat $(BUILD_DIR)/configure.log; exit 1; }
	@grep -E 'not found|Warning' $(BUILD_DIR)/configure.log || true

# The build's progress lines are left out (tools/quiet_build.sh); warnings
# and errors show, the whole output is in $(BUILD_DIR)/build.log.
build: $(BUILD_DIR)/CMakeCache.txt
	@$(SUBMAKE_ENV) tools/quiet_build.sh $(BUILD_DIR) $(JOBS)

test: build $(TEST_DEPS)
	@$(RUN_TESTS) $(TEST_PER_JOB) -L '^(unit|e2e|proof)$$'

# The unit tests and the end-to-end tests labelled "proof" (whole jobs of
# every ending, the client's controls, the command line; RELEASE=1 these
# alone): what the sanitizer and the release builds run in CI, where the
# other end-to-end tests would only repeat the normal build's proof of the
# same code paths.
test-proof: build $(TEST_DEPS)
	@$(RUN_TESTS) $(TEST_PER_JOB) -L '^($(PROOF_LABELS))$$'

# A root that cannot be made fails CI (CI=true); by hand the reason shows
# once here and the tests skip.
test-vbox: build $(TEST_DEPS)
	@tools/vbox_root.sh || [ "$$CI" != true ]
	@$(RUN_TESTS) $(VBOX_PER_JOB) -L '^vbox$$'

# test-vm-proof runs the running-VM tests labelled "vm-proof" alone (each of
# the wrapper's paths on a running VM once): what the sanitizer build runs
# in CI, where the others would repeat the normal build's proof.
test-vm test-vm-proof: build
	@if [ -e /dev/kvm ]; then tools/vm_root.sh || [ "$$CI" != true ]; \
	else echo "$@: this machine has no /dev/kvm: the running-VM tests skip"; fi
	@$(RUN_TESTS) $(VM_PER_JOB) -L '^($(if $(filter test-vm,$@),vm|)vm-proof)$$'

# The build's output goes to a log file, shown whole only when the build
# fails; its progress lines and closing line show as it goes.
demo:
	@mkdir -p $(BUILD_DIR)
	@echo "== building $(BUILD_DIR)/ with $(JOBS) jobs (a first build takes a minute or more; output in $(BUILD_DIR)/demo-build.log)"
	@{ $(SUBMAKE_ENV) $(MAKE) --no-print-directory BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) build 2>&1; \
	    echo $$? >$(BUILD_DIR)/demo-build.status; } | tee $(BUILD_DIR)/demo-build.log | \
	    grep --line-buffered '^build: ' || true
	@if [ "$$(cat $(BUILD_DIR)/demo-build.status)" != 0 ]; then \
	    cat $(BUILD_DIR)/demo-build.log; echo "demo: the build failed" >&2; exit 1; fi
	@rm -f $(BUILD_DIR)/demo-build.status
	@tools/demo.sh $(BUILD_DIR)

# The shipped files, from the release build: dist/vmcorral (stripped, with a
# link to its symbols), dist/vmcorral.debug and dist/SHA256SUMS.
# It builds only the wrapper and the client stand-in that make test-release
# starts; make RELEASE=1 test builds the rest.
release:
	@$(SUBMAKE_ENV) $(MAKE) --no-print-directory RELEASE=1 BUILD_DIR=$(RELEASE_BUILD_DIR) JOBS=$(JOBS) dist

release-programs: $(BUILD_DIR)/CMakeCache.txt
	@$(SUBMAKE_ENV) tools/quiet_build.sh $(BUILD_DIR) $(JOBS) vmcorral norla_client

dist: release-programs
	@[ "$(RELEASE)" = 1 ] || { echo "make dist: run make release" >&2; exit 2; }
	@tools/release_dist.sh $(BUILD_DIR)/vmcorral $(DIST_DIR)

# The release binary on the C libraries of old and new hosts (as root).
test-release: release
	@tools/release_check.sh $(DIST_DIR)/vmcorral $(RELEASE_BUILD_DIR)/tools/norla_client

# The README's install line in a bare Debian root (as root): it sets up a
# machine on which a clone of the committed tree builds and runs make demo.
test-install:
	@JOBS=$(JOBS) tools/install_check.sh

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# The libFuzzer harnesses of tests/fuzz, built with clang in build-fuzz/ and
# run for a fixed number of runs with a fixed seed.
FUZZ_RUNS ?= 30000
FUZZ_SEED ?= 1
fuzz:
	@mkdir -p build-fuzz
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMC_FUZZ=ON \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    >build-fuzz/configure.log 2>&1 || { cat build-fuzz/configure.log; exit 1; }
	@$(SUBMAKE_ENV) tools/quiet_build.sh build-fuzz $(JOBS)
	@JOBS=$(JOBS) tests/fuzz/run.sh build-fuzz $(FUZZ_RUNS) $(FUZZ_SEED)

clean:
	rm -rf build build-sanitize build-fuzz build-release $(DIST_DIR)
