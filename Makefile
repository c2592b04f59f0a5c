# `make` builds build/qs4, `make run` starts it on the default simulated bench, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run test bench clean configure

all: configure
	cmake --build $(BUILD) -j $(JOBS) --target qs4

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: all
	./$(BUILD)/qs4 $(ARGS)

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target qs4 qs4_benchmarks
	./$(BUILD)/qs4_benchmarks

clean:
	rm -rf $(BUILD)
