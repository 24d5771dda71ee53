// One forward transform with its twiddles at hand: fft against FFTW's execute.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include <modifreq/fourier.h>

namespace {

constexpr int kMinLog2 = 10;
constexpr int kMaxLog2 = 22;

std::vector<Complex> randomSignal(int n) {
    std::mt19937_64 gen(n);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<Complex> x(n);
    for (Complex& c : x) {
        c = {dist(gen), dist(gen)};
    }
    return x;
}

void BM_fft(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<Complex> x = randomSignal(n);
    std::vector<Complex> X(n);
    // The first call computes the twiddle table; later ones find it.
    if (!fft(n, x.data(), X.data())) {
        state.SkipWithError("fft failed");
        return;
    }
    for (auto _ : state) {
        fft(n, x.data(), X.data());
        benchmark::DoNotOptimize(X.data());
        benchmark::ClobberMemory();
    }
}

void BM_fftw(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<Complex> x = randomSignal(n);
    fftw_complex* in = fftw_alloc_complex(n);
    fftw_complex* out = fftw_alloc_complex(n);
    // Planned as the run's twin plans (FFTW_ESTIMATE), before the input is filled.
    const fftw_plan plan = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; i++) {
        in[i][0] = x[i].re;
        in[i][1] = x[i].im;
    }
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
}

BENCHMARK(BM_fft)
    ->RangeMultiplier(2)
    ->Range(1 << kMinLog2, 1 << kMaxLog2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fftw)
    ->RangeMultiplier(2)
    ->Range(1 << kMinLog2, 1 << kMaxLog2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
