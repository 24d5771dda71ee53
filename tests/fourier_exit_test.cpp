// The transforms' tables outlive the process's exit: a thread still
// transforming while main returns keeps finding them whole.
//
// Each run is a forked child that starts such a thread and returns from main
// while it transforms. An exit handler registered before the first transform
// runs after every static destructor of the library and keeps the process
// alive a while longer, so that a table freed at exit would be read after it
// is gone: unmapped (a large size, a crash) or reused (a small one, other
// bytes). Exit status 0 when every child exited with 0 and nothing else.
#include <modifreq/fourier.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> transformed{false};

void fail(const char* what) {
    // Not stdio: the streams may be gone by now.
    const ssize_t ignored = write(2, what, std::strlen(what));
    (void)ignored;
    _exit(3);
}

// Transforms of a large and a small size, alternately, each held to its first
// result; never returns.
[[noreturn]] void transformForever() {
    constexpr int kSizes[2] = {1 << 17, 1 << 11};
    std::vector<Complex> x[2], first[2], X[2];
    for (int s = 0; s < 2; s++) {
        const int n = kSizes[s];
        x[s].resize(n);
        for (int i = 0; i < n; i++) {
            x[s][i] = {static_cast<double>(i % 7) - 3.0, static_cast<double>(i % 5) * 0.25};
        }
        first[s].resize(n);
        X[s].resize(n);
        if (!fft(n, x[s].data(), first[s].data())) {
            fail("fourier_exit_test: fft failed before exit\n");
        }
    }
    transformed.store(true);
    for (;;) {
        for (int s = 0; s < 2; s++) {
            if (!fft(kSizes[s], x[s].data(), X[s].data())) {
                fail("fourier_exit_test: fft failed during exit\n");
            }
            if (std::memcmp(X[s].data(), first[s].data(), kSizes[s] * sizeof(Complex)) != 0) {
                fail("fourier_exit_test: other bytes during exit\n");
            }
        }
    }
}

void linger() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The child's main: returns, and so exits, while the thread transforms.
int child() {
    std::atexit(linger);
    std::thread(transformForever).detach();
    while (!transformed.load()) {
        std::this_thread::yield();
    }
    return 0;
}

}  // namespace

int main() {
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; run++) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fourier_exit_test: fork");
            return 1;
        }
        if (pid == 0) {
            return child();
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            std::perror("fourier_exit_test: waitpid");
            return 1;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "fourier_exit_test: run %d of %d: %s %d\n", run + 1, kRuns,
                         WIFSIGNALED(status) ? "killed by signal" : "exit status",
                         WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            return 1;
        }
    }
    std::printf("%d exits with a thread transforming, each clean\n", kRuns);
    return 0;
}
