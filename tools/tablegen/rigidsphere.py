"""Pressure on a rigid sphere in a plane wave, in the product's spectral convention.

The forward transform is twice the DFT with kernel exp(-i w t), so a capsule that hears the
wave tau seconds before the array centre carries exp(+i w tau): a unit plane wave from
direction v gives exp(+i k v.r) in free field. The scattered part is an outgoing wave, which
in this convention is the spherical Hankel function of the second kind. With that
p(r_q, v) = sum_n b_n(ka) sum_m Y_nm(r_q) Y_nm(v)  (orthonormal real harmonics), where
b_n(x) = 4 pi i^n [j_n(x) - j_n'(x) h2_n(x) / h2_n'(x)] = 4 pi i^(n-1) / (x^2 h2_n'(x)).
"""
import numpy as np
from scipy.special import spherical_jn, spherical_yn


def mode_strength(max_degree, ka):
    """b_n(ka) for n = 0..max_degree; the 0 Hz limit is 4 pi for n = 0 and 0 above."""
    n = np.arange(max_degree + 1)
    if ka == 0:
        b = np.zeros(max_degree + 1, dtype=complex)
        b[0] = 4 * np.pi
        return b
    dh2 = spherical_jn(n, ka, derivative=True) - 1j * spherical_yn(n, ka, derivative=True)
    return 4 * np.pi * (1j ** (n - 1)) / (ka * ka * dh2)


def mode_strength_per_channel(max_degree, ka):
    b = mode_strength(max_degree, ka)
    return np.concatenate([np.full(2 * n + 1, b[n]) for n in range(max_degree + 1)])
