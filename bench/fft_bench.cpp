// fft against FFTW: one forward transform with its tables at hand, against the
// execute of an FFTW_ESTIMATE and an FFTW_MEASURE plan (planning outside the
// timed loop); calls per second from 1 to 8 threads on disjoint arrays; and,
// with --cold=ours|fftw N, one timed first call in a fresh process.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <modifreq/fourier.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

namespace {

constexpr int kMinLog2 = 4;
constexpr int kMaxLog2 = 22;

// FFTW's own allocation for both sides, so that the alignment is the same.
struct FftwArray {
    explicit FftwArray(int n) : data(fftw_alloc_complex(n)) {}
    ~FftwArray() { fftw_free(data); }
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;
    Complex* complex() { return reinterpret_cast<Complex*>(data); }
    fftw_complex* data;
};

void fillRandom(int n, Complex* x) {
    std::mt19937_64 gen(n);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int i = 0; i < n; i++) {
        x[i] = {dist(gen), dist(gen)};
    }
}

// FFTW's planner is not thread-safe; plans are made under this lock and kept
// (FFTW's wisdom makes a second MEASURE plan of a size quick).
std::mutex planLock;

fftw_plan plan(int n, unsigned flags, fftw_complex* in, fftw_complex* out) {
    const std::lock_guard<std::mutex> lock(planLock);
    return fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
}

void BM_fft(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FftwArray x(n), X(n);
    fillRandom(n, x.complex());
    if (!fft(n, x.complex(), X.complex())) {  // builds the tables
        state.SkipWithError("fft failed");
        return;
    }
    for (auto _ : state) {
        fft(n, x.complex(), X.complex());
        benchmark::DoNotOptimize(X.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void fftwBench(benchmark::State& state, unsigned flags) {
    const int n = static_cast<int>(state.range(0));
    FftwArray x(n), X(n);
    const fftw_plan p = plan(n, flags, x.data, X.data);  // MEASURE overwrites the arrays
    fillRandom(n, x.complex());
    for (auto _ : state) {
        fftw_execute_dft(p, x.data, X.data);
        benchmark::DoNotOptimize(X.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    const std::lock_guard<std::mutex> lock(planLock);
    fftw_destroy_plan(p);
}

void BM_fftw_estimate(benchmark::State& state) {
    fftwBench(state, FFTW_ESTIMATE);
}

void BM_fftw_measure(benchmark::State& state) {
    fftwBench(state, FFTW_MEASURE);
}

void BM_ifft(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FftwArray x(n), X(n);
    fillRandom(n, X.complex());
    if (!ifft(n, x.complex(), X.complex())) {
        state.SkipWithError("ifft failed");
        return;
    }
    for (auto _ : state) {
        ifft(n, x.complex(), X.complex());
        benchmark::DoNotOptimize(x.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// FFTW's backward transform is unscaled; the division by N is timed with it,
// as ifft does it.
void BM_fftw_measure_inverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FftwArray x(n), X(n);
    fftw_plan p;
    {
        const std::lock_guard<std::mutex> lock(planLock);
        p = fftw_plan_dft_1d(n, X.data, x.data, FFTW_BACKWARD, FFTW_MEASURE);
    }
    fillRandom(n, X.complex());
    const double scale = 1.0 / n;
    for (auto _ : state) {
        fftw_execute_dft(p, X.data, x.data);
        for (int i = 0; i < n; i++) {
            x.data[i][0] *= scale;
            x.data[i][1] *= scale;
        }
        benchmark::DoNotOptimize(x.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    const std::lock_guard<std::mutex> lock(planLock);
    fftw_destroy_plan(p);
}

void everySize(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(2)->Range(1 << kMinLog2, 1 << kMaxLog2)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_fft)->Apply(everySize);
BENCHMARK(BM_fftw_estimate)->Apply(everySize);
BENCHMARK(BM_fftw_measure)->Apply(everySize);
BENCHMARK(BM_ifft)->Apply(everySize);
BENCHMARK(BM_fftw_measure_inverse)->Apply(everySize);

// Calls per second on 1, 2, 4 and 8 threads, each on arrays of its own.
void threadCounts(benchmark::internal::Benchmark* b) {
    for (int n : {16, 256, 1024, 16384}) {
        b->Arg(n);
    }
    b->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void BM_fft_threads(benchmark::State& state) {
    BM_fft(state);
}

void BM_fftw_measure_threads(benchmark::State& state) {
    fftwBench(state, FFTW_MEASURE);
}

BENCHMARK(BM_fft_threads)->Apply(threadCounts);
BENCHMARK(BM_fftw_measure_threads)->Apply(threadCounts);

// One first call of size n in this process: fft with its tables cold, or
// FFTW_ESTIMATE's plan and first execute. Prints the microseconds.
int coldCall(const char* who, int n) {
    FftwArray x(n), X(n);
    fillRandom(n, x.complex());
    std::memset(X.data, 0, sizeof(fftw_complex) * n);  // both sides find the output touched
    const auto start = std::chrono::steady_clock::now();
    if (std::strcmp(who, "ours") == 0) {
        if (!fft(n, x.complex(), X.complex())) {
            return 1;
        }
    } else {
        const fftw_plan p = fftw_plan_dft_1d(n, x.data, X.data, FFTW_FORWARD, FFTW_ESTIMATE);
        fftw_execute(p);
        fftw_destroy_plan(p);
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(X.data);
    std::printf("%.1f\n", spent.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--cold=", 7) == 0) {
        return coldCall(argv[1] + 7, std::atoi(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
