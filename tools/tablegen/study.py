#!/usr/bin/python3
"""Radius study: the trade-offs behind design.RADIUS_M, printed as the README's table.

    /usr/bin/python3 tools/tablegen/study.py [radius_cm ...]     (default 3.0 3.3 3.6 3.9 4.2)

For each radius: the worst level of channels 0-3 in slices 1..96 over several tolerance draws,
the count of level values above -4 dB, the order-5 usable range and the cut-on of orders 2-5,
order 1's NMSE at slice 1 and order 2's at slice 4 (ideal and as-built) for the plain per-slice
lambda and for the design's closing, and the compactness of what the processor transforms.
"""
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import curve  # noqa: E402
import design  # noqa: E402
import evaluate  # noqa: E402
import layout  # noqa: E402

TOLERANCE_DRAWS = [design.IMPERFECTION_SEED + k for k in range(6)]


def low_end(E, capsules, response, radius):
    """NMSE of order 1 at slice 1 (202 Hz) and of order 2 at slice 4 (808 Hz)."""
    sums = evaluate.plane_waves(E, capsules, response, radius, [1, 4])
    return evaluate.per_order(sums[0])[1][2], evaluate.per_order(sums[1])[2][2]


def khz(j):
    return design.hz_of_slice(j) / 1000


def study(radius, directions, noise_curve):
    models = design.slice_models(directions, radius)
    widths = design.closing_widths(design.LAMBDA_CLOSING_SLICES)
    lam, _, needed = design.regularisation(models, noise_curve, widths)
    E = design.encoders(models, lam)
    plain = design.encoders(models, needed)
    worst_low, counts = -np.inf, []
    for seed in TOLERANCE_DRAWS:
        built, gains, phases = design.imperfections(directions, seed)
        se = design.level_table(design.relative_errors(E, built, gains * np.exp(1j * phases), radius))
        worst_low = max(worst_low, se[1:, :4].max())
        counts.append(int(np.sum(se > -4)))
        if seed == design.IMPERFECTION_SEED:
            main_se, response, main_built = se, gains * np.exp(1j * phases), built
    ranges = [evaluate.usable_range(main_se, n) for n in range(2, 6)]
    view = evaluate.processor_view(E, main_se)
    low = [low_end(M, c, r, radius) for M in (plain, E)
           for c, r in ((directions, np.ones(design.CAPSULES)), (main_built, response))]
    print("| %.1f cm | %.1f dB | %d (%d to %d) | %.1f-%.1f kHz | %s | %.2f %% / %.3f %% |"
          % (radius * 100, worst_low, counts[0], min(counts), max(counts), khz(ranges[3][0]), khz(ranges[3][1]),
             "/".join("%.2f" % khz(r[0]) for r in ranges),
             100 * evaluate.impulse_spread(view, 64), 100 * evaluate.impulse_spread(view, 128)))
    print("|   low end, NMSE dB, plain rule / design: order 1 at 202 Hz ideal %.1f / %.1f, as-built %.1f / %.1f; "
          "order 2 at 808 Hz ideal %.1f / %.1f, as-built %.1f / %.1f |"
          % (low[0][0], low[2][0], low[1][0], low[3][0], low[0][1], low[2][1], low[1][1], low[3][1]), flush=True)


def main():
    radii = [float(r) / 100 for r in sys.argv[1:]] or [0.030, 0.033, 0.036, 0.039, 0.042]
    noise_curve = curve.spectrum_curve()
    directions = layout.minimum_energy_directions(design.CAPSULES, design.LAYOUT_SEED)
    print("| radius | ch 0-3 max, %d draws | values > -4 (draws) | order-5 usable | cut-on o2/o3/o4/o5 kHz | "
          "processor view: energy beyond +-64 / +-128 lags |" % len(TOLERANCE_DRAWS))
    for r in radii:
        study(r, directions, noise_curve)


if __name__ == "__main__":
    main()
