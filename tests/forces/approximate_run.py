"""SciPy DOP853 runs under rhs_reference.py's Approximate-tier ICRF
acceleration, shared by the integration reference scripts (they import it
after putting tests/forces on sys.path)."""

import os
import sys

import numpy as np
from scipy.integrate import solve_ivp

import rhs_reference as rr


def run(system, name, y0, t0, span, rtol, steps, exclude=()):
    """The state span days after y0 (barycentric ICRF, AU and AU/day) at MJD
    TDB t0, with steps of at most span / steps, and the number of right-hand
    side evaluations; the bodies in exclude are set aside from the perturbers."""
    def f(t, y):
        case = rr._case(name, "Approximate", "ICRF", float(t), tuple(float(q) for q in y), exclude=exclude)
        a = rr.acceleration(system, case)
        return np.array([y[3], y[4], y[5], a[0], a[1], a[2]])

    sol = solve_ivp(f, (t0, t0 + span), np.array(y0), method="DOP853", rtol=rtol, atol=rtol * 1e-3,
                    max_step=span / steps)
    if not sol.success:
        script = os.path.splitext(os.path.basename(sys.argv[0]))[0]
        sys.exit("%s: %s: %s" % (script, name, sol.message))
    return sol.y[:, -1], sol.nfev
