"""The project as another project, or a user installing it, meets it.

usage: install_test.py CASE CMAKE CXX BUILD_DIR SOURCE_DIR
CASE is one of:
  tree              `cmake --install` lays out programs, headers, libraries, the
                    CMake package, the pkg-config module and the manual pages,
                    and the installed programs run
  find_package      an outside CMake project builds against the installed package
  pkg_config        an outside program builds with `pkg-config --cflags --libs modifreq`
  add_subdirectory  an outside CMake project includes the sources: it keeps its
                    build type, flags and target names, and gets no tests
  shared            a BUILD_SHARED_LIBS=ON build installs programs that run
Exits with 77 (ctest: skipped) when a tool the case needs is missing."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
CASE, CMAKE, CXX, BUILD, SOURCE = sys.argv[1:6] if len(sys.argv) == 6 else [None] * 5
del sys.argv[1:]
CONSUMER = os.path.join(SOURCE or "", "tests", "consumer")
# A build of this project's outside users must not see the variables of ctest's run.
ENV = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "CMAKE_PREFIX_PATH", "MAKEFLAGS")}


def run(args, env=ENV):
    """The command's output; a failure shows it."""
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {p.returncode}:\n{p.stdout}")
    return p.stdout


def install(build, prefix):
    run([CMAKE, "--install", build, "--prefix", prefix])


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, files in os.walk(root) for f in files)


def libdir_of(prefix):
    """The library directory GNUInstallDirs chose (lib, lib64 or a multiarch one)."""
    for rel in files_under(prefix):
        if rel.endswith("pkgconfig/modifreq.pc"):
            return os.path.dirname(os.path.dirname(rel))
    raise AssertionError("no pkgconfig/modifreq.pc installed")


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="modifreq-install-")
        self.prefix = os.path.join(self.scratch, "prefix")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run_program(self, program, *args, expect=0):
        cwd = tempfile.mkdtemp(dir=self.scratch)
        env = {k: v for k, v in ENV.items() if k != "LD_LIBRARY_PATH"}
        p = subprocess.run([program, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, expect, p.stderr.decode(errors="replace"))
        return cwd, p.stdout

    def check_installed_programs(self):
        cwd, _ = self.run_program(os.path.join(self.prefix, "bin", "modifreq"))
        wav = os.path.join(cwd, "modifreq.WAV")
        self.assertEqual(os.path.getsize(wav), 89644)
        _, trace = self.run_program(os.path.join(self.prefix, "bin", "wavtrace"), wav)
        self.assertTrue(trace.endswith(b"close file\nfile closed\n"), trace[-200:])

    def build_consumer(self, *cache_args):
        build = os.path.join(self.scratch, "consumer-build")
        run([CMAKE, "-S", CONSUMER, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}", *cache_args])
        run([CMAKE, "--build", build, "-j", "2"])
        return build

    def check_consumer(self, program):
        _, out = self.run_program(program)
        self.assertIn(b"consumer: ok\n", out)

    def test(self):
        getattr(self, "case_" + CASE)()

    def case_tree(self):
        install(BUILD, self.prefix)
        libdir = libdir_of(self.prefix)
        cmake_dir = os.path.join(libdir, "cmake", "modifreq")
        expected = {
            "bin/modifreq", "bin/wavtrace",
            "include/modifreq/wavdata.h", "include/modifreq/fourier.h",
            "include/modifreq/exact_float.h",
            os.path.join(libdir, "libmodifreq_wavdata.a"),
            os.path.join(libdir, "libmodifreq_fourier.a"),
            os.path.join(cmake_dir, "modifreqConfig.cmake"),
            os.path.join(cmake_dir, "modifreqConfigVersion.cmake"),
            os.path.join(cmake_dir, "modifreqTargets.cmake"),
            os.path.join(libdir, "pkgconfig", "modifreq.pc"),
            "share/man/man1/modifreq.1", "share/man/man1/wavtrace.1",
        }
        installed = set(files_under(self.prefix))
        self.assertLessEqual(expected, installed)
        # Besides those, only the per-configuration part of the exported targets.
        for extra in installed - expected:
            self.assertRegex(extra, r"cmake/modifreq/modifreqTargets-[a-z]+\.cmake$")
        self.check_installed_programs()

    def case_find_package(self):
        install(BUILD, self.prefix)
        build = self.build_consumer(f"-DCMAKE_PREFIX_PATH={self.prefix}")
        self.check_consumer(os.path.join(build, "consumer"))

    def case_pkg_config(self):
        pkg_config = shutil.which("pkg-config")
        if pkg_config is None:
            print("pkg-config is not installed (apt-get install pkg-config)")
            sys.exit(SKIP)
        install(BUILD, self.prefix)
        env = dict(ENV, PKG_CONFIG_PATH=os.path.join(self.prefix, libdir_of(self.prefix), "pkgconfig"))
        flags = run([pkg_config, "--cflags", "--libs", "modifreq"], env=env).split()
        program = os.path.join(self.scratch, "consumer")
        run([CXX, os.path.join(CONSUMER, "consumer.cpp"), "-o", program, *flags])
        self.check_consumer(program)

    def case_add_subdirectory(self):
        build = self.build_consumer("-DMODIFREQ_USE=add_subdirectory",
                                    f"-DMODIFREQ_SOURCE_DIR={SOURCE}",
                                    "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS=-DPARENT_FLAG")
        self.check_consumer(os.path.join(build, "consumer"))
        self.assertIn("Total Tests: 0", run([os.path.join(os.path.dirname(CMAKE), "ctest"), "-N", "--test-dir", build]))

    def case_shared(self):
        build = os.path.join(self.scratch, "shared-build")
        run([CMAKE, "-S", SOURCE, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}",
             "-DBUILD_SHARED_LIBS=ON", "-DMODIFREQ_BUILD_TESTS=OFF", "-DMODIFREQ_BUILD_BENCH=OFF"])
        run([CMAKE, "--build", build, "-j", "2"])
        install(build, self.prefix)
        libdir = libdir_of(self.prefix)
        for lib in ("libmodifreq_wavdata.so", "libmodifreq_fourier.so"):
            self.assertTrue(os.path.exists(os.path.join(self.prefix, libdir, lib)), lib)
        # Moved elsewhere, the installed tree still runs: the programs look for
        # their libraries relative to themselves.
        moved = os.path.join(self.scratch, "moved")
        shutil.move(self.prefix, moved)
        self.prefix = moved
        self.check_installed_programs()


if __name__ == "__main__":
    if CASE is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
