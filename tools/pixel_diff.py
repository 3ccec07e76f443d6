#!/usr/bin/env python3
"""Compares the raw samples of two DNGs sample by sample (read back through
dcraw) and says where they differ: how many samples differ at all, how many
by more than `--tolerance` 16-bit steps, and how far from the picture's
nearest edge (the ActiveArea, read with exiftool) the farthest of those lies.

    tools/pixel_diff.py [--tolerance N] OLD.DNG NEW.DNG

A change of the black adjustment moves every sample by less than one step;
with the default tolerance of 1 only the changes beyond that are placed.
"""
import array
import re
import subprocess
import sys


def read_raw(path):
    pgm = subprocess.run(["dcraw", "-4", "-E", "-c", "-t", "0", path], capture_output=True, check=True).stdout
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", pgm)
    if not m:
        sys.exit("%s: dcraw gave no 16-bit PGM" % path)
    w, h = int(m.group(1)), int(m.group(2))
    a = array.array("H")
    a.frombytes(pgm[m.end():m.end() + 2 * w * h])
    if sys.byteorder == "little":
        a.byteswap()
    return w, h, a


def active_area(path):
    out = subprocess.run(["exiftool", "-s3", "-ActiveArea", path], capture_output=True, text=True).stdout.split()
    return [int(v) for v in out] if len(out) == 4 else None


def main(argv):
    tolerance = 1
    if len(argv) > 2 and argv[0].startswith("--tolerance"):
        tolerance = int(argv[0].split("=", 1)[1]) if "=" in argv[0] else int(argv.pop(1))
        argv = argv[1:]
    if len(argv) != 2:
        sys.exit(__doc__)
    w, h, a = read_raw(argv[0])
    w2, h2, b = read_raw(argv[1])
    if (w, h) != (w2, h2):
        sys.exit("sizes differ: %dx%d and %dx%d" % (w, h, w2, h2))
    top, left, bottom, right = active_area(argv[1]) or [0, 0, h, w]
    differ = beyond = 0
    farthest = -1
    in_border = 0
    for y in range(h):
        row = y * w
        for x in range(w):
            d = a[row + x] - b[row + x]
            if d == 0:
                continue
            differ += 1
            if abs(d) <= tolerance:
                continue
            beyond += 1
            if x < left or y < top or x >= right or y >= bottom:
                in_border += 1
                continue
            edge = min(x - left, right - 1 - x, y - top, bottom - 1 - y)
            farthest = max(farthest, edge)
    print("%d x %d samples: %d differ, %d by more than %d step(s) (%d of them in the masked border); "
          "farthest such picture sample %s" % (w, h, differ, beyond, tolerance, in_border,
                                                "none" if farthest < 0 else "%d from the nearest edge" % farthest))


if __name__ == "__main__":
    main(sys.argv[1:])
