"""The capsule noise curve of the product record: amplitude spectral density of one capsule
signal (full scale per square root of a hertz) on a 500 Hz grid, 0 to 20 kHz."""
import numpy as np

STEP_HZ = 500.0
# Measured entries of the product; the rest lie on straight lines between them on log-log axes.
ANCHORS = {0: 0.0, 1: 6.26377e-06, 2: 4.46682e-06, 4: 3.53787e-06, 10: 3.16228e-06,
           20: 2.57105e-06, 30: 1.78967e-06, 33: 1.73719e-06, 40: 2.13796e-06}


def spectrum_curve():
    keys = sorted(k for k in ANCHORS if k > 0)
    values = np.zeros(41)
    for i in range(1, 41):
        if i in ANCHORS:
            values[i] = ANCHORS[i]
            continue
        lo = max(k for k in keys if k < i)
        hi = min(k for k in keys if k > i)
        f = (np.log(i) - np.log(lo)) / (np.log(hi) - np.log(lo))
        values[i] = float("%.6g" % np.exp(np.log(ANCHORS[lo]) + f * (np.log(ANCHORS[hi]) - np.log(ANCHORS[lo]))))
    return values


def density_at(curve, hz):
    """Log-log interpolation between entries 1..40, extrapolating beyond them."""
    pos = max(hz, 1.0) / STEP_HZ
    i = int(np.clip(np.floor(pos), 1, len(curve) - 2))
    f = (np.log(pos) - np.log(i)) / (np.log(i + 1) - np.log(i))
    return float(np.exp(np.log(curve[i]) + f * (np.log(curve[i + 1]) - np.log(curve[i]))))
