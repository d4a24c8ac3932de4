# Two commands matter: `make demo` and `make test`. Both install what is
# missing (Debian packages), configure and build.
JOBS ?= 2
BUILD ?= build/release
TESTBUILD ?= build/test
ASANBUILD ?= build/asan
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps build demo test test-normal test-asan bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPRINTPREP_TESTS=OFF -DPRINTPREP_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	rm -rf build/demo && mkdir -p build/demo && cp -R examples/. build/demo/
	$(BUILD)/printprep build/demo
	@echo
	@echo "Cleaned pages: build/demo/gray3/   Document: build/demo/pdf/print.pdf"

# The whole suite runs twice: in a normal optimised build, and under
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: test-normal test-asan

test-normal: deps
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRINTPREP_WERROR=$(WERROR) >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASANBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRINTPREP_SANITIZE=ON -DPRINTPREP_WERROR=$(WERROR) >/dev/null
	cmake --build $(ASANBUILD) -j $(JOBS)
	cd $(ASANBUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

BENCHBUILD ?= build/bench
bench:
	@bash scripts/install-deps.sh --bench
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DPRINTPREP_TESTS=OFF -DPRINTPREP_BENCH=ON >/dev/null
	cmake --build $(BENCHBUILD) -j $(JOBS)
	bash bench/run.sh $(BENCHBUILD)

clean:
	rm -rf build
