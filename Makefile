# The two commands a newcomer needs are `make run` and `make test`; the rest serve the developers.
BUILD      ?= build
JOBS       ?= $(shell nproc)
PORT       ?= 8080
PREFIX     ?= /usr/local
CMAKE_ARGS ?=
CTEST      = ctest --output-on-failure -j $(JOBS) --timeout 300

ASAN_FLAGS = -DTRIHTTPD_SANITIZE=address,undefined
TSAN_FLAGS = -DTRIHTTPD_SANITIZE=thread

.PHONY: all deps build run test test-release test-clang test-asan test-tsan lint install deb bench fuzz soak flake-check clean

all: build

# Installs only what a fresh machine lacks; a machine that has everything pays one dpkg query.
deps:
	@bash scripts/install-deps.sh

# The server alone, which needs cmake, ninja and g++ and nothing of the tests.
build:
	@bash scripts/install-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIHTTPD_TESTS=OFF -DTRIHTTPD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target trihttpd compressed_docs

run: build
	cd examples && ../$(BUILD)/trihttpd -p $(PORT) -s static -data data -docs docs

# Every test in the release build, then again under AddressSanitizer with UndefinedBehaviorSanitizer
# and under ThreadSanitizer; warnings are errors with g++ and with clang. Each build replays the
# fuzz corpora through their targets' checks and compiles the soak and benchmark load clients;
# the release build compiles the micro-benchmarks too. Those clients only run by hand. Last comes
# make lint. Each suite runs whether or not the ones before it passed; a table of them ends the run.
test: deps
	@BUILD=$(BUILD) bash scripts/test-all.sh "$(MAKE)"

test-release: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=ON -DTRIHTTPD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && $(CTEST)

# clang builds the code only (the fuzzers need it warning-free); the suites run with g++'s builds.
test-clang: deps
	CXX=clang++ cmake -S . -B $(BUILD)-clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)-clang -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=ON $(ASAN_FLAGS) $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=ON $(TSAN_FLAGS) $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST)

# Formatting, clang-tidy over the release build's compile commands, and the include layers.
lint: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=ON -DTRIHTTPD_BENCH=ON $(CMAKE_ARGS) >/dev/null
	bash scripts/lint.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb: build
	cd $(BUILD) && cpack -G DEB

bench:
	bash bench/run.sh

fuzz:
	bash fuzz/run.sh

soak:
	bash tests/soak/run.sh

# The three builds' suites FLAKE_RUNS times each (default 20) on CPUs kept busy by other work,
# naming every test that failed even once; FLAKE_ONLY_FAILED=1 runs again only the tests that
# failed in the last check (see scripts/flake-check.sh for its settings).
flake-check: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=ON -DTRIHTTPD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=ON $(ASAN_FLAGS) $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRIHTTPD_WERROR=ON -DTRIHTTPD_TESTS=ON $(TSAN_FLAGS) $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	bash scripts/flake-check.sh $(BUILD) $(BUILD)-asan $(BUILD)-tsan

clean:
	rm -rf $(BUILD) $(BUILD)-clang $(BUILD)-asan $(BUILD)-tsan
