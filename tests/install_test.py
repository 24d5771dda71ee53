"""The project as another project, or a user installing it, meets it.

usage: install_test.py CASE CMAKE CXX BUILD_DIR CONFIG SOURCE_DIR
CASE is one of:
  prefix            installs BUILD_DIR into BUILD_DIR/tests/install_test_prefix,
                    the tree the next four cases share (their CTest fixture)
  tree              `cmake --install` lays out programs, headers, libraries, the
                    CMake package, the pkg-config modules and the manual pages,
                    and the installed programs run
  find_package      an outside CMake project builds against the installed
                    package: programs, and a shared library of its own over the
                    static libraries
  components        find_package(modifreq COMPONENTS ...) gives the components
                    asked for and no others; an unknown one fails, saying why
  pkg_config        outside programs and a shared library build with the
                    pkg-config modules; modifreq_fourier brings no WAV library
  system_prefix     a DESTDIR staging install for /usr: the modules name /usr,
                    pkg-config prints nothing but -l flags for them, and the
                    staged CMake package builds an outside project
  moved_prefix      an installed tree moved elsewhere still builds outside
                    projects (CMake package; pkg-config --define-prefix)
  add_subdirectory  an outside CMake project includes the sources: it keeps its
                    build type, flags and target names, and gets no tests
  shared            a BUILD_SHARED_LIBS=ON build installs programs that run,
                    and libraries that export their public API only, which is
                    all an outside project needs
  no_googletest     configured without GoogleTest, the project says what it
                    leaves out and still registers the tests that need none
  no_pkg_config     without pkg-config, the pkg_config case skips and says why
  make_run          `make run` with CMAKE_GENERATOR="Ninja Multi-Config" prints
                    what the program prints, and nothing else
Exits with 77 (ctest: skipped), printing "SKIPPED: reason", when a tool the case
needs is missing."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
ARGS = sys.argv[1:7] if len(sys.argv) == 7 else None
CASE, CMAKE, CXX, BUILD, CONFIG, SOURCE = ARGS or [None] * 6
del sys.argv[1:]
CONSUMER = os.path.join(SOURCE or "", "tests", "consumer")
INSTALLED = os.path.join(BUILD or "", "tests", "install_test_prefix")
CTEST = os.path.join(os.path.dirname(CMAKE or ""), "ctest")
# The outside projects are built the same way whatever this build's generator
# and environment: they must not see the variables of ctest's run.
ENV = {k: v for k, v in os.environ.items()
       if k not in ("DESTDIR", "CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "MAKEFLAGS", "MFLAGS",
                    "MAKELEVEL", "CMAKE_GENERATOR", "CMAKE_BUILD_TYPE", "CMAKE_CONFIG_TYPE")}


def run(args, env=ENV, expect=0):
    """The command's output; another exit status than the one expected shows it."""
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != expect:
        raise AssertionError(f"{' '.join(args)} exited with {p.returncode}:\n{p.stdout}")
    return p.stdout


