# Quick start: `make demo` and `make test` do all the set-up on a fresh Debian machine.
BUILD ?= build
JOBS  ?= 2
DEBIAN_PACKAGES = cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev \
                  pkgconf dpkg-dev python3-setuptools python3-pip python3-venv python3-numpy python3-pytest python3-matplotlib \
                  mosquitto mosquitto-clients libmosquitto-dev libcli11-dev lintian \
                  libcpp-httplib-dev nlohmann-json3-dev libjs-dygraphs libfftw3-dev
# Only the tests need a browser: the live monitor's page is checked in headless Chromium.
TEST_DEBIAN_PACKAGES = chromium chromium-driver python3-selenium
# Line tables (-g1) are what a backtrace or a profile of an optimised build needs; full debug
# information would double the compile time of a fresh build for variables nobody inspects.
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
               -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# `make test WINDOWS=0` skips the Windows build and its run under Wine.
WINDOWS ?= 1

.PHONY: all deps test-deps configure build demo test package check-platform-headers check-layers windows clean

all: build

# Installs the Debian packages named in $(1) that are missing (as root).
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else echo "Run as root (or install:$$missing)"; exit 1; fi; \
	fi
endef

deps:
	$(call install_missing,$(DEBIAN_PACKAGES))

test-deps:
	$(call install_missing,$(TEST_DEBIAN_PACKAGES))

# `make deps` installs every optional dependency, so a build here that lacks one is a fault:
# VQ_REQUIRE_ALL_DEPS makes it fail instead of leaving that part and its tests out.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DVQ_REQUIRE_ALL_DEPS=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The main job: a simulated card streams live reports (the rate goes from 1 s to 50 ms on
# the way), then the stability of one of its channels measured every 10 ms, as a table and
# as a plot. Builds only what it runs (the library, the analysis and vqtool).
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vqtool
	@echo
	@echo "What follows: the library reads a simulated card (DemoData) with four 10 MHz channels."
	@echo "First 3 s of its report lines (a # line names the columns; phase counts cycles since the start),"
	@echo "then the Allan deviations of channel 1 from 6 s of 10-ms measurements, and a plot of them."
	@echo
	$(BUILD)/tools/vqtool stream DemoData --seconds 3 --cmd 01 --at 1:25 --no-timestamps --header
	$(BUILD)/tools/vqtool stability DemoData --channel 1 --cmd 23 --seconds 6 --dev oadev,mdev --plot $(BUILD)/demo-stability.png

check-platform-headers:
	@scripts/check-platform-headers.sh

check-layers:
	@scripts/check-layers.sh

# The Python package's figures are compared with allantools where a copy lies beside the
# repository (VQ_ALLANTOOLS_PATH); without one those tests skip, which the skip check refuses.
ALLANTOOLS_BESIDE := $(wildcard $(abspath ..)/shared/allantools)
export VQ_ALLANTOOLS_PATH ?= $(ALLANTOOLS_BESIDE)

# No retries: a test fails or passes on its first run. Every skip is printed with its reason,
# and one that tests/expected-skips.txt does not allow here fails the run.
test: build test-deps check-platform-headers check-layers
	@rm -rf $(BUILD)/pytest
	status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --output-junit $(abspath $(BUILD))/junit.xml || status=$$?; \
	  scripts/check-skips.py --platform linux $(BUILD)/junit.xml || status=1; exit $$status
	@if [ "$(WINDOWS)" != 0 ]; then JOBS=$(JOBS) scripts/run-windows-tests.sh; fi

# The Debian packages into $(BUILD)/: libvq-library21 (the libraries and udev rules),
# libvq-library-dev, vq-tools (vqtool) and python3-vq; `dpkg -i $(BUILD)/*.deb` installs them.
# Builds only what they hold, not the tests and benchmarks.
package: configure
	@cmake --build $(BUILD) -j $(JOBS) --target VQ_Library_64 vq_stability vqtool
	@cd $(BUILD) && cpack -G DEB

# The Windows DLL and test programs, cross-built into build-win.
windows:
	@JOBS=$(JOBS) scripts/run-windows-tests.sh --build-only

clean:
	rm -rf $(BUILD) build-*
