"""Fails if the object code given holds a fused multiply-add.

A fused multiply-add rounds once where the transforms' arithmetic rounds twice,
so one would change the results. The compiler flags keep them out, but the
AVX-512 path needs a target that has them, and a vectorizer may form them on
its own: this reads what was really built.

usage: no_fma_test.py OBJDUMP FILE...
"""
import re
import subprocess
import sys

# x86 (FMA3, FMA4, AVX-512: vfmadd132pd, vfmaddsubpd, vfnmsub231sd, ...) and
# Arm (fmadd, fmsub, fnmadd, fnmsub, fmla, fmls).
FUSED = re.compile(r"\s(vfn?m(add|sub)\w*|fn?m(add|sub)|fml[as])\s", re.IGNORECASE)


def main():
    objdump, files = sys.argv[1], sys.argv[2:]
    for path in files:
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                                 capture_output=True, text=True).stdout
        instructions = [line for line in listing.splitlines() if re.match(r"\s+[0-9a-f]+:\s", line)]
        if len(instructions) < 100:
            print(f"{path}: only {len(instructions)} instructions disassembled")
            return 1
        fused = [line.strip() for line in instructions if FUSED.search(line + " ")]
        if fused:
            print(f"{path}: {len(fused)} fused multiply-adds, the first:")
            print("\n".join(fused[:10]))
            return 1
        wide = sum("zmm" in line for line in instructions)
        print(f"{path}: {len(instructions)} instructions, {wide} on zmm registers, none fused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
