# make run   builds the library and orbex-acquire (quietly, log in build/make-run.log)
#            and runs the main job on the simulated AI; needs only the build's packages
# make build builds everything of build/: library, tools, tests and benchmarks
# make test  builds and runs every test: normal, ASan+UBSan and TSan builds, the
#            Release builds and packages (test-package), then each fuzz target
#            for 30 s on top of its seed corpus
# make package  the Debian packages in build-package/ (docs/packaging.md)
# make fuzz  builds the fuzz targets with clang and runs each for FUZZ_SECONDS (300)
# make stress  the stop-and-start stress test for STRESS_SECONDS (60) in the TSan build
# make docs  the API reference from the public headers (build/docs/html), no warnings allowed
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300
STRESS_SECONDS ?= 60

.PHONY: all deps deps-run build run test test-normal test-asan test-tsan test-package stress fuzz fuzz-build test-fuzz bench package docs clean

all: build

deps:
	@scripts/ensure-deps.sh

deps-run:
	@scripts/ensure-deps.sh run

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBEX_BUILD_TESTS=ON -DORBEX_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

# A first build/ leaves the tests and benchmarks out; a build/ that has them
# (after make build or make test) keeps them, and only orbex-acquire and what
# it needs are brought up to date.
run: deps-run
	@if [ -f build/CMakeCache.txt ]; then cmake -S . -B build $(CMAKE_FLAGS) >/dev/null; \
	else cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBEX_BUILD_TESTS=OFF -DORBEX_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null; fi
	@echo "building liborbex32 and orbex-acquire (log: build/make-run.log)"
	@cmake --build build -j $(JOBS) --target orbex-acquire >build/make-run.log 2>&1 || \
	  { tail -n 40 build/make-run.log; echo "make run: the build failed, see build/make-run.log" >&2; exit 1; }
	@scripts/run-main.sh

test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-package
	$(MAKE) test-fuzz

test-normal:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBEX_BUILD_TESTS=ON -DORBEX_BUILD_BENCH=ON -DORBEX_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)
	ctest --test-dir build -j $(JOBS) --output-on-failure --no-tests=error

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DORBEX_SANITIZE=asan -DORBEX_BUILD_BENCH=OFF -DORBEX_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure --no-tests=error

test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DORBEX_SANITIZE=tsan -DORBEX_BUILD_BENCH=OFF -DORBEX_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -j $(JOBS) -L threaded --output-on-failure --no-tests=error

# The link stopped and started under load from six threads (tests/soak/stress_test.cpp),
# as long as asked, under ThreadSanitizer; ctest's limit for the soak folder is 900 s.
stress: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DORBEX_SANITIZE=tsan -DORBEX_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target soak_stress_test
	ORBEX_STRESS_SECONDS=$(STRESS_SECONDS) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -R '^Stress\.' --verbose --no-tests=error

# The fuzz targets: clang with libFuzzer, AddressSanitizer and UBSan (fuzz/run.sh).
fuzz-build: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DORBEX_FUZZ=ON -DORBEX_BUILD_TESTS=OFF -DORBEX_BUILD_BENCH=OFF -DORBEX_WERROR=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target orbex-fuzz

fuzz: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	fuzz/run.sh build-fuzz 30

bench: build
	@for b in build/bench/orbex-bench-*; do [ -x "$$b" ] && "$$b"; done

# Debian packages: liborbex32-1, liborbex32-dev, orbex32-tools and their -dbgsym,
# and python3-orbex32 (the Python package, architecture all),
# in build-package/, from a build for the prefix /usr with Debian's compiler flags
# (dpkg-buildflags) and the API reference; scripts/finish-debs.sh mends what
# CPack leaves short of Debian's rules (docs/packaging.md).
PACKAGE_DIR ?= build-package
package: deps
	cmake -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DORBEX_BUILD_TESTS=OFF -DORBEX_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS) >/dev/null
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	rm -rf $(PACKAGE_DIR)/docs && mkdir -p $(PACKAGE_DIR)/docs
	(cat docs/Doxyfile; echo "OUTPUT_DIRECTORY = $(PACKAGE_DIR)/docs") | doxygen -
	rm -f $(PACKAGE_DIR)/*.deb $(PACKAGE_DIR)/*.ddeb
	cd $(PACKAGE_DIR) && cpack -G DEB
	scripts/finish-debs.sh $(PACKAGE_DIR)

# The library and tools alone, in Release, with g++ and with clang++ and warnings as
# errors; each installed into a staging prefix and its orbex-acquire and Python package
# run from there; then the packages, unpacked and run (the Python package with
# /usr/bin/python3), and lintian on them (scripts/test-package.sh).
test-package: deps
	cmake -S . -B build-release-gcc -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  -DORBEX_BUILD_TESTS=OFF -DORBEX_BUILD_BENCH=OFF -DORBEX_WERROR=ON >/dev/null
	cmake --build build-release-gcc -j $(JOBS)
	cmake -S . -B build-release-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORBEX_BUILD_TESTS=OFF -DORBEX_BUILD_BENCH=OFF -DORBEX_WERROR=ON >/dev/null
	cmake --build build-release-clang -j $(JOBS)
	$(MAKE) package
	scripts/test-package.sh $(PACKAGE_DIR) build-release-gcc build-release-clang

docs: deps
	rm -rf build/docs && mkdir -p build/docs
	doxygen docs/Doxyfile
	@echo "API reference: build/docs/html/index.html"

clean:
	rm -rf build build-asan build-tsan build-fuzz build-package build-release-gcc build-release-clang
