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
  subproject        builds the outside CMake project that includes the sources
                    (Debug, a flag of its own) into
                    BUILD_DIR/tests/install_test_subproject, which
                    add_subdirectory and parent_export share (their fixture)
  add_subdirectory  an outside CMake project includes the sources: it keeps its
                    build type, flags and target names, and gets no tests
  shared            a BUILD_SHARED_LIBS=ON build installs programs that run,
                    and libraries that export their public API only, which is
                    all an outside project needs
  no_googletest     configured without GoogleTest, the project says what it
                    leaves out and still registers the tests that need none
  no_pkg_config     without pkg-config, the pkg_config case skips and says why
  make_run          `make run` with CMAKE_GENERATOR="Ninja Multi-Config" prints
                    what the program prints, and nothing else; its copy of
                    the sources and its build stay in
                    BUILD_DIR/tests/install_test_make_run for shared_prefix
                    (their fixture)
  packages          `make install` with PREFIX and DESTDIR, and `make package`:
                    the .deb and the .tar.gz hold the installed tree for their
                    prefixes (/usr, CMAKE_INSTALL_PREFIX), with control fields
                    and dependencies, and the archive's programs run
  shared_prefix     Debug and Release of make_run's Ninja Multi-Config build
                    installed into one prefix (the libraries and what builds
                    against them), in either order: both libraries, each
                    configuration's import locations, Release for projects of
                    other configurations and for pkg-config
  parent_export     a project that includes the sources and exports a library
                    of its own over them installs without programs, and a third
                    project builds against its installed package
