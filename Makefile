# Two commands matter: `make demo` and `make test`. Both install what is
# missing (Debian packages), configure and build. Every target installs the
# packages that build the tool; the test targets, package, picture, bench,
# lint and the fuzz targets also those of their own task
# (scripts/install-deps.sh).
# The installs happen once, in the one target `deps` that every other
# depends on, with the options of all the goals named on the command line:
# nothing runs beside the package manager, so `make -jN test` works.
# Builds and test runs use every CPU this process may run on (nproc counts
# those its affinity allows); JOBS=N sets another number.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
TESTBUILD ?= build/test
ASANBUILD ?= build/asan
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps build demo test test-normal test-quick test-one test-asan test-tsan test-arm64 test-s390x test-portable test-machines test-install fuzz fuzz-build fuzz-replay bench install uninstall package picture lint format clean

all: build

# The install-deps.sh options each goal needs, joined for the goals given.
deps_test := --test --fuzz
deps_test-normal := --test
deps_test-quick := --test
deps_test-one := --test
deps_test-asan := --test
deps_test-tsan := --test
deps_test-portable := --test
deps_test-arm64 := --test --arm64
deps_test-s390x := --test --s390x
deps_test-machines := --test --machines
deps_fuzz := --fuzz
deps_fuzz-build := --fuzz
deps_fuzz-replay := --fuzz
deps_package := --package
deps_picture := --picture
deps_bench := --bench
deps_lint := --lint
deps_format := --lint
DEPS_OPTIONS := $(sort $(foreach goal,$(MAKECMDGOALS),$(deps_$(goal))))

# The s390x libraries' folder (install-deps.sh --s390x fills it, the
# s390x build reads it).
S390X_SYSROOT ?= $(CURDIR)/build/s390x-sysroot

deps:
	@PRINTPREP_S390X_SYSROOT='$(S390X_SYSROOT)' bash scripts/install-deps.sh $(DEPS_OPTIONS)

# cmake's own makefiles run make in their build directory; its "Entering
# directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

CONFIGURE_RELEASE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPRINTPREP_TESTS=OFF -DPRINTPREP_WERROR=$(WERROR)

