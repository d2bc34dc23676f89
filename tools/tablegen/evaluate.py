"""Measures a design the way the product meets it.

- `processor_view`: the slice matrices as the array processor's set-up transforms them
  (divided by the de-emphasis response, limited by the level table, slice 0 rebuilt), and
  how compact their impulse responses along the slice axis are;
- `plane_waves`: plane waves from near-uniform directions encoded on the ideal or as-built
  array, per order and band: spatial correlation, level and NMSE;
- `usable_range`: where every channel of an order stays below the processor's threshold.
"""
import numpy as np

import design
import encoder
import rigidsphere
import sphharm

LIMIT_THRESHOLD_DB = -4.0
DEEMPHASIS_SHELF_HZ = 1000.0
DEEMPHASIS_DESIGN_RATE = float(np.float32(39191.863))   # 2 x 97 slices at 25 degC
# Slice ranges of the per-band tables: frequencies at 25 degC.
BANDS = [(1, 1), (2, 3), (4, 7), (8, 15), (16, 31), (32, 59), (60, 70), (71, 80), (81, 96)]


def deemphasis_response(slices):
    """The chain's de-emphasis H(z) = g (z - z0) / (z - 1) (a shelf rising 6 dB per octave
    below 1 kHz, unity at Nyquist) at the design frequency of every slice, pi j / 97."""
    z0 = np.exp(-2 * np.pi * DEEMPHASIS_SHELF_HZ / DEEMPHASIS_DESIGN_RATE)
    z = np.exp(1j * np.pi * np.asarray(slices) / 97)
    return 2 / (1 + z0) * (z - z0) / (z - 1)


def limiting_gain(se):
    """The processor's level limiting: 1 up to -4 dB, then falling 3 dB per dB of se."""
    return np.where(se > LIMIT_THRESHOLD_DB, 10 ** (-0.15 * se - 0.6), 1.0)


def processor_view(E, se):
    """The matrices of all 36 channels after the set-up's de-emphasis division, limiting and
    slice-0 rebuild."""
    j = np.arange(1, design.SLICES)
    T = np.zeros_like(E)
    T[1:] = E[1:] / deemphasis_response(j)[:, None, None] * limiting_gain(se[1:])[:, :, None]
    T[0, 1:] = T[1, 1:].real
    return T


def impulse_spread(T, lags):
    """Worst share of an element's energy beyond +-lags in the 512-point response the
    processor derives from the slice axis (slice 96 repeated up to bin 256)."""
    X = np.concatenate([T, np.repeat(T[-1:], 256 - 96, axis=0)]).reshape(257, -1).copy()
    X[0] = X[0].real
    X[256] = X[256].real
    h = np.fft.ifft(np.concatenate([X, np.conj(X[-2:0:-1])]), axis=0)
    energy = np.sum(np.abs(h) ** 2, axis=0)
    outside = np.sum(np.abs(h[lags + 1:512 - lags]) ** 2, axis=0)
    return float(np.max(outside / np.maximum(energy, 1e-30)))


def encoding_sums(matrix, capsules, response, ka, count=300):
    """Per channel, over `count` plane waves from near-uniform directions: error, reference,
    output and cross energies (sums over the directions) of the SN3D encoding by `matrix` of
    the capsule signals at the given ka."""
    directions = sphharm.fibonacci_directions(count)
    Yc = sphharm.orthonormal(design.MAX_DEGREE, capsules)
    Yv = sphharm.orthonormal(design.MAX_DEGREE, directions)
    y = sphharm.sn3d(encoder.ORDER, directions).T
    b = rigidsphere.mode_strength_per_channel(design.MAX_DEGREE, ka)
    out = matrix @ (response[:, None] * ((Yc * b[None, :]) @ Yv.T))
    return np.array([np.sum(np.abs(out - y) ** 2, axis=1), np.sum(y * y, axis=1),
                     np.sum(np.abs(out) ** 2, axis=1), np.sum((out * y).real, axis=1)])


def plane_waves(E, capsules, response, radius, slices):
    """encoding_sums of every listed slice, [slice][error, reference, output, cross][channel]."""
    return np.array([encoding_sums(E[j], capsules, response, design.ka_of_slice(j, radius)) for j in slices])


def per_order(sums):
    """(correlation, level dB, NMSE dB) per order from summed energies (any leading axes)."""
    rows = []
    for n in range(encoder.ORDER + 1):
        err, ref, lev, cross = (np.sum(sums[..., k, n * n:(n + 1) ** 2], axis=-1) for k in range(4))
        rows.append((cross / np.sqrt(lev * ref), 10 * np.log10(lev / ref), 10 * np.log10(err / ref)))
    return rows


def band_table(sums):
    """[band][order] = (correlation, level dB, NMSE dB), sums over slices 1..96."""
    return [[tuple(float(v) for v in o) for o in per_order(np.sum(sums[lo - 1:hi], axis=0))] for lo, hi in BANDS]


def usable_range(se, order):
    """First and last slice of the longest run of slices 1..96 in which every channel of the
    order stays at or below the threshold, or None."""
    ok = np.max(se[1:, order * order:(order + 1) ** 2], axis=1) <= LIMIT_THRESHOLD_DB
    best, start = None, None
    for j, good in enumerate(list(ok) + [False], start=1):
        if good and start is None:
            start = j
        elif not good and start is not None:
            if best is None or j - start > best[1] - best[0] + 1:
                best = (start, j - 1)
            start = None
    return best