Exits with 77 (ctest: skipped), printing "SKIPPED: reason", when a tool the case
needs is missing."""
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

SKIP = 77
ARGS = sys.argv[1:7] if len(sys.argv) == 7 else None
CASE, CMAKE, CXX, BUILD, CONFIG, SOURCE = ARGS or [None] * 6
del sys.argv[1:]
CONSUMER = os.path.join(SOURCE or "", "tests", "consumer")
INSTALLED = os.path.join(BUILD or "", "tests", "install_test_prefix")
SUBPROJECT = os.path.join(BUILD or "", "tests", "install_test_subproject")
MAKE_RUN = os.path.join(BUILD or "", "tests", "install_test_make_run")
# Debug libraries are named with this postfix (libmodifreq_wavdatad.a).
DEBUG_POSTFIX = "d"
POSTFIX = DEBUG_POSTFIX if CONFIG == "Debug" else ""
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


def expected_files(libdir, postfix=POSTFIX):
    """What an install of the whole project holds, relative to its prefix (but
    the per-configuration part of the exported targets)."""
    cmake_dir = os.path.join(libdir, "cmake", "modifreq")
    return {
        "bin/modifreq", "bin/wavtrace",
        "include/modifreq/wavdata.h", "include/modifreq/fourier.h",
        "include/modifreq/exact_float.h",
        os.path.join(libdir, f"libmodifreq_wavdata{postfix}.a"),
        os.path.join(libdir, f"libmodifreq_fourier{postfix}.a"),
        os.path.join(cmake_dir, "modifreqConfig.cmake"),
        os.path.join(cmake_dir, "modifreqConfigVersion.cmake"),
        os.path.join(cmake_dir, "modifreq_wavdataTargets.cmake"),
        os.path.join(cmake_dir, "modifreq_fourierTargets.cmake"),
        os.path.join(libdir, "pkgconfig", "modifreq.pc"),
        os.path.join(libdir, "pkgconfig", "modifreq_wavdata.pc"),
        os.path.join(libdir, "pkgconfig", "modifreq_fourier.pc"),
        "share/man/man1/modifreq.1", "share/man/man1/wavtrace.1",
        "share/doc/modifreq/LICENSE", "share/doc/modifreq/README.md",
        "share/doc/modifreq/CHANGELOG.md",
    }


def files_in_tar(tar, root):
    """The regular files of a tarfile below root, relative to it."""
    return {os.path.relpath(os.path.normpath(m.name), root) for m in tar.getmembers() if m.isfile()}


def pc_line(content, key):
    """The value of a pkg-config module's line "key=value" or "key: value"."""
    match = re.search(rf"^{re.escape(key)}[=:] ?(.*)$", content, re.M)
    if match is None:
        raise AssertionError(f"no {key} in\n{content}")
    return match.group(1)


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

    def build_consumer(self, *cache_args, targets=()):
        """The outside project configured and built: the given targets, or all of them."""
        build, _ = self.configure_consumer(*cache_args)
        run([CMAKE, "--build", build, "-j", "2", *(["--target", *targets] if targets else [])])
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
        expected = expected_files(libdir_of(self.prefix))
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
        self.assertIn(f"-lmodifreq_wavdata{POSTFIX}", both)
        self.assertIn(f"-lmodifreq_fourier{POSTFIX}", both)
        self.check_consumer(self.compile("consumer", both))

        fourier = flags("--cflags", "--libs", "modifreq_fourier")
        self.assertNotIn(f"-lmodifreq_wavdata{POSTFIX}", fourier)
        self.check_consumer(self.compile("fourier_consumer", fourier))
        self.assertIn("-lm", flags("--static", "--libs", "modifreq_fourier"))
        self.assertEqual(flags("--libs-only-l", "modifreq_wavdata"),
                         [f"-lmodifreq_wavdata{POSTFIX}"])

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
                         [f"-lmodifreq_wavdata{POSTFIX}", f"-lmodifreq_fourier{POSTFIX}"])
        self.assertEqual(run([pkg_config, "--cflags", "--libs", "modifreq_fourier"], env=env).split(),
                         [f"-lmodifreq_fourier{POSTFIX}"])
        # The staged CMake package finds its files from its own place.
        build = self.build_consumer(f"-DCMAKE_PREFIX_PATH={usr}", targets=["consumer"])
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
        build = self.build_consumer(f"-DCMAKE_PREFIX_PATH={moved}", targets=["consumer"])
        self.check_consumers(build, ["consumer"])

    def case_subproject(self):
        shutil.rmtree(SUBPROJECT, ignore_errors=True)
        run([CMAKE, "-S", CONSUMER, "-B", SUBPROJECT, f"-DCMAKE_CXX_COMPILER={CXX}",
             "-DMODIFREQ_USE=add_subdirectory", f"-DMODIFREQ_SOURCE_DIR={SOURCE}",
             "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS=-DPARENT_FLAG"])
        run([CMAKE, "--build", SUBPROJECT, "-j", "2"])

    def subproject(self):
        """The outside project the fixture built over the sources, which these cases only read."""
        if not os.path.isdir(SUBPROJECT):
            self.fail(f"{SUBPROJECT} is missing: the fixture install_test_subproject did not run")
        return SUBPROJECT

    def case_add_subdirectory(self):
        build = self.subproject()
        self.check_consumers(build)
        self.assertIn("Total Tests: 0", run([CTEST, "-N", "--test-dir", build]))

    def case_shared(self):
        nm = shutil.which("nm")
        if nm is None:
            self.skipTest("nm is not installed (apt-get install binutils)")
        build = os.path.join(self.scratch, "shared-build")
        run([CMAKE, "-S", SOURCE, "-B", build, f"-DCMAKE_CXX_COMPILER={CXX}",
             "-DBUILD_SHARED_LIBS=ON", "-DMODIFREQ_BUILD_TESTS=OFF"])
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
                   "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"])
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

    def make_and_ninja(self):
        make, ninja = shutil.which("make"), shutil.which("ninja")
        if make is None or ninja is None:
            self.skipTest("make or ninja is not installed (apt-get install make ninja-build)")
        return make

    def case_make_run(self):
        make = self.make_and_ninja()
        shutil.rmtree(MAKE_RUN, ignore_errors=True)
        # A copy of the sources, as `make run` writes modifreq.WAV where it runs.
        source = os.path.join(MAKE_RUN, "source")
        shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(".git", "build*", "plots"))
        multi = os.path.join(MAKE_RUN, "multi")
        p = subprocess.run([make, "run", f"BUILD={multi}", "JOBS=2"], cwd=source,
                           env=dict(ENV, CMAKE_GENERATOR="Ninja Multi-Config"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-3000:])
        self.assertTrue(os.path.isdir(os.path.join(multi, "bin", "Release")))
        program = os.path.join(BUILD, "bin", "modifreq")
        if not os.path.exists(program):
            program = os.path.join(BUILD, "bin", CONFIG, "modifreq")
        cwd, expected = self.run_program(program)
        self.assertEqual(p.stdout, expected)
        with open(os.path.join(cwd, "modifreq.WAV"), "rb") as a, \
                open(os.path.join(source, "modifreq.WAV"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def case_packages(self):
        tools = [shutil.which(t, path=ENV.get("PATH")) for t in ("make", "dpkg-deb", "dpkg-shlibdeps")]
        if None in tools:
            self.skipTest("make, dpkg-deb or dpkg-shlibdeps is not installed "
                          "(apt-get install make dpkg-dev)")
        make, dpkg_deb = tools[0], tools[1]
        common = [f"BUILD={BUILD}", f"CONFIG={CONFIG}", "JOBS=2"]
        stage = os.path.join(self.scratch, "stage")
        run([make, "-C", SOURCE, "--no-print-directory", "install", *common,
             "PREFIX=/opt/modifreq", f"DESTDIR={stage}"])
        self.assertEqual(os.listdir(stage), ["opt"])
        installed = os.path.join(stage, "opt", "modifreq")
        files = set(files_under(installed))
        libdir = libdir_of(installed)
        self.assertLessEqual(expected_files(libdir), files)
        with open(os.path.join(installed, libdir, "cmake", "modifreq",
                               "modifreqConfigVersion.cmake")) as f:
            version = re.search(r'set\(PACKAGE_VERSION "([^"]+)"\)', f.read()).group(1)

        packages = os.path.join(self.scratch, "packages")
        run([make, "-C", SOURCE, "--no-print-directory", "package", *common,
             f"PACKAGES={packages}"])
        arch = run(["dpkg", "--print-architecture"]).strip()
        deb = os.path.join(packages, f"modifreq_{version}_{arch}.deb")
        tgz = os.path.join(packages, f"modifreq-{version}-Linux.tar.gz")
        self.assertLessEqual({os.path.basename(deb), os.path.basename(tgz)},
                             set(os.listdir(packages)))

        # The archive is the install for the build's prefix, to unpack in /.
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)
        with tarfile.open(tgz) as tar:
            self.assertEqual(files_in_tar(tar, prefix.lstrip("/")), files)
            tgz_pc = tar.extractfile(os.path.join(prefix.lstrip("/"), libdir, "pkgconfig",
                                                  "modifreq_wavdata.pc")).read().decode()
        # The Debian package is the install for /usr.
        p = subprocess.run([dpkg_deb, "--fsys-tarfile", deb], stdout=subprocess.PIPE, check=True)
        with tarfile.open(fileobj=io.BytesIO(p.stdout)) as tar:
            self.assertEqual(files_in_tar(tar, "usr"), files)
            members = {os.path.normpath(m.name): m for m in tar.getmembers()}
            for program in ("modifreq", "wavtrace"):
                member = members[f"usr/bin/{program}"]
                self.assertEqual((member.mode & 0o777, member.uname, member.gname),
                                 (0o755, "root", "root"))
            deb_pc = tar.extractfile(f"./usr/{libdir}/pkgconfig/modifreq_wavdata.pc").read().decode()
        with open(os.path.join(installed, libdir, "pkgconfig", "modifreq_wavdata.pc")) as f:
            installed_pc = f.read()
        for content, where in ((installed_pc, "/opt/modifreq"), (tgz_pc, prefix), (deb_pc, "/usr")):
            self.assertEqual(pc_line(content, "prefix"), where)
            self.assertEqual(pc_line(content, "Libs"), f"-L${{libdir}} -lmodifreq_wavdata{POSTFIX}")

        def field(name):
            return run([dpkg_deb, "--field", deb, name]).strip()

        self.assertEqual(field("Package"), "modifreq")
        self.assertEqual(field("Version"), version)
        self.assertEqual(field("Architecture"), arch)
        self.assertRegex(field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertRegex(field("Description"), r"^\S.*\n \S")
        depends = [d.split(" ")[0] for d in field("Depends").split(", ")]
        self.assertLessEqual({"libc6", "libstdc++6"}, set(depends))

        unpacked = os.path.join(self.scratch, "unpacked")
        os.mkdir(unpacked)
        run(["tar", "-xzf", tgz, "-C", unpacked])
        self.prefix = os.path.join(unpacked, prefix.lstrip("/"))
        self.check_installed_programs()

    def case_shared_prefix(self):
        self.make_and_ninja()
        # The tree make_run configured and built for Release; Debug is built here.
        build = os.path.join(MAKE_RUN, "multi")
        if not os.path.isdir(build):
            self.fail(f"{build} is missing: the fixture install_test_make_run did not run")
        libraries = ["--target", "modifreq_wavdata", "modifreq_fourier"]
        for config in ("Debug", "Release"):
            run([CMAKE, "--build", build, "--config", config, "-j", "2", *libraries])

        def install_configs(name, *configs):
            prefix = os.path.join(self.scratch, name)
            for config in configs:
                run([CMAKE, "--install", build, "--config", config, "--prefix", prefix,
                     "--component", "Development"])
            return prefix, libdir_of(prefix)

        def pc_libs(prefix, libdir, unit):
            with open(os.path.join(prefix, libdir, "pkgconfig", f"modifreq_{unit}.pc")) as f:
                return pc_line(f.read(), "Libs")

        def reconfigure(consumer, build_type):
            run([CMAKE, "-S", CONSUMER, "-B", consumer, f"-DCMAKE_BUILD_TYPE={build_type}"])

        def linked_archives(consumer, build_type):
            """The archives the outside project links, configured again for the build type."""
            reconfigure(consumer, build_type)
            with open(os.path.join(consumer, "CMakeFiles", "consumer.dir", "link.txt")) as f:
                return sorted(set(re.findall(r"libmodifreq_\w+\.a", f.read())))

        d = DEBUG_POSTFIX
        consumers = {}
        for order in (("Release", "Debug"), ("Debug", "Release")):
            with self.subTest(order=order):
                prefix, libdir = install_configs("-".join(order), *order)
                # One outside project, configured once and then again for each
                # build type: its compiler checks are made once.
                consumers[order], _ = self.configure_consumer(f"-DCMAKE_PREFIX_PATH={prefix}")
                cmake_dir = os.path.join(prefix, libdir, "cmake", "modifreq")
                for unit in ("wavdata", "fourier"):
                    archives = {config: f"libmodifreq_{unit}{postfix}.a"
                                for config, postfix in (("release", ""), ("debug", d))}
                    with open(os.path.join(prefix, libdir, archives["release"]), "rb") as r, \
                            open(os.path.join(prefix, libdir, archives["debug"]), "rb") as g:
                        self.assertNotEqual(r.read(), g.read())
                    for config, archive in archives.items():
                        targets = os.path.join(cmake_dir, f"modifreq_{unit}Targets-{config}.cmake")
                        with open(targets) as f:
                            self.assertIn(f'IMPORTED_LOCATION_{config.upper()} '
                                          f'"${{_IMPORT_PREFIX}}/{libdir}/{archive}"', f.read())
                    self.assertEqual(pc_libs(prefix, libdir, unit),
                                     f"-L${{libdir}} -lmodifreq_{unit}")
                for build_type, postfix in (("Debug", d), ("Release", ""), ("RelWithDebInfo", ""),
                                            ("", "")):
                    archives = linked_archives(consumers[order], build_type)
                    self.assertEqual(archives, [f"libmodifreq_fourier{postfix}.a",
                                                f"libmodifreq_wavdata{postfix}.a"], build_type)

        # Each configuration's libraries work: a Debug and a Release consumer build and run.
        consumer = consumers[("Release", "Debug")]
        for build_type in ("Debug", "Release"):
            reconfigure(consumer, build_type)
            run([CMAKE, "--build", consumer, "-j", "2", "--target", "consumer"])
            self.check_consumer(os.path.join(consumer, "consumer"))
        # Alone in its prefix, Debug is what pkg-config names.
        prefix, libdir = install_configs("Debug", "Debug")
        self.assertEqual(pc_libs(prefix, libdir, "wavdata"), f"-L${{libdir}} -lmodifreq_wavdata{d}")

    def case_parent_export(self):
        parent = self.subproject()
        run([CMAKE, "--install", parent, "--prefix", self.prefix])
        installed = set(files_under(self.prefix))
        libdir = libdir_of(self.prefix)
        expected = expected_files(libdir, postfix=DEBUG_POSTFIX)
        # The libraries' part of the install, and no programs nor their manual pages.
        self.assertLessEqual({f for f in expected if not f.startswith(("bin/", "share/man/"))},
                             installed)
        self.assertEqual([f for f in installed if f.startswith(("bin/", "share/man/"))], [])
        self.assertIn(os.path.join(libdir, "libmylib.a"), installed)
        downstream = self.build_consumer("-DMODIFREQ_USE=mylib", f"-DCMAKE_PREFIX_PATH={self.prefix}")
        self.check_consumer(os.path.join(downstream, "via_mylib"))


if __name__ == "__main__":
    if CASE is None:
        sys.exit(__doc__)
    result = unittest.TextTestRunner(verbosity=2).run(InstallTest("test"))
    if result.skipped and result.wasSuccessful():
        print("SKIPPED: " + result.skipped[0][1])
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
