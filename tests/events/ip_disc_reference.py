#!/usr/bin/python3
"""The probability that a Gaussian point of the B-plane falls in the capture
disc, by SciPy quadrature: mean (d, 0), standard deviations sigma along the
distance and eps across it, disc radius R. Integrates the density along the
distance times the across-probability of the chord at each abscissa. Prints the
disc integral and the one-dimensional limit Phi((R - d)/sigma) - Phi((-R - d)/sigma)
with SciPy's exact normal distribution.

Arguments: d sigma eps R.
"""
import sys

import numpy as np
from scipy import integrate, stats


def main(argv):
    d, sigma, eps, radius = (float(a) for a in argv)

    def integrand(x):
        half = np.sqrt(max(radius * radius - x * x, 0.0))
        return stats.norm.pdf(x, d, sigma) * (2.0 * stats.norm.cdf(half / eps) - 1.0)

    disc, _ = integrate.quad(integrand, -radius, radius, epsabs=1e-13, epsrel=1e-12, limit=500,
                             points=[-radius * (1 - 1e-6), radius * (1 - 1e-6)])
    line = stats.norm.cdf((radius - d) / sigma) - stats.norm.cdf((-radius - d) / sigma)
    print(repr(float(disc)), repr(float(line)))


if __name__ == "__main__":
    main(sys.argv[1:])
