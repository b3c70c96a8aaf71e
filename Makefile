# Entry points of the README. Every target installs what it needs first (scripts/install-deps).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 30

.PHONY: all build run test test-release test-asan test-tsan fuzz fuzz-smoke bench clean deps \
	install package package-check service-check

all: build

deps:
	@scripts/install-deps test

build:
	@scripts/install-deps build
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -Dversion="$(or $(version),develop)" >/dev/null
	cmake --build build -j $(JOBS)

# Options pass through: make run ARGS="--port 9090 --log.level debug"
run: build
	./build/kestrel-vitrine $(ARGS)

# Release-mode tests, then the engine and logger again under ThreadSanitizer, then everything again
# under AddressSanitizer + UndefinedBehaviorSanitizer; the last line is ctest's summary of that run.
# Each stage says when it begins, counted from the start, so a slow machine shows where time goes.
TEST_STAGES := test-release test-tsan fuzz-smoke test-asan
test:
	@scripts/install-deps test
	@start=$$(date +%s); for stage in $(TEST_STAGES); do \
		echo "make test: $$stage begins at $$(( $$(date +%s) - start )) s"; \
		$(MAKE) --no-print-directory $$stage || exit $$?; \
	done

test-release:
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

test-tsan:
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS) --target thread-checked
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan

test-asan:
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=address >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

fuzz-build:
	cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DKV_BUILD_FUZZERS=ON -DKV_BUILD_TESTS=OFF -DKV_WERROR=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)

# Every harness on its corpus for FUZZ_SECONDS seconds each (CI: about 30 s), JOBS at a time.
fuzz-smoke: fuzz-build
	fuzz/run-all build-fuzz $(FUZZ_SECONDS) $(JOBS)

fuzz: fuzz-build
	fuzz/run-all build-fuzz $(or $(seconds),600) $(JOBS)

# The benchmark build adds the micro-benchmarks and the reference responders bench/run measures
# against (bench/responders, never installed).
bench:
	@scripts/install-deps bench
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCHMARKS=ON >/dev/null
	cmake --build build -j $(JOBS)
	bench/run
	bench/soak --binary build/kestrel-vitrine
	bench/rolling --binary build/kestrel-vitrine

# Operators: install (PREFIX, DESTDIR honoured), the Debian package, and a check of that package
# installed on this machine (with apt-get, removed again afterwards).
PREFIX ?= /usr/local

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The package's binary is the Release build compiled with -g as well (which changes no generated
# code): its debug information, detached into the package, gives the installed server's profiles
# their source lines.
package:
	@scripts/install-deps package
	cmake -S . -B build-package $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
		-DKV_BUILD_TESTS=OFF -Dversion="$(or $(version),develop)" >/dev/null
	cmake --build build-package -j $(JOBS)
	rm -f build-package/kestrel-vitrine_*.deb
	cd build-package && cpack
	@ls build-package/kestrel-vitrine_*.deb

package-check: package
	scripts/package-check build-package/kestrel-vitrine_*.deb

# The package under a real systemd in a booted Debian 12 container: install, readiness, restart,
# reload and upgrade under load, remove, purge (scripts/service-check; a few minutes, the first
# run longer while debootstrap builds the root it keeps in /var/tmp).
service-check: package
	scripts/service-check build-package

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz build-package
