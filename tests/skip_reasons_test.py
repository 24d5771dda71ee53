"""CTest's summary names the skipped tests; skip_reasons.py adds why each was
skipped: the "SKIPPED: reason" line of a script that exits with 77, the message
of a GoogleTest GTEST_SKIP(). Run here on a small CTest project of both kinds.

usage: skip_reasons_test.py CTEST"""
import os
import subprocess
import sys
import tempfile

if len(sys.argv) != 2:
    sys.exit(__doc__)
CTEST = sys.argv[1]
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "skip_reasons.py")

with tempfile.TemporaryDirectory() as build:
    with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
        f.write(f"""
add_test(by_status "{sys.executable}" -c "print('SKIPPED: no sox here'); raise SystemExit(77)")
set_tests_properties(by_status PROPERTIES SKIP_RETURN_CODE 77)
add_test(by_gtest "{sys.executable}" -c "print('''[ RUN      ] Suite.Case
t.cpp:59: Skipped
sox is not installed
[  SKIPPED ] Suite.Case (0 ms)''')")
set_tests_properties(by_gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(passes "{sys.executable}" -c "print('SKIPPED: said but not skipped')")
""")
    results = os.path.join(build, "results.xml")
    subprocess.run([CTEST, "--test-dir", build, "--output-junit", results],
                   stdout=subprocess.DEVNULL, check=True)
    out = subprocess.run([sys.executable, SCRIPT, results], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
expected = ("\nWhy the skipped tests did not run:\n"
            "\tby_status: no sox here\n"
            "\tby_gtest: sox is not installed\n")
if out != expected:
    sys.exit(f"expected:\n{expected!r}\ngot:\n{out!r}")
print("ok")
