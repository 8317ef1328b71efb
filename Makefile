.PHONY: run test deps build clean

run:
	scripts/run

test:
	scripts/test

deps:
	scripts/deps

build: deps
	cmake --preset dev && cmake --build --preset dev

clean:
	rm -rf build
