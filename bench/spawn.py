"""How the benchmarks start a process they time: posix_spawn with standard
output on /dev/null and standard error read back, timed from the spawn to the
return of wait4 (the process's exit)."""
import os
import time


def spawn_timed(argv, search_path=False):
    """Runs argv (looked up in PATH with search_path) and returns the
    monotonic nanoseconds at the spawn and at wait4's return, the wait status
    and what it wrote on standard error, which must be small: it is read once
    the process has ended."""
    spawn = os.posix_spawnp if search_path else os.posix_spawn
    null = os.open(os.devnull, os.O_WRONLY)
    read_end, write_end = os.pipe()
    try:
        start = time.monotonic_ns()
        pid = spawn(argv[0], argv, os.environ,
                    file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                  (os.POSIX_SPAWN_DUP2, write_end, 2)])
        os.close(write_end)
        write_end = -1
        _, status, _ = os.wait4(pid, 0)
        end = time.monotonic_ns()
        err = b""
        while chunk := os.read(read_end, 65536):
            err += chunk
    finally:
        os.close(null)
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    return start, end, status, err
