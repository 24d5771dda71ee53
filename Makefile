# Thin wrapper over CMake: `make run` builds and runs the program, `make test`
# builds and runs every test. The build's own messages go to stderr, so that
# `make run > out.txt` holds exactly what the program prints. CMAKE_GENERATOR
# in the environment chooses the generator; with a multi-configuration one
# ("Ninja Multi-Config") CONFIG picks the configuration built and tested.
BUILD ?= build
CONFIG ?= Release
JOBS ?= $(shell nproc)

# The programs' directory: bin/ of the build, bin/<config>/ with a
# multi-configuration generator.
bindir = $$(if [ -d $(BUILD)/bin/$(CONFIG) ]; then echo $(BUILD)/bin/$(CONFIG); else echo $(BUILD)/bin; fi)

.PHONY: all build run test clean

all: build

$(BUILD)/CMakeCache.txt:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CONFIG) >&2

build: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) --config $(CONFIG) >&2

# Only the program is built for a run, quietly unless something goes wrong.
run: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) --config $(CONFIG) --target modifreq >&2
	@"$(bindir)/modifreq"

# After CTest's summary, the reason each skipped test gave.
# $(call ctest,build directory,configuration,ctest options)
ctest = status=0; ctest --test-dir $(1) -C $(2) --output-on-failure -j $(JOBS) \
	--output-junit $(abspath $(1))/Testing/results.xml $(3) || status=$$?; \
	if command -v python3 > /dev/null; then python3 tests/skip_reasons.py $(1)/Testing/results.xml; fi; \
	exit $$status

test: build
	@$(call ctest,$(BUILD),$(CONFIG),--no-tests=error)

# The exact_sources_test.* tests compile the Fourier unit's sources with flags
# of their own, whatever the build's: `make test` runs them, the suites of
# other builds below leave them out.
OWN_BUILD_TESTS = -E '^exact_sources_test\.'

clean:
	rm -rf $(BUILD)

# `make install` installs the build into PREFIX, staged under DESTDIR when it is
# set (a package's staging directory); COMPONENT=Runtime or Development installs
# that part alone. `make package` writes the .tar.gz and the .deb into PACKAGES.
PREFIX ?= /usr/local
PACKAGES ?= $(BUILD)/packages
.PHONY: install package

install: build
	cmake --install $(BUILD) --config $(CONFIG) --prefix "$(PREFIX)" \
		$(if $(COMPONENT),--component $(COMPONENT))

package: build
	cpack --config $(BUILD)/CPackConfig.cmake -C $(CONFIG) -B "$(PACKAGES)"

# `make plot` renders one run as PNG images into plots/ (PLOTS=dir to choose);
# needs gnuplot-nox and sox (apt-get install gnuplot-nox sox; installed when run as root).
PLOTS ?= plots
.PHONY: plot
plot: build
	python3 tools/plot.py "$(bindir)/modifreq" $(PLOTS)

# Speed against FFTW (Debian's and one built for this processor, once, into
# the build tree), KissFFT and libsndfile, as medians of per-round ratios (not
# part of `make test`); bench-transforms: the transforms and the whole run only.
BENCH_BUILD ?= build-bench
.PHONY: bench bench-transforms
bench:
	@bench/run $(BENCH_BUILD)

bench-transforms:
	@bench/run $(BENCH_BUILD) transforms

# The whole suite built with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the test that triggered it. The
# benchmarks are built there too (those whose libraries are installed), so
# that the suite's builds compile them.
SANITIZE_BUILD ?= build-sanitize
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: test-sanitize test-tsan fuzz-build fuzz

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DMODIFREQ_SANITIZE=ON -DMODIFREQ_BUILD_BENCH=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --config RelWithDebInfo
	@export $(SANITIZER_ENV); $(call ctest,$(SANITIZE_BUILD),RelWithDebInfo,$(OWN_BUILD_TESTS))

# The transforms' concurrency test under ThreadSanitizer (clang++): many threads
# meeting cold tables of different sizes and of the same size at once.
TSAN_BUILD ?= build-tsan
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DMODIFREQ_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --config RelWithDebInfo --target fourier_test
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) -C RelWithDebInfo \
		--output-on-failure --no-tests=error -R '^[a-z0-9]+\.AgainstReference\.Concurrent'

# A bounded libFuzzer run of the reader (ASan + UBSan) from the generated seed
# corpus; FUZZ_TIME seconds, FUZZ_WORKERS parallel processes. New inputs go to
# $(FUZZ_BUILD)/corpus, crashing inputs to $(FUZZ_BUILD)/crash-*.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_WORKERS ?= 1
FUZZ_FLAGS = -rss_limit_mb=512 -malloc_limit_mb=64 -timeout=5

fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DMODIFREQ_SANITIZE=ON -DMODIFREQ_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --config RelWithDebInfo --target wavload_fuzz

fuzz: fuzz-build
	rm -rf $(FUZZ_BUILD)/seeds
	python3 fuzz/make_corpus.py $(FUZZ_BUILD)/seeds
	mkdir -p $(FUZZ_BUILD)/corpus
	$(SANITIZER_ENV) $(FUZZ_BUILD)/fuzz/wavload_fuzz $(FUZZ_FLAGS) \
		-max_total_time=$(FUZZ_TIME) -fork=$(FUZZ_WORKERS) \
		-artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/seeds

# Every GoogleTest program (the list the tests' registration writes) under
# valgrind memcheck, the program too, as run_test starts it: any memory error or
# definitely lost block fails.
VALGRIND_BUILD ?= build-valgrind
VALGRIND = valgrind --quiet --error-exitcode=99 --leak-check=full \
	--errors-for-leak-kinds=definite --trace-children=yes \
	--trace-children-skip='*python*,*/sh,*/bash'

.PHONY: test-valgrind

test-valgrind:
	cmake -S . -B $(VALGRIND_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(VALGRIND_BUILD) -j $(JOBS) --config RelWithDebInfo
	for t in $$(cat $(VALGRIND_BUILD)/tests/gtest-programs-RelWithDebInfo.txt); do \
		$(VALGRIND) $$t --gtest_brief=1 || exit 1; \
	done

# The tests labelled "exact" (the transforms' bit identity with the
# straightforward form and with x86-64's digests, the run's golden output) on
# builds a user may make: built for their own machine at -O3 (test-native),
# with clang++ (test-clang), and for other processors (test-cross: 64-bit and
# 32-bit Arm and big-endian IBM Z under qemu-user, 32-bit x86 run by the kernel;
# test-cross-more: 64-bit RISC-V and POWER, little- and big-endian, under qemu-user),
# cross-compiled with Debian's g++-<triple>, with GoogleTest built from
# Debian's sources in /usr/src/googletest. Each builds only what those tests run
# (the target tests_exact).
NATIVE_BUILD ?= build-native
CLANG_BUILD ?= build-clang
EXACT_TARGETS = tests_exact
# $(call exact-tests,build directory,CMake options,targets)
exact-tests = cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=Release $(2) && \
	cmake --build $(1) -j $(JOBS) --config Release --target $(3) && \
	ctest --test-dir $(1) -C Release --output-on-failure --no-tests=error -j $(JOBS) -L exact \
		$(OWN_BUILD_TESTS)

.PHONY: test-native test-clang test-cross test-cross-more test-twiddles

test-native:
	$(call exact-tests,$(NATIVE_BUILD),"-DCMAKE_CXX_FLAGS=-O3 -march=native",$(EXACT_TARGETS))

test-clang:
	$(call exact-tests,$(CLANG_BUILD),-DCMAKE_CXX_COMPILER=clang++,$(EXACT_TARGETS))

# Off x86-64 the baseline Fourier unit is the unit itself: not tested twice.
# $(call cross-tests,triple): in build-<triple>, with cmake/<triple>.cmake.
cross-tests = $(call exact-tests,build-$(1),-DCMAKE_TOOLCHAIN_FILE=cmake/$(1).cmake \
	-DMODIFREQ_GOOGLETEST_SOURCE=/usr/src/googletest,$(EXACT_TARGETS))

test-cross:
	$(call cross-tests,aarch64-linux-gnu)
	$(call cross-tests,arm-linux-gnueabihf)
	$(call cross-tests,s390x-linux-gnu)
	$(call cross-tests,i686-linux-gnu)

test-cross-more:
	$(call cross-tests,riscv64-linux-gnu)
	$(call cross-tests,powerpc64le-linux-gnu)
	$(call cross-tests,powerpc64-linux-gnu)

# Every twiddle of every size up to 2^30 against x86-64's libm (x86-64 only; a
# few minutes on all cores): the exceptions found must be the table compiled
# in, and the tables as filled must hold libm's values entry by entry.
TWIDDLE_THREADS ?= $(JOBS)
test-twiddles: $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) --config $(CONFIG) --target twiddle_exceptions >&2
	./$(BUILD)/tests/twiddle_exceptions 30 $(TWIDDLE_THREADS) 30 > $(BUILD)/twiddle_exceptions.inc
	diff src/fourier/twiddle_exceptions.inc $(BUILD)/twiddle_exceptions.inc
