# The two commands: `make run` and `make test`. Both install missing Debian packages first
# (as root), then build with CMake and Ninja.
JOBS ?= $(shell nproc)

.PHONY: run test bench build deps test-deps clean install

deps:
	@scripts/install-deps.sh build

test-deps:
	@scripts/install-deps.sh test

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRORO_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/rorozavari

test: test-deps
	@scripts/test.sh

bench: test-deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRORO_TESTS=OFF -DRORO_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/bench.sh build-bench

# Installs the program with its desktop entry and icon; PREFIX and DESTDIR as usual.
PREFIX ?= /usr/local
install: build
	install -Dm755 build/rorozavari $(DESTDIR)$(PREFIX)/bin/rorozavari
	install -Dm644 data/app.rorozavari.desktop.desktop $(DESTDIR)$(PREFIX)/share/applications/app.rorozavari.desktop.desktop
	install -Dm644 data/app.rorozavari.desktop.svg $(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps/app.rorozavari.desktop.svg

clean:
	rm -rf build build-test build-bench
