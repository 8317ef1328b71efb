.PHONY: run test fuzz deps build clean installer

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

# The installer package (<build>/installer/) from the release preset; its
# tests, the xvfb suite included, run on the dev build (ctest -R installer).
# JOBS=2 keeps the build to two compilers on a shared machine.
installer: deps
	cmake --preset release && cmake --build --preset release $(if $(JOBS),-j$(JOBS)) --target installer-package
