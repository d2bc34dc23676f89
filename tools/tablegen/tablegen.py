#!/usr/bin/python3
"""Generates the array coefficient tables of the product from a rigid-sphere model.

Run with Debian's interpreter (numpy and scipy from python3-numpy / python3-scipy):
    /usr/bin/python3 tools/tablegen/tablegen.py [output directory, default resources/]
Deterministic: fixed seeds, no dependence on the machine. See README.md for the design.
"""
import os
import sys

# One BLAS thread: the same summation order on every machine, hence the same bytes.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import curve  # noqa: E402
import encoder  # noqa: E402
import layout  # noqa: E402
import segments  # noqa: E402
import sphharm  # noqa: E402

RADIUS_M = 0.042
CAPSULES = 84
SLICES = 97
SLICE_FACTOR = 1.713342059          # slice j lies at j c / SLICE_FACTOR Hz
REFERENCE_SPEED = 331.3 * np.sqrt(1 + 25 / 273.15)   # m/s at 25 degC, the processor's start
MAX_DEGREE = 40                     # harmonics the capsules hear (aliasing) up to ka ~ 15
LAYOUT_SEED = 20261214
IMPERFECTION_SEED = 84002
MAX_NOISE_GAIN_DB = 20.0            # self-noise of any channel re the ideal omni's
REFERENCE_SNR_DB = 40.0             # capsule SNR at 1 kHz of the design's diffuse reference field
LAMBDA_CLOSING_SLICES = 4
POSITION_ERROR_DEG = 0.5            # rms per tangential axis
GAIN_ERROR_DB = 0.5
PHASE_ERROR_DEG = 2.0
SE_CAP_DB = 10 * np.log10(2.0)


def ka_of_slice(j):
    return 2 * np.pi * j * RADIUS_M / SLICE_FACTOR


def hz_of_slice(j):
    return j * REFERENCE_SPEED / SLICE_FACTOR


def imperfections(directions):
    """As-built capsules: tangential position error, gain and phase, from a fixed seed."""
    rng = np.random.default_rng(IMPERFECTION_SEED)
    built = np.empty_like(directions)
    for q, d in enumerate(directions):
        e1 = np.cross(d, [0.0, 0.0, 1.0] if abs(d[2]) < 0.9 else [1.0, 0.0, 0.0])
        e1 /= np.linalg.norm(e1)
        e2 = np.cross(d, e1)
        offset = np.radians(POSITION_ERROR_DEG) * rng.normal(size=2)
        v = d + offset[0] * e1 + offset[1] * e2
        built[q] = v / np.linalg.norm(v)
    gains = 10 ** (GAIN_ERROR_DB * rng.normal(size=len(directions)) / 20)
    phases = np.radians(PHASE_ERROR_DEG) * rng.normal(size=len(directions))
    return built, gains, phases


def closing(values, half_width):
    """Moving maximum, then moving mean of the logarithm: a smooth curve that never falls
    below the input."""
    n = len(values)
    m = np.array([values[max(0, i - half_width):i + half_width + 1].max() for i in range(n)])
    logs = np.log(m)
    return np.exp([logs[max(0, i - half_width):i + half_width + 1].mean() for i in range(n)])


def design_encoders(directions, noise_curve):
    Yc = sphharm.orthonormal(MAX_DEGREE, directions)
    reference_density = curve.density_at(noise_curve, 1000.0) * 10 ** (REFERENCE_SNR_DB / 20)
    models = [None] + [encoder.SliceModel(Yc, MAX_DEGREE, ka_of_slice(j)) for j in range(1, SLICES)]
    wiener = np.array([4 * np.pi * (curve.density_at(noise_curve, hz_of_slice(max(j, 1))) / reference_density) ** 2
                       for j in range(SLICES)])
    limit = 10 ** (MAX_NOISE_GAIN_DB / 10)
    needed = np.array([wiener[1]] + [max(models[j].smallest_lambda_for(limit), wiener[j]) for j in range(1, SLICES)])
    lam = np.maximum(closing(needed, LAMBDA_CLOSING_SLICES), wiener)
    E = np.zeros((SLICES, encoder.CHANNELS, CAPSULES), dtype=complex)
    E[0, 0, :] = 1.0 / CAPSULES    # 0 Hz: only the omni survives, the mean of the capsules
    for j in range(1, SLICES):
        E[j] = models[j].encoder(lam[j])
    return E, lam, wiener, needed


