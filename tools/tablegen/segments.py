"""Segment matrices of the direction estimation.

Segment s of order N maps an order-N ambisonic vector to the first-order vector (W, Y, Z, X)
of the sound field seen through a smooth sector window g_s: for a plane wave from v,
A_s Y(v) = g_s(v) (1, v_y, v_z, v_x). The windows are zonal polynomials g_s(v) = w(d_s . v)
around the sector centres d_s. Because the centres form a spherical t-design (tetrahedron:
t = 2, octahedron and cube: t = 3) and w has degree <= t, sum_s w(d_s . v) is the same for
every v; w is scaled so that the windows sum to 1 and the segments to [I4 | 0].

w is the Legendre projection of the indicator of a spherical cap of area 4 pi / S (S
segments) onto degree D: w(t) = sum_n c_n P_n(t), c_0 = 1/S, c_n = (P_{n-1}(t0) - P_{n+1}(t0))/2
with t0 = 1 - 2/S. D = N - 1 so that g_s times a first-order term stays within order N, but
at most 3 (the t of the octahedron and the cube). The tetrahedron keeps the product's
established c_1 = 0.5634 (the cap rule gives 0.5625).
"""
import numpy as np
from numpy.polynomial import legendre

import sphharm

TETRAHEDRON_C1 = 0.5634

_t = np.array([[-1, -1, -1], [1, 1, -1], [1, -1, 1], [-1, 1, 1]]) / np.sqrt(3)
CENTRES = {
    "tetrahedron": _t,
    "octahedron": np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [-1, 0, 0], [0, -1, 0], [0, 0, -1]], dtype=float),
    "cube": np.concatenate([_t, -_t]),
}

# (storage name, input order, layout, window degree)
TABLES = [("buf_2_4", 2, "tetrahedron", 1), ("buf_3_6", 3, "octahedron", 2),
          ("buf_4_6", 4, "octahedron", 3), ("buf_5_8", 5, "cube", 3)]


def window_coefficients(segments, degree, layout):
    t0 = 1 - 2.0 / segments
    p = [legendre.legval(t0, np.eye(degree + 2)[n]) for n in range(degree + 2)]
    c = [1.0 / segments] + [(p[n - 1] - p[n + 1]) / 2 for n in range(1, degree + 1)]
    if layout == "tetrahedron":
        c[1] = TETRAHEDRON_C1
    return np.array(c)


def window(coefficients, centre, directions):
    return legendre.legval(directions @ centre, coefficients)


def segment_table(order, layout, degree):
    """[segment][row 0..3][channel] as float64."""
    centres = CENTRES[layout]
    coefficients = window_coefficients(len(centres), degree, layout)
    dirs, weights = sphharm.gauss_grid(2 * order + 4)
    Y = sphharm.sn3d(order, dirs)
    first_order = np.stack([np.ones(len(dirs)), dirs[:, 1], dirs[:, 2], dirs[:, 0]], axis=1)
    sqrt_w = np.sqrt(weights)[:, None]
    table = np.zeros((len(centres), 4, Y.shape[1]))
    for s, centre in enumerate(centres):
        f = window(coefficients, centre, dirs)[:, None] * first_order
        # f is a polynomial of degree <= order on the sphere, so the fit is exact.
        table[s] = np.linalg.lstsq(Y * sqrt_w, f * sqrt_w, rcond=None)[0].T
    return table, coefficients
