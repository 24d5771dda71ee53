"""Prints the reason of every skipped test, after CTest's summary, which names them only.

usage: skip_reasons.py RESULTS.xml   (written by ctest --output-junit)

A GoogleTest case gives its reason as the message of GTEST_SKIP(); a script that
exits with 77 prints a line "SKIPPED: reason"."""
import os
import re
import sys
import xml.etree.ElementTree as ET


def reason(output):
    lines = output.splitlines()
    said = [line[len("SKIPPED: "):] for line in lines if line.startswith("SKIPPED: ")]
    if said:
        return "; ".join(said)
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] name".
    for i, line in enumerate(lines):
        if re.search(r":\d+: Skipped$", line):
            message = []
            for following in lines[i + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                message.append(following.strip())
            return " ".join(m for m in message if m) or "(no reason given)"
    return "(no reason given)"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not os.path.exists(sys.argv[1]):
        return
    skipped = []
    for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            out = case.find("system-out")
            text = out.text if out is not None and out.text else ""
            skipped.append((case.get("name"), reason(text)))
    if skipped:
        print("\nWhy the skipped tests did not run:")
        for name, why in skipped:
            print(f"\t{name}: {why}")


if __name__ == "__main__":
    main()
