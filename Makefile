# Thin wrapper over CMake: `make run` builds and runs the program, `make test`
# builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build run test clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/main/modifreq

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# `make plot` renders one run as PNG images into plots/ (PLOTS=dir to choose);
# needs gnuplot-nox and sox (apt-get install gnuplot-nox sox; installed when run as root).
PLOTS ?= plots
.PHONY: plot
plot: build
	python3 tools/plot.py ./$(BUILD)/src/main/modifreq $(PLOTS)

# Speed against FFTW, as ratios of medians (not part of `make test`).
BENCH_BUILD ?= build-bench
.PHONY: bench
bench:
	bench/run $(BENCH_BUILD)
