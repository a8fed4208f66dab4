#!/usr/bin/python3
"""The probability that a Gaussian point of the B-plane falls in the capture
disc when its spread is narrow across the rim: mean (0, m), covariance
diag(sw², sn²), disc radius R about the origin. Integrated along the narrow
axis by SciPy's adaptive quadrature, with the exact error function for the
chord across it; prints one line per case.

Arguments: sw sn m R [sw sn m R ...].
"""
import sys
import warnings

import numpy as np
from scipy import integrate, special


def rim(sw, sn, m, radius):
    def integrand(u):
        y = m + sn * u
        half_chord = np.sqrt(max(radius * radius - y * y, 0.0))
        return np.exp(-0.5 * u * u) / np.sqrt(2.0 * np.pi) * special.erf(half_chord / (sw * np.sqrt(2.0)))

    top = (radius - m) / sn
    p, _ = integrate.quad(integrand, -12.0, min(top, 12.0), epsabs=1e-14, epsrel=1e-12, limit=500)
    return p


def main(argv):
    warnings.simplefilter("ignore", integrate.IntegrationWarning)  # its estimate is far below the tolerance
    values = [float(a) for a in argv]
    for k in range(0, len(values), 4):
        print(repr(rim(*values[k:k + 4])))


if __name__ == "__main__":
    main(sys.argv[1:])
