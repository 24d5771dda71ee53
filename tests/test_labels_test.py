"""Every test CTest knows carries at least one of the project's labels, so that
`ctest -L LABEL` and the Makefile's suites, which follow the labels, miss none.

usage: test_labels_test.py CTEST BUILD_DIR CONFIG LABEL..."""
import json
import subprocess
import sys

if len(sys.argv) < 5:
    sys.exit(__doc__)
ctest, build, config, labels = sys.argv[1], sys.argv[2], sys.argv[3], set(sys.argv[4:])
listing = json.loads(subprocess.run(
    [ctest, "--test-dir", build, "-C", config, "--show-only=json-v1"],
    check=True, stdout=subprocess.PIPE, text=True).stdout)
unlabelled = []
for test in listing["tests"]:
    mine = set()
    for p in test.get("properties", []):
        if p["name"] == "LABELS":
            mine.update(p["value"] if isinstance(p["value"], list) else [p["value"]])
    if not mine & labels:
        unlabelled.append(f"{test['name']} (labels: {sorted(mine) or 'none'})")
if unlabelled:
    sys.exit("tests without one of the labels %s:\n  %s" % (sorted(labels), "\n  ".join(unlabelled)))
print(f"{len(listing['tests'])} tests, each labelled")
