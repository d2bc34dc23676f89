#!/usr/bin/python3
"""Generates the array coefficient tables of the product from a rigid-sphere model.

Run with Debian's interpreter (numpy and scipy from python3-numpy / python3-scipy):
    /usr/bin/python3 tools/tablegen/tablegen.py [output directory, default resources/]
Deterministic: fixed seeds and one BLAS thread; see README.md for the design, and for how
closely a run on another CPU reproduces the committed files.
"""
import os
import sys

# One BLAS thread: a summation order that does not depend on the core count.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import curve  # noqa: E402
import design  # noqa: E402
import encoder  # noqa: E402
import evaluate  # noqa: E402
import layout  # noqa: E402
import segments  # noqa: E402

SLICES = design.SLICES
hz_of_slice = design.hz_of_slice


def write_binary(path, array, dtype):
    np.ascontiguousarray(array, dtype=dtype).tofile(path)


def write_geometry(path, directions, built, gains, phases):
    with open(path, "w") as f:
        f.write("# orbiphon capsule geometry, written by tools/tablegen/tablegen.py\n")
        f.write("# radius_m, then per capsule: index, ideal direction x y z, as-built direction x y z,\n")
        f.write("# as-built gain (linear), as-built phase (rad, for frequencies above 0 Hz)\n")
        f.write("radius_m %.17g\n" % design.RADIUS_M)
        for q in range(len(directions)):
            f.write("%d %s %s %.17g %.17g\n" % (q, " ".join("%.17g" % x for x in directions[q]),
                                               " ".join("%.17g" % x for x in built[q]), gains[q], phases[q]))


def write_curve(path, values):
    with open(path, "w") as f:
        f.write("# spectrumCurve of product 2: index, Hz, amplitude spectral density (FS/sqrt(Hz))\n")
        for i, v in enumerate(values):
            f.write("%d %g %.6g\n" % (i, i * curve.STEP_HZ, v))


def plot_se(path, se):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    hz = hz_of_slice(np.arange(SLICES))
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    for n in range(encoder.ORDER + 1):
        channels = se[:, n * n:(n + 1) ** 2]
        line, = ax.plot(hz[1:] / 1000, 10 * np.log10(np.mean(10 ** (channels[1:] / 10), axis=1)), label="order %d" % n)
        ax.fill_between(hz[1:] / 1000, channels[1:].min(axis=1), channels[1:].max(axis=1), color=line.get_color(), alpha=0.15)
    ax.axhline(-4, color="k", lw=0.8, ls="--", label="-4 dB (processor threshold)")
    ax.set_xlabel("frequency at 25 °C (kHz)")
    ax.set_ylabel("se_buf (dB, relative error energy)")
    ax.set_title("se_buf per order, radius %.1f cm: mean over the order's channels, band = channel range"
                 % (design.RADIUS_M * 100), fontsize=10)
    ax.set_ylim(-70, 5)
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)


def print_band_table(title, table):
    """Markdown, as in README.md; an order the regularisation has switched off (output below
    -40 dB) shows as "off"."""
    print(title)
    print("| band (kHz) | " + " | ".join("order %d corr / level / NMSE" % n for n in range(encoder.ORDER + 1)) + " |")
    print("|---" * (encoder.ORDER + 2) + "|")
    for (lo, hi), row in zip(evaluate.BANDS, table):
        band = "%.2f" % (hz_of_slice(lo) / 1000)
        if hi != lo:
            band += "–%.2f" % (hz_of_slice(hi) / 1000)
        cells = ["off" if level < -40 else ("%.3f / %.1f / %.1f" % (corr, level, nmse)).replace("-", "−")
                 for corr, level, nmse in row]
        print("| %s | %s |" % (band, " | ".join(cells)))


def print_accuracy(se, sums):
    """Worst per-slice NMSE of each order from 1.3 times its cut-on up to 12 kHz."""
    nmse = np.array([[o[2] for o in evaluate.per_order(s)] for s in sums])   # [slice - 1][order]
    last = int(12000 / hz_of_slice(1))
    for n in range(encoder.ORDER + 1):
        cut_on = 1 if n < 2 else evaluate.usable_range(se, n)[0]
        first = int(np.ceil(1.3 * cut_on))
        print("  order %d: worst NMSE %.1f dB from slice %d (%.2f kHz) to %d (12 kHz), %.1f dB at slice 1"
              % (n, nmse[first - 1:last, n].max(), first, hz_of_slice(first) / 1000, last, nmse[0, n]))


