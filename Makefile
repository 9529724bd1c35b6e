# SPDX-License-Identifier: BSD-2-Clause
# A thin front over CMake: `make` builds, `make run` runs the drain, `make test` runs every test
# (`make test-fast` and `make test-no-system` some of them).
# On a fresh Debian machine, each first installs what it needs (needs.txt).

BUILD ?= build
PREFIX ?= /usr/local
CHANNEL := /tmp/1_to_1_fifo
JOBS ?= $(shell nproc)
SOURCES := $(wildcard src/*.cpp src/*.h tests/*.cpp tests/*.h tests/sim/*.cpp tests/sim/*.h bench/*.cpp bench/*.h)
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# CI turns every warning into an error.
CMAKE_FLAGS += $(if $(CI),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
# Standard output belongs to the drain under `make run`: make says nothing there of its own.
MAKEFLAGS += --no-print-directory
# The images' name: podman's short name "pipedrain", and the one dist/compose.yaml looks for.
IMAGE ?= localhost/pipedrain
DOCKER ?= docker

.PHONY: all deps configure run test test-fast test-no-system static image docker-image example-app bench install package package-check sanitize tidy format format-check fresh check clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# What each target needs from Debian is listed in needs.txt; every target needs what "build" needs.
NEEDS_FILE ?= needs.txt
test test-no-system sanitize: NEEDED_FOR += test
package: NEEDED_FOR += package $(if $(ARCH),package-$(ARCH)) $(if $(RPM),package-rpm)
package-check: NEEDED_FOR += package-check package-arm64 package-rpm
image: NEEDED_FOR += image
docker-image: NEEDED_FOR += docker-image
example-app: NEEDED_FOR += example-app
fresh: NEEDED_FOR += fresh
check: NEEDED_FOR += test package package-arm64 package-rpm package-check fresh check
# How what is missing gets installed: apt-get, through sudo when not root.
APT ?= apt-get
SUDO ?= sudo
# Nothing that make installs starts a service: docker.io's postinst would start dockerd, which sets
# up a bridge and firewall rules. Where the machine has no policy-rc.d, one that forbids every start
# (exit status 101, which invoke-rc.d and deb-systemd-invoke heed) stands for the install's time.
POLICY_RC ?= /usr/sbin/policy-rc.d

# Installs only what is missing, saying so in one line; apt-get's own output goes to a log, shown
# only if it fails. Without root or sudo, it says what to install and stops. A policy-rc.d that it
# puts in place goes when the install ends, however it ends.
deps:
	@missing=$$(awk -v targets=" build $(NEEDED_FOR) " '!/^#/ && NF == 3 && index(targets, " " $$1 " ") { print $$2, $$3 }' \
	        $(NEEDS_FILE) | while read -r thing package; do \
	    case $$thing in /*) [ -e "$$thing" ] ;; *) command -v "$$thing" >/dev/null ;; esac || echo "$$package"; \
	done | awk '!seen[$$0]++' | xargs); \
	[ -n "$$missing" ] || exit 0; \
	if [ "$$(id -u)" = 0 ]; then as_root=; \
	elif [ -n "$(SUDO)" ] && command -v $(firstword $(SUDO)) >/dev/null; then as_root="$(SUDO)"; \
	else echo "pipedrain: missing $$missing; as root, run: apt-get install $$missing" >&2; exit 1; fi; \
	echo "pipedrain: installing $$missing with apt-get" >&2; \
	mkdir -p $(BUILD); log=$(BUILD)/apt-get.log; \
	if [ ! -e $(POLICY_RC) ] && [ ! -L $(POLICY_RC) ]; then \
	    trap '$$as_root rm -f $(POLICY_RC)' EXIT; trap 'exit 1' HUP INT TERM; \
	    printf '#!/bin/sh\n# pipedrain: make is installing packages; none of their services starts.\nexit 101\n' | \
	        $$as_root tee $(POLICY_RC) >/dev/null && $$as_root chmod 755 $(POLICY_RC); \
	fi; \
	{ $$as_root $(APT) update && \
	  $$as_root env DEBIAN_FRONTEND=noninteractive $(APT) install -y --no-install-recommends $$missing; } > $$log 2>&1 || \
	    { tail -n 20 $$log >&2; echo "pipedrain: apt-get failed; all it said is in $$log" >&2; exit 1; }

configure: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >&2

# Builds only the program, its build's output on standard error, and starts the drain. Before it,
# what the user would not otherwise know: a regular file at the path, which the drain copies to
# its end and then ends, and a channel that it makes, for the running user alone, which outlives
# the drain (another user is refused by it). Ctrl-C
# stops make too, which then reports a recipe that the signal killed ("Interrupt") or that ended
# before make caught the signal ("wait: No child processes"). So the shell outlives the drain
# until make is handling the signal, which it blocks meanwhile (the bit of value 2 in SigBlk of
# /proc/PID/status), and then ends well.
# The drain runs in the foreground, where Ctrl-C reaches it (a background job of a shell without
# job control ignores SIGINT). Beside it, a watcher says that it drains once it does: once the
# drain, the shell or a child of it, holds the channel's lock (/proc/locks); where the drain is
# refused, its own line is all it says, and the watcher ends with the shell, saying nothing; nor does
# it say a word where the path is no named pipe (a regular file, which the drain copies and ends
# on, holding its lock a moment on the way).
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target pipedrain >&2
	@if [ -f $(CHANNEL) ]; then \
	    echo "pipedrain: $(CHANNEL) is a regular file, not a channel: the drain copies it and ends; for a channel, rm $(CHANNEL) first" >&2; \
	elif [ ! -e $(CHANNEL) ]; then \
	    mkfifo -m 0600 $(CHANNEL) && \
	    if [ "$$(id -u)" = 0 ]; then who="root writes"; else who="$$(id -un) and root write"; fi && \
	    echo "pipedrain: made $(CHANNEL), mode 0600: only $$who into it; it stays once the drain ends" >&2; \
	fi
	@trap 'for _ in $$(seq 200); do grep -qs "^SigBlk:.*[2367abef]$$" /proc/$$PPID/status && break; sleep 0.01; done; \
	    exit 0' INT; \
	for _ in $$(seq 500); do \
	    kill -0 $$$$ 2>/dev/null || exit 0; \
	    [ -p $(CHANNEL) ] || exit 0; \
	    for pid in $$$$ $$(cat /proc/$$$$/task/$$$$/children 2>/dev/null); do \
	        grep -Eqs "FLOCK +ADVISORY +WRITE +$$pid " /proc/locks || continue; \
	        echo "pipedrain: draining $(CHANNEL) to standard output until Ctrl-C" >&2; exit 0; \
	    done; \
	    sleep 0.02; \
	done & \
	$(BUILD)/pipedrain

# Runs every test in a build tree, or those that ctest's options $(2) select; the closing summary
# names each failed test with what went wrong, and each skipped test with its reason.
CTEST = status=0; ctest --test-dir $(1) $(2) --output-on-failure --output-junit junit.xml -j $(JOBS) || status=$$?; \
	sh tests/test_summary.sh $(1)/junit.xml; exit $$status

test: all
	@$(call CTEST,$(BUILD))

# The tiers below make test. test-fast: the engine's, the channel's, the simulated system's and the
# drain's own tests (labels fast, timing and sim), which need no container, no booted system and no
# emulation, built alone (the target fast_tests, which CMakeLists.txt keeps): a minute or less.
# test-no-system: every test but the booted systems' (label system).
test-fast: configure
	cmake --build $(BUILD) -j $(JOBS) --target fast_tests
	@$(call CTEST,$(BUILD),-L '^(fast|timing|sim)$$')

test-no-system: all
	@$(call CTEST,$(BUILD),-LE '^system$$')

# A fully static pipedrain: $(BUILD)/pipedrain-static.
static: configure
	cmake --build $(BUILD) -j $(JOBS) --target pipedrain-static

# The container image: a manifest list of two images, linux/amd64 and linux/arm64, each FROM
# scratch with its static program as its entry point. Building them runs nothing in them, so the
# arm64 one needs no emulation; nothing is pulled. An image of the name made earlier gives way.
# Without intermediate images: podman 4.3 otherwise lists an image in the manifest under a digest
# that it then cannot find.
image: deps static
	cmake --build $(BUILD) -j $(JOBS) --target arm64
	mkdir -p $(BUILD)/image/amd64 $(BUILD)/image/arm64
	cp $(BUILD)/pipedrain-static $(BUILD)/image/amd64/pipedrain
	cp $(BUILD)/arm64/pipedrain-static $(BUILD)/image/arm64/pipedrain
	podman rmi --ignore $(IMAGE) >/dev/null
	for arch in amd64 arm64; do \
	    podman build --layers=false --platform linux/$$arch --manifest $(IMAGE) -f $(BUILD)/Containerfile \
	        $(BUILD)/image/$$arch || exit 1; \
	done

# The image for Docker: the one of this machine's platform, FROM scratch with its static program,
# built by the docker at hand (any version; nothing is pulled) into the daemon it talks to. With no
# docker at all, it installs docker.io, and starts no daemon.
# Docker keeps no manifest list of its own: for both platforms, make image with podman and push it.
docker-image: static
	@command -v $(DOCKER) >/dev/null || \
	    { echo "pipedrain: make docker-image needs $(DOCKER); make image builds the image with podman" >&2; exit 1; }
	mkdir -p $(BUILD)/image/docker
	cp $(BUILD)/pipedrain-static $(BUILD)/image/docker/pipedrain
	$(DOCKER) build -t $(IMAGE) -f $(BUILD)/Containerfile $(BUILD)/image/docker

# The example application of dist/compose.yaml and dist/pipedrain-pod.yaml (examples/app/), as
# localhost/app, the name both look for: busybox and a shell script, FROM scratch, built by the
# docker at hand (DOCKER=podman for podman's storage); nothing is pulled.
EXAMPLE_APP := $(BUILD)/example-app
example-app: deps
	@command -v $(DOCKER) >/dev/null || { echo "pipedrain: make example-app needs $(DOCKER)" >&2; exit 1; }
	rm -rf $(EXAMPLE_APP)
	mkdir -p $(EXAMPLE_APP)/root/bin $(EXAMPLE_APP)/root/tmp
	chmod 1777 $(EXAMPLE_APP)/root/tmp
	cp /bin/busybox $(EXAMPLE_APP)/root/bin/
	cp examples/app/app.sh $(EXAMPLE_APP)/root/bin/app
	for applet in sh mkfifo [ sleep; do ln -s busybox $(EXAMPLE_APP)/root/bin/$$applet; done
	$(DOCKER) build -t localhost/app -f examples/app/Containerfile $(EXAMPLE_APP)

# About 5 minutes on 2 cores, once built. Writes the results and, beside them, their chart
# (RESULTS without .md, and .svg). `make bench RESULTS=bench/results.md` updates the table kept in
# the tree and bench/results.svg. As root, it measures files on ext4 too. BENCH_FLAGS go to
# pipedrain-bench: `BENCH_FLAGS='--outputs file'` measures only into a regular file, say.
# The releases run beside this build, VERSION:COMMIT, each the last commit of main that shipped as
# that version (0.6.0 with its fix that keeps libstdc++ out of the drain): each is built once, from
# the tree's git history, with its own CMake, in $(BUILD)/releases/VERSION; their test build, as this tree's
# (pipedrain-test), has its channel in its working directory. Without that history (a tarball), the
# benchmark says so and runs without them.
RESULTS ?= $(BUILD)/bench-results.md
BENCH_RELEASES ?= 0.7.0:41cc771 0.6.0:3bf0c50
BENCH_FLAGS ?=
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target pipedrain-bench pipedrain-static-test
	@set --; for release in $(BENCH_RELEASES); do \
	    version=$${release%%:*}; commit=$${release#*:}; dir=$(BUILD)/releases/$$version; \
	    if [ ! -x $$dir/build/pipedrain-test ]; then \
	        if ! git rev-parse -q --verify "$$commit^{commit}" >/dev/null 2>&1; then \
	            echo "pipedrain: no git history with $$version's commit $$commit here: the benchmark runs without $$version" >&2; \
	            set -- "$$@" --note "$$version did not run beside it: the tree has no git history with its commit, $$commit."; \
	            continue; \
	        fi; \
	        echo "pipedrain: building $$version (commit $$commit) in $$dir" >&2; \
	        rm -rf $$dir && mkdir -p $$dir/src && git archive $$commit | tar -x -C $$dir/src && \
	        { cmake -S $$dir/src -B $$dir/build -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF && \
	          cmake --build $$dir/build -j $(JOBS) --target pipedrain-test; } > $$dir/build.log 2>&1 || \
	            { tail -n 20 $$dir/build.log >&2; echo "pipedrain: $$version did not build; all it said is in $$dir/build.log" >&2; exit 1; }; \
	    fi; \
	    set -- "$$@" --drain "$$version=$$dir/build/pipedrain-test" \
	        --about "$$version=release $$version (commit $$commit), built from the tree's git history, its test build (pipedrain-test)."; \
	done; \
	set -x; $(BUILD)/pipedrain-bench --out $(RESULTS) $(BENCH_FLAGS) --drain static=$(BUILD)/pipedrain-static-test \
	    --about 'static=pipedrain linked fully static (make static), as the container image and the tarball run it.' "$$@"

# Builds only what it installs: the program, its manual and its units, configured for the prefix,
# since the units and the manual name the program and the files where they are installed.
install: configure
	cmake $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >&2
	cmake --build $(BUILD) -j $(JOBS) --target pipedrain manual
	cmake --install $(BUILD)

# For /usr: a Debian package, an RPM, and a tarball of the static program with its manual and
# systemd files, all in build-package/. With ARCH=arm64, the same for 64-bit Arm, cross-built with
# cmake/arm64-toolchain.cmake in build-package-arm64/.
# The RPM needs rpmbuild, which a Debian machine seldom has: where it is missing, make package says
# so and makes the rest, rather than installing rpm; RPM=yes installs it and makes the RPM too.
RPM ?= $(if $(shell command -v rpmbuild),yes)
PACKAGE_DIR = build-package$(if $(ARCH),-$(ARCH))
PACKAGE_FLAGS = $(if $(ARCH),-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(ARCH)-toolchain.cmake)
package: deps
	@[ -z "$(ARCH)" ] || [ -f cmake/$(ARCH)-toolchain.cmake ] || \
	    { echo "pipedrain: no cmake/$(ARCH)-toolchain.cmake: ARCH may be arm64" >&2; exit 1; }
	cmake -S . -B $(PACKAGE_DIR) -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF $(PACKAGE_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target all pipedrain-static
	rm -f $(PACKAGE_DIR)/*.deb $(PACKAGE_DIR)/*.rpm
	@[ -n "$(RPM)" ] || echo "pipedrain: no .rpm, as rpmbuild is not installed: make package RPM=yes installs rpm and makes one" >&2
	@# The .deb's members take their modes from the umask.
	cd $(PACKAGE_DIR) && umask 022 && cpack $(if $(RPM),,-G DEB)
	cmake --build $(PACKAGE_DIR) --target tarball
	@ls $(PACKAGE_DIR)/*.deb $(if $(RPM),$(PACKAGE_DIR)/*.rpm) $(PACKAGE_DIR)/*.tar.gz

# Debian's and Fedora's own checkers on the packages, this machine's and 64-bit Arm's: any error or
# warning fails. What rpmlint is told to accept, each with its reason: dist/rpmlint.toml. Then the
# programs' hardening, and the same packages, byte for byte, from a second build elsewhere
# (dist/package-check.sh).
package-check: RPM = yes
package-check: package
	$(MAKE) package ARCH=arm64 RPM=yes
	lintian --fail-on error,warning build-package/*.deb build-package-arm64/*.deb
	rpmlint --strict -c dist/rpmlint.toml build-package/*.rpm build-package-arm64/*.rpm
	bash dist/package-check.sh . build-package
	bash dist/package-check.sh . build-package-arm64 arm64

# Every test once more, under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$(SANITIZE)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	@$(call CTEST,build-sanitize)

tidy: all
	clang-tidy -p $(BUILD) --quiet $(filter %.cpp,$(SOURCES))

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

# `make test` and `make run` on a fresh Debian machine, as root and as a user with sudo, from a
# clone of the last commit; needs root. Its Debian root is cached in $(BUILD)/roots.
fresh: deps
	bash tests/fresh_machine.sh $(BUILD) $(CURDIR)

# What CI runs.
check: test sanitize tidy format-check package-check fresh

clean:
	rm -rf $(BUILD) build-package build-package-arm64 build-sanitize
