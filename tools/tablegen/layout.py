"""Capsule layout: 84 directions of minimum Coulomb energy on the unit sphere (Thomson problem)."""
import numpy as np

import sphharm


def minimum_energy_directions(count, seed, iterations=6000):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(count, 3))
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    step = 0.1
    energy = np.inf
    for _ in range(iterations):
        diff = v[:, None, :] - v[None, :, :]
        dist = np.linalg.norm(diff, axis=2) + np.eye(count)
        new_energy = np.sum(np.triu(1.0 / dist, 1))
        step = step * 1.05 if new_energy < energy else step * 0.5
        energy = new_energy
        force = np.sum(diff / dist[:, :, None] ** 3, axis=1)
        # keep the tangential part only, then step and project back onto the sphere
        force -= np.sum(force * v, axis=1, keepdims=True) * v
        v = v + step * force / np.max(np.linalg.norm(force, axis=1))
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        step = min(step, 0.05)
    return canonical_order(v)


def canonical_order(v):
    """Rotate the layout so that its first capsule is the zenith-most one at azimuth 0 and
    number the capsules from top to bottom in rings of similar elevation, by azimuth."""
    top = v[np.argmax(v[:, 2])]
    axis = np.cross(top, [0, 0, 1.0])
    sin_a, cos_a = np.linalg.norm(axis), top[2]
    if sin_a > 1e-12:
        k = axis / sin_a
        K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
        R = np.eye(3) + sin_a * K + (1 - cos_a) * K @ K
        v = v @ R.T
    elevation_band = np.round(np.degrees(np.arcsin(np.clip(v[:, 2], -1, 1))) / 6.0)
    azimuth = np.mod(np.arctan2(v[:, 1], v[:, 0]), 2 * np.pi)
    return v[np.lexsort((azimuth, -elevation_band))]


def condition_number(directions, order):
    return np.linalg.cond(sphharm.orthonormal(order, directions))
