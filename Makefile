# Two commands for a new user: `make run` and `make test`.
# Tests run in a sanitizer build (build/asan, no benchmarks); programs and
# benchmarks use an optimised build (build/release).
JOBS ?= $(shell nproc)
TEST_DIR := build/asan
REL_DIR := build/release
# Concurrency tests that also run under ThreadSanitizer (build/tsan). That
# tree is built with clang-19 and its thread-safety analysis of the lock
# annotations (scripts/thread_safety.sh --tsan), one tree for both checks.
# Of the workbench's test folders that tree builds only the files holding
# these tests (ORV_TSAN_SOURCES_* in CMakeLists.txt).
TSAN_DIR := build/tsan
TSAN_TESTS := db_tests_db_concurrency wb_tests_core wb_tests_sched
TSAN_FILTER := DbConcurrency|FlushIntervals/EngineStress|WbConcurrency

# Seconds each libFuzzer target runs in `make fuzz` (`make test`: 10).
FUZZ_SECONDS ?= 300

.PHONY: all deps build test fuzz run bench clean

all: build

deps:
	@bash scripts/install-deps.sh

# The programs `make run` starts; `make build` adds orvctl and `make bench`
# the benchmarks, so each builds only what it uses.
RUN_PROGRAMS := orvane workbench
PROGRAMS := $(RUN_PROGRAMS) orvctl

# $(call release,TARGETS): configures and builds the optimised tree (every
# target when TARGETS is empty).
release = cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null && \
	cmake --build $(REL_DIR) -j $(JOBS) $(if $(1),--target $(1))

build: deps
	@$(call release,$(PROGRAMS))

# ctest runs two tests more than there are cores: a few tests mostly wait
# (for a schedule's minute, a browser), and the others use the cores meanwhile.
test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest -j $$(( $(JOBS) + 2 )) --output-on-failure --timeout 900
	@JOBS=$(JOBS) bash scripts/thread_safety.sh --tsan $(TSAN_DIR) $(TSAN_TESTS)
	@cd $(TSAN_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 900 -R '^($(TSAN_FILTER))'
	@JOBS=$(JOBS) FUZZ_SEED=1 bash fuzz/run.sh 10 build/fuzz

fuzz: deps
	@JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS) build/fuzz

run: deps
	@$(call release,$(RUN_PROGRAMS))
	@bash scripts/run.sh $(REL_DIR)

bench:
	@bash scripts/install-deps.sh --bench
	@$(call release,)
	@bash scripts/bench.sh $(REL_DIR)

clean:
	@rm -rf build
