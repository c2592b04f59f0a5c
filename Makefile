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

# The real-target tests need libiscsi and tgt: installed first when missing (as root), and a build
# directory configured before libiscsi was there is configured again.
test:
	tools/install-iscsi-deps.sh
	@$(MAKE) --no-print-directory configure
	@if pkg-config --exists libiscsi && ! grep -q '^LIBISCSI_FOUND:INTERNAL=1$$' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD); fi
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target qs4 qs4_benchmarks
	./$(BUILD)/qs4_benchmarks

clean:
	rm -rf $(BUILD)
