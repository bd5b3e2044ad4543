# The two entry points of the README. Each installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test

deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash tools/demo-run.sh $(BUILD)

test: build
	bash tools/run-tests.sh $(BUILD)
