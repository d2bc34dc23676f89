"""Regularised least-squares encoder of the rigid-sphere array, one slice at a time.

In the orthonormal harmonic domain a sound field is a coefficient vector a; the capsules hear
p = A a with A = Yc diag(b) (Yc: harmonics at the capsule directions up to a degree high
enough to hold all the spatial aliasing, b: rigid-sphere mode strengths), and the ambisonic
target is y = T a with T = [diag(sqrt(4 pi / (2n + 1))) | 0] (SN3D, first 36 channels).

For a diffuse field (E[a a^H] = I / 4 pi) plus capsule self-noise of power sigma^2 relative
to it, the mean-square error of an encoder E is (||E A - T||^2 + 4 pi sigma^2 ||E||^2) / 4 pi,
so the minimiser is the Tikhonov solution E = T A^H (A A^H + lambda I)^-1, lambda = 4 pi
sigma^2. The same expression integrates the error over all plane-wave directions exactly.
"""
import numpy as np

import rigidsphere
import sphharm

CHANNELS = 36
ORDER = 5


class SliceModel:
    """Everything about one slice that does not depend on the regularisation."""

    def __init__(self, capsule_harmonics, max_degree, ka):
        b = rigidsphere.mode_strength_per_channel(max_degree, ka)
        self.A = capsule_harmonics * b[None, :]
        degree = sphharm.degree_of_channels(ORDER)
        self.target_gain = np.sqrt(4 * np.pi / (2 * degree + 1))
        self.TAh = (self.target_gain * np.conj(b[:CHANNELS]))[:, None] * capsule_harmonics[:, :CHANNELS].T
        s, U = np.linalg.eigh(self.A @ self.A.conj().T)
        self.eigenvalues = np.maximum(s, 0.0)
        self.U = U
        self.TAhU = self.TAh @ U

    def noise_gain(self, lam):
        """84 ||E_a||^2: the self-noise of each output channel relative to the ideal omni."""
        return 84 * np.sum(np.abs(self.TAhU) ** 2 / (self.eigenvalues + lam) ** 2, axis=1)

    def encoder(self, lam):
        return (self.TAhU / (self.eigenvalues + lam)) @ self.U.conj().T

    def smallest_lambda_for(self, max_noise_gain, floor=1e-12):
        """Smallest lambda (to 0.1 %) whose noise gain stays within the limit; the gain of
        every channel falls monotonically with lambda."""
        if np.max(self.noise_gain(floor)) <= max_noise_gain:
            return floor
        lo, hi = floor, 1e6
        while hi / lo > 1.001:
            mid = np.sqrt(lo * hi)
            if np.max(self.noise_gain(mid)) > max_noise_gain:
                lo = mid
            else:
                hi = mid
        return hi


def relative_error(E, capsule_harmonics, max_degree, ka, capsule_response, target_gain):
    """Normalised mean-square error per channel of encoder E on an array whose capsules sit at
    the directions of capsule_harmonics and multiply the pressure by capsule_response,
    averaged over plane waves from all directions (exact, in the harmonic domain)."""
    b = rigidsphere.mode_strength_per_channel(max_degree, ka)
    R = (E * capsule_response[None, :]) @ (capsule_harmonics * b[None, :])
    R[np.arange(CHANNELS), np.arange(CHANNELS)] -= target_gain
    return np.sum(np.abs(R) ** 2, axis=1) / target_gain ** 2
