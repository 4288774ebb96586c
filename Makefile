# A thin front for the CMake presets. Each target first installs the Debian packages that it lacks.
#
#   make run        build the daemon and start it with config.example.toml
#   make build      build build/release/kelvarond
#   make test       build and run the tests (PRESET=debug|asan|tsan for another build, ONLY=regex for a few)
#   make interop    the tests against other people's software
#   make bench      measure the daemon under load, in about four minutes (BENCH=small only shows that it works;
#                   BENCH=history starts it on 300,000 finished calls, BENCH="history N" on N)
#   make sanitize   the tests under AddressSanitizer with the fuzz targets, then under ThreadSanitizer
#   make lint       clang-format, clang-tidy and the OpenAPI linter (make format rewrites the files)

PRESET ?= release
JOBS ?= $(shell nproc)
ONLY ?= .
BUILD := build/$(PRESET)
CTEST := ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error -R '$(ONLY)'
SOURCES = $(shell find $(wildcard src tests bench) -name '*.cpp' -o -name '*.h')

.PHONY: build run test interop bench sanitize lint format clean configure

build: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvarond

run: build
	@scripts/run-example $(BUILD)/kelvarond

test: configure
	@scripts/install-packages test
	cmake --build $(BUILD) -j $(JOBS)
	$(CTEST) -LE interop

interop: configure
	@scripts/install-packages test
	@scripts/install-packages interop
	cmake --build $(BUILD) -j $(JOBS) --target interop_tests
	$(CTEST) -L interop

bench: configure
	@scripts/install-packages test
	@scripts/install-packages bench
	cmake --build $(BUILD) -j $(JOBS) --target bench
	$(BUILD)/bench/bench $(BENCH)

sanitize:
	$(MAKE) test PRESET=asan
	$(MAKE) test PRESET=tsan

lint: configure
	@scripts/install-packages lint
	@clang-format-19 --dry-run --Werror $(SOURCES)
	cmake --build $(BUILD) -j $(JOBS)
	run-clang-tidy-19 -quiet -j $(JOBS) -p $(BUILD) '^$(CURDIR)/(src|bench)/'
	@scripts/lint-openapi

format:
	@scripts/install-packages lint
	@clang-format-19 -i $(SOURCES)

clean:
	rm -rf build

configure:
	@scripts/install-packages build
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)
