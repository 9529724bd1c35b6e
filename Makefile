# A thin front over CMake: `make` builds, `make run` runs the drain, `make test` runs every test.

BUILD ?= build
CHANNEL := /tmp/1_to_1_fifo
JOBS ?= $(shell nproc)
# CI turns every warning into an error.
CMAKE_FLAGS += $(if $(CI),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

.PHONY: all run test bench clean

all:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: all
	@[ -e $(CHANNEL) ] || mkfifo -m 0600 $(CHANNEL)
	exec $(BUILD)/pipedrain

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: all
	$(BUILD)/pipedrain-bench --out bench/results.md

clean:
	rm -rf $(BUILD)
