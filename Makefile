# Two commands matter: `make demo` and `make test`. Both install what is
# missing (Debian packages), configure and build.
JOBS ?= 2
BUILD ?= build/release
TESTBUILD ?= build/test
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps build demo test test-normal bench clean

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

test: deps
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRINTPREP_WERROR=$(WERROR) >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
