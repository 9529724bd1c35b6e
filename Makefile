# A thin front over CMake: `make` builds, `make run` runs the drain, `make test` runs every test.

BUILD ?= build
PREFIX ?= /usr/local
CHANNEL := /tmp/1_to_1_fifo
JOBS ?= $(shell nproc)
SOURCES := $(wildcard src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp)
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# CI turns every warning into an error.
CMAKE_FLAGS += $(if $(CI),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

.PHONY: all run test bench install package sanitize tidy format format-check check clean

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

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the program as installed under /usr.
package:
	cmake -S . -B build-package -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack
	@ls build-package/*.deb

# Every test once more, under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

tidy: all
	clang-tidy -p $(BUILD) --quiet $(filter %.cpp,$(SOURCES))

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

# What CI runs.
check: test sanitize tidy format-check

clean:
	rm -rf $(BUILD) build-package build-sanitize
