"""The array design: radius, capsule tolerances, the regularised encoders and their level table.

Everything here is a function of the radius, so the generator and the radius study share it.
"""
import numpy as np

import curve
import encoder
import sphharm

RADIUS_M = 0.033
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


def ka_of_slice(j, radius=RADIUS_M):
    return 2 * np.pi * j * radius / SLICE_FACTOR


def hz_of_slice(j):
    return j * REFERENCE_SPEED / SLICE_FACTOR


def imperfections(directions, seed=IMPERFECTION_SEED):
    """As-built capsules: tangential position error, gain and phase, from a fixed seed."""
    rng = np.random.default_rng(seed)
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


def closing_widths(half_width):
    """Half-width of the closing at every slice: the full width, shrunk to j - 1 near the low
    end, where lambda changes fastest, so that the lowest slices are not closed with the
    larger lambda of their neighbours (slice 1 keeps exactly its own)."""
    return np.array([0] + [min(half_width, j - 1) for j in range(1, SLICES)])


def closing(values, widths):
    """At every slice i: the moving maximum over +-widths[i], then the mean of its logarithm
    over the same +-widths[i]. Every maximum in the mean covers slice i, so the result never
    falls below the input; it is smooth where the width is constant."""
    n = len(values)
    out = np.empty(n)
    for i, w in enumerate(widths):
        window = range(max(0, i - w), min(n, i + w + 1))
        out[i] = np.exp(np.mean([np.log(values[max(0, k - w):k + w + 1].max()) for k in window]))
    return out


def slice_models(directions, radius):
    Yc = sphharm.orthonormal(MAX_DEGREE, directions)
    return [None] + [encoder.SliceModel(Yc, MAX_DEGREE, ka_of_slice(j, radius)) for j in range(1, SLICES)]


def regularisation(models, noise_curve, widths):
    """lambda per slice: the Wiener term of the capsule noise, raised where needed to keep
    every channel's self-noise within the limit, closed over neighbouring slices."""
    reference_density = curve.density_at(noise_curve, 1000.0) * 10 ** (REFERENCE_SNR_DB / 20)
    wiener = np.array([4 * np.pi * (curve.density_at(noise_curve, hz_of_slice(max(j, 1))) / reference_density) ** 2
                       for j in range(SLICES)])
    limit = 10 ** (MAX_NOISE_GAIN_DB / 10)
    needed = np.array([wiener[1]] + [max(models[j].smallest_lambda_for(limit), wiener[j]) for j in range(1, SLICES)])
    lam = np.maximum(closing(needed, widths), wiener)
    return lam, wiener, needed


def encoders(models, lam):
    E = np.zeros((SLICES, encoder.CHANNELS, CAPSULES), dtype=complex)
    E[0, 0, :] = 1.0 / CAPSULES    # 0 Hz: only the omni survives, the mean of the capsules
    for j in range(1, SLICES):
        E[j] = models[j].encoder(lam[j])
    return E


def relative_errors(E, directions, response, radius=RADIUS_M):
    """NMSE [slice][channel] of the encoders on an array with the given capsules; the 0 Hz
    slice sees the gains only (a phase error has no meaning at 0 Hz)."""
    Yc = sphharm.orthonormal(MAX_DEGREE, directions)
    target = np.sqrt(4 * np.pi / (2 * sphharm.degree_of_channels(encoder.ORDER) + 1))
    out = np.zeros((SLICES, encoder.CHANNELS))
    for j in range(SLICES):
        r = np.abs(response) if j == 0 else response
        out[j] = encoder.relative_error(E[j], Yc, MAX_DEGREE, ka_of_slice(j, radius), r, target)
    return out


def level_table(nmse):
    return np.minimum(10 * np.log10(np.maximum(nmse, 1e-30)), SE_CAP_DB)
