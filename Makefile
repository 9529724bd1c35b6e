# SPDX-License-Identifier: BSD-2-Clause
# A thin front over CMake: `make` builds, `make run` runs the drain, `make test` runs every test.
# On a fresh Debian machine, the first of them installs what the build needs.

BUILD ?= build
PREFIX ?= /usr/local
CHANNEL := /tmp/1_to_1_fifo
JOBS ?= $(shell nproc)
SOURCES := $(wildcard src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp)
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# CI turns every warning into an error.
CMAKE_FLAGS += $(if $(CI),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
# Standard output belongs to the drain under `make run`: make says nothing there of its own.
MAKEFLAGS += --no-print-directory
IMAGE ?= pipedrain

.PHONY: all deps configure run test static image bench install package package-check sanitize tidy format format-check check clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# What the build needs, as command-or-file:Debian-package; some targets need more.
NEEDS := cmake:cmake g++:g++ make:make /usr/include/gtest/gtest.h:libgtest-dev
package: NEEDS += rpmbuild:rpm dpkg-shlibdeps:dpkg-dev
image: NEEDS += podman:podman
package-check: NEEDS += lintian:lintian rpmlint:rpmlint

# Installs from apt-get (through sudo when not root) only what is missing.
deps:
	@missing=; \
	for need in $(NEEDS); do \
	    thing=$${need%%:*}; \
	    case $$thing in /*) [ -e "$$thing" ] ;; *) command -v "$$thing" >/dev/null ;; esac || \
	        missing="$$missing $${need#*:}"; \
	done; \
	[ -z "$$missing" ] || { \
	    echo "pipedrain: installing$$missing with apt-get" >&2; \
	    sudo=; [ "$$(id -u)" = 0 ] || sudo=sudo; \
	    $$sudo apt-get update -qq >&2 && \
	    DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing >&2; }

configure: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >&2

# Builds only the program, its build's output on standard error, and starts the drain.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target pipedrain >&2
	@[ -e $(CHANNEL) ] || mkfifo -m 0600 $(CHANNEL)
	@exec $(BUILD)/pipedrain

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A fully static pipedrain: $(BUILD)/pipedrain-static.
static: configure
	cmake --build $(BUILD) -j $(JOBS) --target pipedrain-static

# The container image: FROM scratch, the static program as its entry point.
image: deps static
	mkdir -p $(BUILD)/image && cp $(BUILD)/pipedrain-static $(BUILD)/image/pipedrain
	podman build -t $(IMAGE) -f dist/Containerfile $(BUILD)/image

bench: all
	cmake --build $(BUILD) -j $(JOBS) --target pipedrain-static-test
	$(BUILD)/pipedrain-bench --out bench/results.md --drain static=$(BUILD)/pipedrain-static-test

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# For /usr: a Debian package, an RPM, and a tarball of the static program with its manual and
# systemd files, all in build-package/.
package: deps
	cmake -S . -B build-package -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS) --target all pipedrain-static
	rm -f build-package/*.deb build-package/*.rpm
	cd build-package && cpack
	cmake --build build-package --target tarball
	@ls build-package/*.deb build-package/*.rpm build-package/*.tar.gz

# Debian's and Fedora's own checkers on the packages: any error or warning fails. What rpmlint is
# told to accept, each with its reason: dist/rpmlint.toml.
package-check: package
	lintian --fail-on error,warning build-package/*.deb
	rpmlint --strict -c dist/rpmlint.toml build-package/*.rpm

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
check: test sanitize tidy format-check package-check

clean:
	rm -rf $(BUILD) build-package build-sanitize
