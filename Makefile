# The two entry points of the README. Each installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-sanitizers

deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash tools/demo-run.sh $(BUILD)

# Every test in the normal build, then the sanitizer builds' own subsets
# ($(BUILD)-asan and $(BUILD)-tsan, CTest labels asan and tsan).
test: build
	JOBS=$(JOBS) bash tools/run-tests.sh $(BUILD)

# Only the sanitizer builds and their tests.
test-sanitizers: deps
	JOBS=$(JOBS) bash tools/run-tests.sh $(BUILD) sanitizers
