.PHONY: run test fuzz deps build clean installer installer-e2e

# make hands its recipes only the environment variables whose names are plain
# identifiers, so configuration overrides named after dotted keys
# (SERVER.PORT=8080) would be lost on the way to the scripts. Those given in
# the environment (env SERVER.PORT=8080 make run) or on the command line
# (make run SERVER.PORT=8080) are passed on explicitly.
quote = '$(subst ','\'',$(1))'
dotted := $(foreach v,$(.VARIABLES),$(if $(findstring .,$(v)),$(if $(filter environment command,$(firstword $(origin $(v)))),$(v))))
forward := $(foreach v,$(dotted),$(call quote,$(v)=$($(v))))

run:
	env $(forward) scripts/run

# After the gcc tests, every fuzz target over its committed corpus (no new
# inputs: `make fuzz` is for fuzzing).
test:
	env $(forward) scripts/test
	scripts/fuzz

# One fuzz target by hand: make fuzz TARGET=json SECONDS=600
fuzz:
	scripts/fuzz $(TARGET) $(SECONDS)

deps:
	scripts/deps

build: deps
	cmake --preset dev && cmake --build --preset dev

clean:
	rm -rf build

# The installer package from the release preset, web client included:
# build/release/installer-package/ holds only what is installed, stripped;
# the debug information is in build/release/installer-package-debug/. Its
# tests, the xvfb suite included, run on the dev build (ctest -R installer).
# JOBS=2 keeps the build to two compilers on a shared machine.
installer: deps
	scripts/web
	cmake --preset release && cmake --build --preset release $(if $(JOBS),-j$(JOBS)) --target installer-package
	cmake -DPACKAGE=$(CURDIR)/build/release/installer-package -DREADELF=readelf -DMAX_MB=60 \
	  -P installer/check_package.cmake

# The page's end-to-end test (built by the dev preset) on release-built
# programs: the release package, with its installer program built with the
# test hooks that let the test drive the page.
installer-e2e: installer
	cmake --build --preset release $(if $(JOBS),-j$(JOBS)) --target installer-e2e-package
	cmake --preset dev && cmake --build --preset dev $(if $(JOBS),-j$(JOBS)) --target installer_page_e2e_tests
	ORBANA_INSTALLER_PACKAGE_DIR=$(CURDIR)/build/release/installer-e2e-package \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/installer/tests/xvfb/lsan.supp \
	  xvfb-run -a -s "-screen 0 1280x1024x24" build/dev/installer/shell/installer_page_e2e_tests