def install(build, prefix, env=ENV):
    run([CMAKE, "--install", build, "--config", CONFIG, "--prefix", prefix], env=env)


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

    def configure_consumer(self, *cache_args, expect=0):
        build = tempfile.mkdtemp(prefix="consumer-build-", dir=self.scratch)
        out = run([CMAKE, "-S", CONSUMER, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}", *cache_args],
                  expect=expect)
        return build, out

    def build_consumer(self, *cache_args):
        build, _ = self.configure_consumer(*cache_args)
        run([CMAKE, "--build", build, "-j", "2"])
        return build

    def check_consumer(self, program):
        _, out = self.run_program(program)
        self.assertIn(b"consumer: ok\n", out)

    def check_consumers(self, build, programs=("consumer", "fourier_consumer", "via_plugin")):
        for program in programs:
            self.check_consumer(os.path.join(build, program))

    def pkg_config(self):
        pkg_config = shutil.which("pkg-config", path=ENV.get("PATH"))
        if pkg_config is None:
            self.skipTest("pkg-config is not installed (apt-get install pkg-config)")
        return pkg_config

    def compile(self, name, flags, *extra):
        """Compiles tests/consumer/<name>.cpp into the scratch directory, as a user would."""
        output = os.path.join(self.scratch, name)
        run([CXX, os.path.join(CONSUMER, name + ".cpp"), *extra, "-o", output, *flags])
        return output

    def use_installed_tree(self):
        """The prefix the fixture installed, which these cases only read."""
        if not os.path.isdir(INSTALLED):
            self.fail(f"{INSTALLED} is missing: the fixture install_test_prefix did not run")
        self.prefix = INSTALLED

    def test(self):
        getattr(self, "case_" + CASE)()

    def case_prefix(self):
        shutil.rmtree(INSTALLED, ignore_errors=True)
        install(BUILD, INSTALLED)

    def case_tree(self):
        self.use_installed_tree()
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
            os.path.join(cmake_dir, "modifreq_wavdataTargets.cmake"),
            os.path.join(cmake_dir, "modifreq_fourierTargets.cmake"),
            os.path.join(libdir, "pkgconfig", "modifreq.pc"),
            os.path.join(libdir, "pkgconfig", "modifreq_wavdata.pc"),
            os.path.join(libdir, "pkgconfig", "modifreq_fourier.pc"),
            "share/man/man1/modifreq.1", "share/man/man1/wavtrace.1",
        }
        installed = set(files_under(self.prefix))
        self.assertLessEqual(expected, installed)
        # Besides those, only the per-configuration part of the exported targets.
        for extra in installed - expected:
            self.assertRegex(extra, r"cmake/modifreq/modifreq_(wavdata|fourier)Targets-[a-z]+\.cmake$")
        self.check_installed_programs()

    def case_find_package(self):
        self.use_installed_tree()
        build = self.build_consumer(f"-DCMAKE_PREFIX_PATH={self.prefix}")
        self.check_consumers(build)

    def case_components(self):
        self.use_installed_tree()
        where = f"-DCMAKE_PREFIX_PATH={self.prefix}"
        build = self.build_consumer(where, "-DMODIFREQ_COMPONENTS=fourier")
        self.check_consumers(build, ["fourier_consumer"])
        self.assertFalse(os.path.exists(os.path.join(build, "consumer")))

        _, out = self.configure_consumer(where, "-DMODIFREQ_COMPONENTS=fourier;nosuch", expect=1)
        self.assertIn('modifreq has no component "nosuch"; its components are: wavdata fourier',
                      re.sub(r"\s+", " ", out))

        _, out = self.configure_consumer(where, "-DMODIFREQ_COMPONENTS=wavdata",
                                         "-DMODIFREQ_OPTIONAL_COMPONENTS=nosuch")
        self.assertIn("consumer: modifreq_wavdata_FOUND=TRUE", out)
        self.assertIn("consumer: modifreq_nosuch_FOUND=FALSE", out)

    def case_pkg_config(self):
        pkg_config = self.pkg_config()
        self.use_installed_tree()
        env = dict(ENV, PKG_CONFIG_PATH=os.path.join(self.prefix, libdir_of(self.prefix), "pkgconfig"))

        def flags(*args):
            return run([pkg_config, *args], env=env).split()

        both = flags("--cflags", "--libs", "modifreq")
        self.assertIn("-lmodifreq_wavdata", both)
        self.assertIn("-lmodifreq_fourier", both)
        self.check_consumer(self.compile("consumer", both))

        fourier = flags("--cflags", "--libs", "modifreq_fourier")
        self.assertNotIn("-lmodifreq_wavdata", fourier)
        self.check_consumer(self.compile("fourier_consumer", fourier))
        self.assertIn("-lm", flags("--static", "--libs", "modifreq_fourier"))
        self.assertEqual(flags("--libs-only-l", "modifreq_wavdata"), ["-lmodifreq_wavdata"])

        plugin = self.compile("plugin", both, "-shared", "-fPIC")
        os.rename(plugin, os.path.join(self.scratch, "libplugin.so"))
        self.check_consumer(self.compile("via_plugin", [f"-L{self.scratch}", "-lplugin",
                                                        f"-Wl,-rpath,{self.scratch}"]))

    def case_system_prefix(self):
        pkg_config = self.pkg_config()
        stage = os.path.join(self.scratch, "stage")
        install(BUILD, "/usr", env=dict(ENV, DESTDIR=stage))
        self.assertEqual(os.listdir(stage), ["usr"])
        usr = os.path.join(stage, "usr")
        pcdir = os.path.join(usr, libdir_of(usr), "pkgconfig")
        env = dict(ENV, PKG_CONFIG_PATH=pcdir)
        for module in ("modifreq", "modifreq_wavdata", "modifreq_fourier"):
            self.assertEqual(run([pkg_config, "--variable=prefix", module], env=env), "/usr\n")
        self.assertEqual(run([pkg_config, "--cflags", "--libs", "modifreq"], env=env).split(),
                         ["-lmodifreq_wavdata", "-lmodifreq_fourier"])
        self.assertEqual(run([pkg_config, "--cflags", "--libs", "modifreq_fourier"], env=env).split(),
                         ["-lmodifreq_fourier"])
        # The staged CMake package finds its files from its own place.
        build = self.build_consumer(f"-DCMAKE_PREFIX_PATH={usr}")
        self.check_consumers(build, ["consumer"])

    def case_moved_prefix(self):
        pkg_config = self.pkg_config()
        install(BUILD, self.prefix)
        moved = os.path.join(self.scratch, "moved")
        shutil.move(self.prefix, moved)
        env = dict(ENV, PKG_CONFIG_PATH=os.path.join(moved, libdir_of(moved), "pkgconfig"))
        flags = run([pkg_config, "--define-prefix", "--cflags", "--libs", "modifreq"], env=env).split()
        self.assertIn(f"-I{moved}/include", flags)
        self.check_consumer(self.compile("consumer", flags))
        build = self.build_consumer(f"-DCMAKE_PREFIX_PATH={moved}")
        self.check_consumers(build, ["consumer"])

    def case_add_subdirectory(self):
        build = self.build_consumer("-DMODIFREQ_USE=add_subdirectory",
                                    f"-DMODIFREQ_SOURCE_DIR={SOURCE}",
                                    "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS=-DPARENT_FLAG")
        self.check_consumers(build)
        self.assertIn("Total Tests: 0", run([CTEST, "-N", "--test-dir", build]))

    def case_shared(self):
        nm = shutil.which("nm")
        if nm is None:
            self.skipTest("nm is not installed (apt-get install binutils)")
        build = os.path.join(self.scratch, "shared-build")
        run([CMAKE, "-S", SOURCE, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}",
             "-DBUILD_SHARED_LIBS=ON", "-DMODIFREQ_BUILD_TESTS=OFF", "-DMODIFREQ_BUILD_BENCH=OFF"])
        run([CMAKE, "--build", build, "-j", "2"])
        install(build, self.prefix)
        libdir = os.path.join(self.prefix, libdir_of(self.prefix))

        def exported(lib):
            out = run([nm, "-D", "-C", "--defined-only", os.path.join(libdir, lib)])
            return {line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2}

        fourier = exported("libmodifreq_fourier.so")
        self.assertEqual({re.sub(r"\(.*", "", name) for name in fourier}, {"fft", "fft_rec", "ifft"},
                         sorted(fourier))
        wavdata = exported("libmodifreq_wavdata.so")
        self.assertEqual([n for n in wavdata if not n.startswith("WavData::")], [], sorted(wavdata))
        self.assertIn("WavData::save(char const*) const", wavdata)
        self.assertIn("WavData::load(char const*)", wavdata)
        # What the libraries export is all an outside project needs.
        self.check_consumers(self.build_consumer(f"-DCMAKE_PREFIX_PATH={self.prefix}"))
        # Moved elsewhere, the installed tree still runs: the programs look for
        # their libraries relative to themselves.
        moved = os.path.join(self.scratch, "moved")
        shutil.move(self.prefix, moved)
        self.prefix = moved
        self.check_installed_programs()

    def case_no_googletest(self):
        build = os.path.join(self.scratch, "no-gtest-build")
        out = run([CMAKE, "-S", SOURCE, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}",
                   "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DMODIFREQ_BUILD_BENCH=OFF"])
        self.assertIn("GoogleTest not found (apt-get install libgtest-dev): its programs (the "
                      "unit suites, run_test, tool_files_test) are left out; the Python tests "
                      "still run", out)
        listed = run([CTEST, "-N", "--test-dir", build, "-C", CONFIG])
        for present in ("wav_peer_test", "wavtrace_test", "install_test_tree"):
            self.assertIn(present, listed)
        for absent in ("WavData", "run_test", "AgainstReference"):
            self.assertNotIn(absent, listed)

    def case_no_pkg_config(self):
        empty = os.path.join(self.scratch, "bin")
        os.mkdir(empty)
        p = subprocess.run([sys.executable, os.path.abspath(__file__), "pkg_config", *ARGS[1:]],
                           env=dict(ENV, PATH=empty), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(p.returncode, SKIP, p.stdout)
        self.assertIn("SKIPPED: pkg-config is not installed (apt-get install pkg-config)", p.stdout)

    def case_make_run(self):
        make, ninja = shutil.which("make"), shutil.which("ninja")
        if make is None or ninja is None:
            self.skipTest("make or ninja is not installed (apt-get install make ninja-build)")
        # A copy of the sources, as `make run` writes modifreq.WAV where it runs.
        source = os.path.join(self.scratch, "source")
        shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(".git", "build*", "plots"))
        p = subprocess.run([make, "run", f"BUILD={self.scratch}/multi", "JOBS=2"], cwd=source,
                           env=dict(ENV, CMAKE_GENERATOR="Ninja Multi-Config"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-3000:])
        self.assertTrue(os.path.isdir(os.path.join(self.scratch, "multi", "bin", "Release")))
        program = os.path.join(BUILD, "bin", "modifreq")
        if not os.path.exists(program):
            program = os.path.join(BUILD, "bin", CONFIG, "modifreq")
        cwd, expected = self.run_program(program)
        self.assertEqual(p.stdout, expected)
        with open(os.path.join(cwd, "modifreq.WAV"), "rb") as a, \
                open(os.path.join(source, "modifreq.WAV"), "rb") as b:
            self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    if CASE is None:
        sys.exit(__doc__)
    result = unittest.TextTestRunner(verbosity=2).run(InstallTest("test"))
    if result.skipped and result.wasSuccessful():
        print("SKIPPED: " + result.skipped[0][1])
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