def relative_errors(E, directions, response):
    """NMSE [slice][channel] of the encoders on an array with the given capsules; the 0 Hz
    slice sees the gains only (a phase error has no meaning at 0 Hz)."""
    Yc = sphharm.orthonormal(MAX_DEGREE, directions)
    target = np.sqrt(4 * np.pi / (2 * sphharm.degree_of_channels(encoder.ORDER) + 1))
    out = np.zeros((SLICES, encoder.CHANNELS))
    for j in range(SLICES):
        r = np.abs(response) if j == 0 else response
        out[j] = encoder.relative_error(E[j], Yc, MAX_DEGREE, ka_of_slice(j), r, target)
    return out


def impulse_spread(E):
    """Worst share of energy beyond +-64 lags of the 512-point response that the array
    processor derives from the slice axis (slices flat-extended to bin 256)."""
    X = np.concatenate([E, np.repeat(E[-1:], 256 - 96, axis=0)]).reshape(257, -1)
    h = np.fft.ifft(np.concatenate([X, np.conj(X[-2:0:-1])]), axis=0)
    energy = np.sum(np.abs(h) ** 2, axis=0)
    outside = np.sum(np.abs(h[64:448]) ** 2, axis=0)
    return np.max(outside / np.maximum(energy, 1e-30))


def write_binary(path, array, dtype):
    np.ascontiguousarray(array, dtype=dtype).tofile(path)


def write_geometry(path, directions, built, gains, phases):
    with open(path, "w") as f:
        f.write("# orbiphon capsule geometry, written by tools/tablegen/tablegen.py\n")
        f.write("# radius_m, then per capsule: index, ideal direction x y z, as-built direction x y z,\n")
        f.write("# as-built gain (linear), as-built phase (rad, for frequencies above 0 Hz)\n")
        f.write("radius_m %.17g\n" % RADIUS_M)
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
    ax.set_title("se_buf per order: mean over the order's channels, band = channel range")
    ax.set_ylim(-80, 5)
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "resources")
    os.makedirs(out, exist_ok=True)
    noise_curve = curve.spectrum_curve()
    directions = layout.minimum_energy_directions(CAPSULES, LAYOUT_SEED)
    built, gains, phases = imperfections(directions)
    E, lam, wiener, needed = design_encoders(directions, noise_curve)
    nmse = relative_errors(E, built, gains * np.exp(1j * phases))
    se = np.minimum(10 * np.log10(np.maximum(nmse, 1e-30)), SE_CAP_DB)

    write_binary(os.path.join(out, "hoabeams.bin"), E, "<c8")
    write_binary(os.path.join(out, "se.bin"), se, "<f4")
    for name, order, shape, degree in segments.TABLES:
        table, _ = segments.segment_table(order, shape, degree)
        write_binary(os.path.join(out, name + ".bin"), table, "<f4")
    write_geometry(os.path.join(out, "array_geometry.txt"), directions, built, gains, phases)
    write_curve(os.path.join(out, "spectrum_curve.txt"), noise_curve)
    plot_se(os.path.join(out, "se_buf.png"), se)

    ideal = relative_errors(E, directions, np.ones(CAPSULES))
    gain_db = 10 * np.log10(np.array([84 * np.sum(np.abs(E[j]) ** 2, axis=1) for j in range(1, SLICES)]))
    print("order-8 condition number of the layout: %.3f" % layout.condition_number(directions, 8))
    print("max noise gain re omni: %.2f dB" % gain_db.max())
    print("lambda range: %.3g .. %.3g (Wiener floor %.3g .. %.3g)" % (lam[1:].min(), lam[1:].max(), wiener[1:].min(), wiener[1:].max()))
    print("worst impulse energy beyond +-64 lags: %.3g" % impulse_spread(E))
    print("se_buf range: %.2f .. %.4f dB, values above -4: %d" % (se.min(), se.max(), np.sum(se > -4)))
    print("slice 0 channel 0: %s" % E[0, 0, :2])
    print("slice  hz     lambda    order: se (ideal array) dB")
    for j in [1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 72, 80, 88, 96]:
        per = ["%6.1f(%6.1f)" % (10 * np.log10(np.mean(10 ** (se[j, n * n:(n + 1) ** 2] / 10))),
                                 10 * np.log10(np.mean(ideal[j, n * n:(n + 1) ** 2]))) for n in range(6)]
        print("%3d %6.0f %9.3g  %s" % (j, hz_of_slice(j), lam[j], " ".join(per)))


if __name__ == "__main__":
    main()
