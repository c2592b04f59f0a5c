# `make` builds build/qs4, `make run` starts it on the default simulated bench, `make test` runs every test,
# `make install` installs the program, the soak, their man pages and their bash completion.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run test bench clean configure deps asan asan-configure fuzz fuzz-coverage keyfuzz soak install

all: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target qs4

# What the program's build needs (the compiler, the report libraries, libiscsi for --iscsi), installed
# first when missing (as root). A build directory set up before a package came (or whose set-up failed
# for want of one) is configured again, so that it finds it.
deps:
	@.ci/install-deps build
	@tools/install-real-parts.sh build
	@if [ -f $(BUILD)/CMakeCache.txt ] && { [ ! -f $(BUILD)/cmake_install.cmake ] || \
	    [ -n "$$(find /var/lib/dpkg/status -newer $(BUILD)/CMakeCache.txt 2>/dev/null)" ]; }; then \
	  cmake -S . -B $(BUILD) >/dev/null; fi

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: all
	./$(BUILD)/qs4 $(ARGS)

# PREFIX (default /usr/local) and DESTDIR as usual; help2man, which makes the man pages, is installed
# first when missing (as root).
PREFIX ?=
install:
	@.ci/install-deps install
	@tools/install-real-parts.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target qs4 qs4_soak qs4_completions $$(command -v help2man >/dev/null && echo qs4_man_pages)
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The real-target tests need libiscsi and tgt: installed first when missing (as root). Configuring
# again finds libiscsi in a build directory set up before it was there.
test:
	@.ci/install-deps test
	tools/install-real-parts.sh
	@$(MAKE) --no-print-directory configure
	cmake -S . -B $(BUILD) -DQS4_REQUIRE_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target qs4 qs4_benchmarks
	./$(BUILD)/qs4_benchmarks

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan. `make keyfuzz` builds
# in the same directory with the same configuration (asan-configure), so neither target rewrites the
# other's cache and neither rebuilds the whole tree after the other.
ASAN_BUILD ?= build-asan
asan: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer build's one configuration, tests required (the keystroke fuzzer's --iscsi sessions need
# GoogleTest too, for the real-target tests' tgtd fixture).
asan-configure:
	@.ci/install-deps test
	tools/install-real-parts.sh
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS4_SANITIZE=ON -DQS4_REQUIRE_TESTS=ON >/dev/null

# libFuzzer on the bench for FUZZ_SECONDS, from the seeds in tests/fuzz/corpus/bench (build-fuzz, clang++).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@.ci/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQS4_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target bench_fuzzer
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/crashes
	./$(FUZZ_BUILD)/bench_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/crashes/ $(FUZZ_BUILD)/corpus tests/fuzz/corpus/bench

# What the bench fuzzer reaches in each bench file: FUZZ_SECONDS of fuzzing from the seeds with clang's
# source coverage (build-fuzz-cov), then the report of the bench's files (llvm-cov).
COV_BUILD ?= build-fuzz-cov
fuzz-coverage:
	@.ci/install-deps fuzz
	cmake -S . -B $(COV_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQS4_FUZZ=ON \
	  -DQS4_FUZZ_COVERAGE=ON >/dev/null
	cmake --build $(COV_BUILD) -j $(JOBS) --target bench_fuzzer
	rm -rf $(COV_BUILD)/profiles && mkdir -p $(COV_BUILD)/corpus $(COV_BUILD)/profiles
	LLVM_PROFILE_FILE=$(COV_BUILD)/profiles/run-%p.profraw ./$(COV_BUILD)/bench_fuzzer -max_total_time=$(FUZZ_SECONDS) \
	  -print_final_stats=1 $(COV_BUILD)/corpus tests/fuzz/corpus/bench
	llvm-profdata merge -sparse $(COV_BUILD)/profiles/*.profraw -o $(COV_BUILD)/bench_fuzzer.profdata
	llvm-cov report ./$(COV_BUILD)/bench_fuzzer -instr-profile=$(COV_BUILD)/bench_fuzzer.profdata \
	  $$(ls $(CURDIR)/bench/*.cpp $(CURDIR)/bench/*.h)

# Random keys and bench options piped into the sanitizer build of the program. SEED=N runs that one
# session and prints its keys; otherwise the seeds KEYFUZZ_SEEDS, for at most KEYFUZZ_SECONDS. The
# sessions' --iscsi go to a tgtd the fuzzer starts on 127.0.0.1 (tgt and GoogleTest, whose fixture
# starts it, are installed first when missing, as root). A run above KEYFUZZ_MAX_RSS_MB resident
# fails (the sanitizers' own memory is most of it).
KEYFUZZ_SEEDS ?= 1-400
KEYFUZZ_SECONDS ?= 180
KEYFUZZ_MAX_RSS_MB ?= 1024
keyfuzz: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target qs4 qs4_keyfuzz
	./$(ASAN_BUILD)/qs4_keyfuzz --program $(ASAN_BUILD)/qs4 --jobs $(JOBS) --max-rss-mb $(KEYFUZZ_MAX_RSS_MB) \
	  $(if $(SEED),--seed $(SEED),--seeds $(KEYFUZZ_SEEDS) --seconds $(KEYFUZZ_SECONDS))

# PASSES automatic-test passes on the default bench: passes, failures, bench time and wall time.
PASSES ?= 1000
soak: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target qs4_soak
	./$(BUILD)/qs4_soak $(PASSES) $(ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(COV_BUILD)