def print_top_octave(E, directions):
    """Above slice 96 the processor reuses its matrix: the first order's level on the ideal
    array up to 20 kHz at 25 degC."""
    ideal = np.ones(design.CAPSULES)
    for hz in (hz_of_slice(96), 20000.0):
        ka = 2 * np.pi * hz * design.RADIUS_M / design.REFERENCE_SPEED
        rows = evaluate.per_order(evaluate.encoding_sums(E[96], directions, ideal, ka))
        print("slice-96 matrix at %.1f kHz (25 degC), ideal array: order 0 level %.2f dB, order 1 level %.2f dB"
              % (hz / 1000, rows[0][1], rows[1][1]))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "resources")
    os.makedirs(out, exist_ok=True)
    noise_curve = curve.spectrum_curve()
    directions = layout.minimum_energy_directions(design.CAPSULES, design.LAYOUT_SEED)
    built, gains, phases = design.imperfections(directions)
    response = gains * np.exp(1j * phases)
    models = design.slice_models(directions, design.RADIUS_M)
    widths = design.closing_widths(design.LAMBDA_CLOSING_SLICES)
    lam, wiener, _ = design.regularisation(models, noise_curve, widths)
    E = design.encoders(models, lam)
    se = design.level_table(design.relative_errors(E, built, response))

    write_binary(os.path.join(out, "hoabeams.bin"), E, "<c8")
    write_binary(os.path.join(out, "se.bin"), se, "<f4")
    for name, order, shape, degree in segments.TABLES:
        table, _ = segments.segment_table(order, shape, degree)
        write_binary(os.path.join(out, name + ".bin"), table, "<f4")
    write_geometry(os.path.join(out, "array_geometry.txt"), directions, built, gains, phases)
    write_curve(os.path.join(out, "spectrum_curve.txt"), noise_curve)
    plot_se(os.path.join(out, "se_buf.png"), se)

    ideal = design.relative_errors(E, directions, np.ones(design.CAPSULES))
    gain_db = 10 * np.log10(np.array([84 * np.sum(np.abs(E[j]) ** 2, axis=1) for j in range(1, SLICES)]))
    view = evaluate.processor_view(E, se)
    print("radius %.1f cm, order-8 condition number of the layout: %.3f"
          % (design.RADIUS_M * 100, layout.condition_number(directions, 8)))
    print("max noise gain re omni: %.2f dB" % gain_db.max())
    print("lambda range: %.3g .. %.3g (Wiener floor %.3g .. %.3g)" % (lam[1:].min(), lam[1:].max(), wiener[1:].min(), wiener[1:].max()))
    print("processor view, worst impulse energy beyond +-64 / +-128 lags: %.3g / %.3g"
          % (evaluate.impulse_spread(view, 64), evaluate.impulse_spread(view, 128)))
    print("se_buf range: %.2f .. %.4f dB, values above -4: %d, channels 0-3 in slices 1..96 at most %.2f dB"
          % (se.min(), se.max(), np.sum(se > -4), se[1:, :4].max()))
    for n in range(2, encoder.ORDER + 1):
        lo, hi = evaluate.usable_range(se, n)
        print("order %d usable (every channel <= -4 dB) from slice %d to %d: %.2f to %.2f kHz"
              % (n, lo, hi, hz_of_slice(lo) / 1000, hz_of_slice(hi) / 1000))
    print("slice 0 channel 0: %s" % E[0, 0, :2])
    print("slice  hz     lambda    order: se (ideal array) dB")
    for j in [1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 72, 80, 88, 96]:
        per = ["%6.1f(%6.1f)" % (10 * np.log10(np.mean(10 ** (se[j, n * n:(n + 1) ** 2] / 10))),
                                 10 * np.log10(np.mean(ideal[j, n * n:(n + 1) ** 2]))) for n in range(6)]
        print("%3d %6.0f %9.3g  %s" % (j, hz_of_slice(j), lam[j], " ".join(per)))
    slices = list(range(1, SLICES))
    for title, capsules, r in (("plane waves, ideal array", directions, np.ones(design.CAPSULES)),
                               ("plane waves, as-built array", built, response)):
        sums = evaluate.plane_waves(E, capsules, r, design.RADIUS_M, slices)
        print_band_table(title, evaluate.band_table(sums))
        print_accuracy(se, sums)
    print_top_octave(E, directions)


if __name__ == "__main__":
    main()
