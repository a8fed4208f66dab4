#!/usr/bin/python3
"""The probability that a Gaussian point of the B-plane falls in the capture
disc, by SciPy quadrature in polar coordinates: mean (m1, m2), covariance
[[c11, c12], [c12, c22]], disc radius R about the origin. Prints the disc
integral.

Arguments: m1 m2 c11 c12 c22 R.
"""
import sys

import numpy as np
from scipy import integrate, stats


def main(argv):
    m1, m2, c11, c12, c22, radius = (float(a) for a in argv)
    density = stats.multivariate_normal(mean=[m1, m2], cov=[[c11, c12], [c12, c22]])

    def integrand(phi, rho):
        return density.pdf([rho * np.cos(phi), rho * np.sin(phi)]) * rho

    disc, _ = integrate.dblquad(integrand, 0.0, radius, 0.0, 2.0 * np.pi, epsabs=1e-12, epsrel=1e-10)
    print(repr(float(disc)))


if __name__ == "__main__":
    main(sys.argv[1:])