build: deps
	$(CONFIGURE_RELEASE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# For a newcomer: one line for the build (its output goes to a log, shown
# only when it fails), the tool's own lines, and where the results are.
demo: deps
	@echo "Building printprep in $(BUILD) (a minute or two the first time)..."
	@mkdir -p $(BUILD)
	@{ $(CONFIGURE_RELEASE) && cmake --build $(BUILD) -j $(JOBS) --target printprep; } >$(BUILD)/build.log 2>&1 \
	  || { cat $(BUILD)/build.log; echo "make demo: the build failed (output above, also in $(BUILD)/build.log)"; exit 1; }
	@rm -rf build/demo && mkdir -p build/demo && cp -R examples/. build/demo/
	@echo "Cleaning the sample pages of examples/, copied to build/demo:"
	@echo
	@$(BUILD)/printprep build/demo
	@echo
	@echo "Cleaned pages: build/demo/gray3/"
	@echo "Document:      build/demo/pdf/print.pdf"

# Installs bin/printprep, share/man/man1/printprep.1.gz and
# share/doc/printprep/ below PREFIX, staged below DESTDIR when set
# (make install DESTDIR=/tmp/stage PREFIX=/usr). make uninstall, with the
# same PREFIX and DESTDIR, removes those files and the folders the install
# made that are left empty (scripts/install.sh keeps the record in $(BUILD)).
PREFIX ?= /usr/local
install: build
	@DESTDIR='$(DESTDIR)' bash scripts/install.sh install $(BUILD) '$(PREFIX)'

uninstall: build
	@DESTDIR='$(DESTDIR)' bash scripts/install.sh uninstall $(BUILD) '$(PREFIX)'

# A Debian package of the Release build, in build/package/: what a plain
# build makes (the tool, its manual page, copyright and changelog), every
# date inside it that of the last commit, so the same commit gives the same
# bytes (cmake/package-date.cmake).
package: build
	cd $(BUILD) && cpack -G DEB -B '$(CURDIR)/build/package'
	@ls build/package/*.deb

# The README's picture, redrawn from the sample folder with the built tool.
picture: build
	cmake --build $(BUILD) -j $(JOBS) --target sidebyside
	bash tools/make-picture.sh $(BUILD)

# The whole suite runs twice: in a normal optimised build, and under
# AddressSanitizer and UndefinedBehaviorSanitizer; the tests of the batch
# driver, which runs pages on several threads, run a third time under
# ThreadSanitizer.
# The test across machines (a private sshd) is left out of every suite here
# (label "machines"): it has a target of its own, make test-machines.
# Their debug information is line tables (-g1): every report (a sanitizer's,
# Valgrind's, a crash's backtrace) names functions, files and lines, and the
# builds take a quarter less processor time than with full debug
# information; TESTDEBUG=-g gives a debugger the variables too. Their debug
# sections are compressed (-gz): less disk for the test build folders, read
# as usual by debuggers and sanitizer reports.
TESTDEBUG ?= -g1
CONFIGURE_TESTS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRINTPREP_TESTS=ON -DPRINTPREP_WERROR=$(WERROR) \
  -DCMAKE_CXX_FLAGS='$(CXXFLAGS) -gz' -DCMAKE_EXE_LINKER_FLAGS='$(LDFLAGS) -gz' \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 $(TESTDEBUG) -DNDEBUG'
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)
test: test-normal test-asan test-tsan fuzz-replay
	@test -d ../shared/corpus || echo "make test: ../shared/corpus is absent, so the conformance-suite cases (PngSuite, the GIF and JPEG suites) were skipped; everything else ran (doc/testing.md says what the folder holds and where each suite can be had)"
	@echo "make test: the recipes across machines (an sshd of the test's own) run separately: make test-machines"

# The optimised suite also runs the program as it ships (the Release build of
# make build) with each of its allocations failing in turn.
test-normal: deps
	$(CONFIGURE_RELEASE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target printprep
	cmake -S . -B $(TESTBUILD) $(CONFIGURE_TESTS) -DPRINTPREP_SHIPPED_PROGRAM='$(CURDIR)/$(BUILD)/printprep' >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && $(CTEST) -LE machines
	@bash scripts/skip-reasons.sh $(TESTBUILD)

# The loop for working on a change: the optimised suite without the long
# sweeps (label "sweep": every allocation failing in turn, the memory-limit
# runs), the sanitizer builds and the fuzz replay. make test runs them all.
test-quick: deps
	cmake -S . -B $(TESTBUILD) $(CONFIGURE_TESTS) >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && $(CTEST) -LE 'machines|sweep'
	@bash scripts/skip-reasons.sh $(TESTBUILD)
	@echo "make test-quick: the sweeps (ctest -L sweep), the sanitizer builds and the fuzz replay were left out; make test runs them"

# One test suite by name, T=Threshold for Threshold.*: only the test binary
# that holds it is built, in the optimised test build, and only its cases
# run.
test-one: deps
	@JOBS=$(JOBS) bash scripts/test-one.sh $(TESTBUILD) '$(T)' $(CONFIGURE_TESTS)

# At -O1, the level the sanitizers are meant for: the build takes 40 % less
# processor time than at -O2.
test-asan: deps
	cmake -S . -B $(ASANBUILD) $(CONFIGURE_TESTS) -DPRINTPREP_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 $(TESTDEBUG) -DNDEBUG' >/dev/null
	cmake --build $(ASANBUILD) -j $(JOBS)
	cd $(ASANBUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) -LE machines
	@bash scripts/skip-reasons.sh $(ASANBUILD)

# The recipes across machines (doc/many-machines.md), with GNU parallel, against an sshd
# the test starts on the loopback address. It installs the sshd binary
# without letting the system's service start (scripts/install-deps.sh
# --machines), which is why no other target runs it.
test-machines: deps
	cmake -S . -B $(TESTBUILD) $(CONFIGURE_TESTS) >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS) --target machines_test
	cd $(TESTBUILD) && $(CTEST) -L machines

# What a packager or a source builder runs, with only the build packages:
# plain cmake with the tests off and GoogleTest hidden, installed with
# DESTDIR into a scratch folder, whose files are then checked.
test-install: deps
	JOBS=$(JOBS) bash tests/package/plain-cmake.sh

# The whole suite on the POSIX-only build: none of the Linux-only calls
# (src/common/platform.h) is compiled in, so their fallbacks are tested here.
# Then the POSIX-only tool and the Linux one on the sample folder and the
# benchmark workload: every output byte for byte the same.
PORTABLEBUILD ?= build/portable
test-portable: deps
	cmake -S . -B $(PORTABLEBUILD) $(CONFIGURE_TESTS) -DPRINTPREP_PORTABLE=ON >/dev/null
	cmake --build $(PORTABLEBUILD) -j $(JOBS)
	cd $(PORTABLEBUILD) && $(CTEST) -LE machines
	@bash scripts/skip-reasons.sh $(PORTABLEBUILD)
	$(CONFIGURE_RELEASE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target printprep pagegen
	bash tests/compare-builds.sh $(BUILD) $(PORTABLEBUILD)/printprep

TSANBUILD ?= build/tsan
test-tsan: deps
	cmake -S . -B $(TSANBUILD) $(CONFIGURE_TESTS) -DPRINTPREP_TSAN=ON >/dev/null
	cmake --build $(TSANBUILD) -j $(JOBS) --target batch_test
	cd $(TSANBUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST) -R '^Batch[./]'

# The suite on arm64, cross-built into $(ARM64BUILD) (the tool at
# $(ARM64BUILD)/printprep) and run under qemu-aarch64 in user mode; tests
# that user-mode emulation cannot carry (tracing, seccomp filters, memory
# limits, Valgrind) skip or are left out there. Then the arm64 tool and the
# x86-64 one on the sample folder and the benchmark workload: every output
# byte for byte the same.
ARM64BUILD ?= build/arm64
test-arm64: deps
	cmake -S . -B $(ARM64BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake $(CONFIGURE_TESTS) >/dev/null
	cmake --build $(ARM64BUILD) -j $(JOBS)
	cd $(ARM64BUILD) && $(CTEST) -LE machines
	@bash scripts/skip-reasons.sh $(ARM64BUILD)
	$(CONFIGURE_RELEASE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target printprep pagegen
	bash tests/compare-builds.sh $(BUILD) $(ARM64BUILD)/printprep /usr/bin/qemu-aarch64

# The suite on s390x, the big-endian machine, cross-built into
# $(S390XBUILD) against the s390x libraries that install-deps.sh --s390x
# extracts into $(S390X_SYSROOT) (not installed: see there), and run under
# qemu-s390x in user mode, the sysroot its root for libraries; the tests that
# user-mode emulation cannot carry skip or are left out, as on arm64. Then
# the s390x tool and the x86-64 one on the sample folder and the benchmark
# workload: every output byte for byte the same, whatever the byte order.
S390XBUILD ?= build/s390x
test-s390x: deps
	cmake -S . -B $(S390XBUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/s390x-linux-gnu.cmake \
	  -DPRINTPREP_S390X_SYSROOT='$(S390X_SYSROOT)' $(CONFIGURE_TESTS) >/dev/null
	cmake --build $(S390XBUILD) -j $(JOBS)
	cd $(S390XBUILD) && $(CTEST) -LE machines
	@bash scripts/skip-reasons.sh $(S390XBUILD)
	$(CONFIGURE_RELEASE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target printprep pagegen
	bash tests/compare-builds.sh $(BUILD) $(S390XBUILD)/printprep /usr/bin/qemu-s390x -L '$(S390X_SYSROOT)'

# libFuzzer targets (clang), one per input surface: png, gif, jpeg, the
# PDF writer's PNG reader, and clean (decoding by content, then the threshold,
# the flood and the PNG encoder on small images), and flood (the flood
# against its rules taken literally). `make fuzz` runs each for FUZZ_SECONDS and keeps
# what it finds in fuzz/regressions/TARGET/; `make fuzz-replay` (part of
# `make test`) runs each over its seed corpus and every regression file.
FUZZBUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := png gif jpeg pdfpng clean flood
# clang++ is the Debian release's default clang, whatever its version;
# install-deps.sh --fuzz installs it with the sanitizer runtime of that same
# version (libclang-rt-dev).
fuzz-build: deps
	CXX=clang++ cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DPRINTPREP_TESTS=OFF -DPRINTPREP_FUZZ=ON >/dev/null
	cmake --build $(FUZZBUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZBUILD)/work/$$t && \
	  $(FUZZBUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 \
	    -artifact_prefix=fuzz/regressions/$$t/ $(FUZZBUILD)/work/$$t fuzz/corpus/$$t || exit 1; \
	done

fuzz-replay: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  files=$$(find fuzz/corpus/$$t fuzz/regressions/$$t -type f ! -name .keep | sort); \
	  echo "fuzz_$$t: replaying $$(echo $$files | wc -w) files"; \
	  $(FUZZBUILD)/fuzz/fuzz_$$t -rss_limit_mb=2048 -timeout=30 $$files >$(FUZZBUILD)/replay-$$t.log 2>&1 \
	    || { tail -40 $(FUZZBUILD)/replay-$$t.log; exit 1; }; \
	done; echo "fuzz replay: all inputs passed"

BENCHBUILD ?= build/bench
bench: deps
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPRINTPREP_TESTS=OFF -DPRINTPREP_BENCH=ON >/dev/null
	cmake --build $(BENCHBUILD) -j $(JOBS) --target all pagegen
	bash bench/run.sh $(BENCHBUILD)

# The style (.clang-format) and the static checks (.clang-tidy; the tests
# have their own, tests/.clang-tidy). `make lint` checks every C++ file git
# tracks against the style, then runs clang-tidy over the sources of src/
# and tests/ with the compile commands of a build folder of its own (only
# configured, never built), and prints only findings and a last line that
# says whether it passed (scripts/lint.sh); `make format` rewrites the files
# to the style.
LINTBUILD ?= build/lint
CXX_FILES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)
NO_CXX_FILES = { echo "make $@: git tracks no C++ files here (a git checkout is needed)"; exit 1; }
lint: deps
	@bash scripts/lint.sh $(LINTBUILD) $(JOBS)

format: deps
	@test -n "$(CXX_FILES)" || $(NO_CXX_FILES)
	@echo "clang-format -i (the $(words $(CXX_FILES)) C++ files git tracks)"
	@clang-format -i $(CXX_FILES)

clean:
	rm -rf build
