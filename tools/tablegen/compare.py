#!/usr/bin/python3
"""Compares regenerated tables with the committed ones, within the cross-machine tolerance.

    /usr/bin/python3 tools/tablegen/compare.py DIRECTORY [REFERENCE, default resources/]

BLAS and LAPACK pick their kernels by CPU, so a run on another machine may round a few
coefficients differently; see README.md. Exit status 0 when every table is within tolerance.
"""
import os
import sys

import numpy as np

TOLERANCES = {"hoabeams.bin": ("<c8", 1e-8), "se.bin": ("<f4", 1e-4),
              "buf_2_4.bin": ("<f4", 1e-7), "buf_3_6.bin": ("<f4", 1e-7),
              "buf_4_6.bin": ("<f4", 1e-7), "buf_5_8.bin": ("<f4", 1e-7)}


def main():
    new = sys.argv[1]
    reference = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "..", "resources")
    ok = True
    for name, (dtype, tolerance) in TOLERANCES.items():
        a = np.fromfile(os.path.join(reference, name), dtype)
        b = np.fromfile(os.path.join(new, name), dtype)
        worst = np.max(np.abs(a - b)) if a.shape == b.shape else np.inf
        ok = ok and worst <= tolerance
        print("%-12s %7d of %7d values differ, largest difference %.3g (tolerance %g)"
              % (name, np.sum(a != b) if a.shape == b.shape else -1, a.size, worst, tolerance))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
