"""Real spherical harmonics in ACN order without the Condon-Shortley phase.

SN3D is the ambisonic normalisation of the product (channel 0 = 1, first order = y, z, x);
the orthonormal variant (integral of the square over the sphere = 1) is what the
least-squares algebra works in. orthonormal = SN3D * sqrt((2n + 1) / (4 pi)).
"""
import numpy as np


def acn(n, m):
    return n * n + n + m


def degree_of_channels(order):
    """Degree n of every ACN channel up to the given order."""
    return np.concatenate([np.full(2 * n + 1, n) for n in range(order + 1)])


def sn3d(order, directions):
    """SN3D real harmonics, shape (points, (order+1)^2), for unit vectors (points, 3) in x, y, z."""
    v = np.atleast_2d(np.asarray(directions, dtype=float))
    x, y, z = v[:, 0], v[:, 1], v[:, 2]
    s = np.hypot(x, y)
    phi = np.arctan2(y, x)
    count = (order + 1) ** 2
    out = np.zeros((v.shape[0], count))
    for m in range(order + 1):
        # Associated Legendre P(n, m) without the alternating sign, by the standard recursion.
        pmm = np.full_like(z, np.prod(np.arange(1, 2 * m, 2, dtype=float))) * s ** m
        p = {m: pmm}
        if m + 1 <= order:
            p[m + 1] = (2 * m + 1) * z * pmm
        for n in range(m + 2, order + 1):
            p[n] = ((2 * n - 1) * z * p[n - 1] - (n + m - 1) * p[n - 2]) / (n - m)
        for n in range(m, order + 1):
            if m == 0:
                out[:, acn(n, 0)] = p[n]
            else:
                # sqrt(2 (n-m)! / (n+m)!) as a product to stay finite at high degree
                ratio = np.prod(1.0 / np.arange(n - m + 1, n + m + 1, dtype=float))
                norm = np.sqrt(2.0 * ratio)
                out[:, acn(n, m)] = norm * p[n] * np.cos(m * phi)
                out[:, acn(n, -m)] = norm * p[n] * np.sin(m * phi)
    return out


def orthonormal(order, directions):
    n = degree_of_channels(order)
    return sn3d(order, directions) * np.sqrt((2 * n + 1) / (4 * np.pi))


def fibonacci_directions(count):
    """Near-uniform directions on the sphere (golden-angle spiral): a test and plot grid."""
    i = np.arange(count) + 0.5
    z = 1 - 2 * i / count
    phi = np.pi * (1 + 5 ** 0.5) * i
    r = np.sqrt(1 - z * z)
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)


def gauss_grid(degree):
    """Product quadrature (Gauss-Legendre in z, uniform in azimuth), exact for polynomials of
    the given degree; returns directions (points, 3) and weights summing to 1."""
    nz = degree // 2 + 1
    nphi = degree + 1
    z, w = np.polynomial.legendre.leggauss(nz)
    phi = 2 * np.pi * np.arange(nphi) / nphi
    r = np.sqrt(1 - z * z)
    dirs = np.stack([np.outer(r, np.cos(phi)), np.outer(r, np.sin(phi)),
                     np.outer(z, np.ones(nphi))], axis=-1).reshape(-1, 3)
    weights = np.outer(w / 2, np.ones(nphi) / nphi).reshape(-1)
    return dirs, weights
