// usage: modifreq_peak_rss PROGRAM [ARGUMENTS...]
// Runs the program with its standard output on /dev/null and prints its peak
// resident set in KiB. A child's peak counts what its address space held
// before exec, so a small process like this one must start it, not Python.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && dup2(null, 1) >= 0) {
            execv(argv[1], argv + 1);
        }
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        std::perror("modifreq_peak_rss");
        return 2;
    }
    std::printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
