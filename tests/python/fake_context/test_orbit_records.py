"""The orbit records that _propagate, _generate_ephemeris, _compute_impact_probabilities
and _compute_b_planes hand to the engine: every per-orbit column, given a value
of its own for each orbit, lands in its field of that orbit's record (the C
interface's offsets), and the flags say what is present."""
import struct

import numpy as np
import pytest

from test_ephemeris import args as ephemeris_args, last_request as last_ephemeris
from test_impact import args as impact_args, last_request as last_impact
from test_propagate import args as propagation_args, last_request as last_propagation

N, SIZE = 2, 912
# Record fields at their offsets: (column, format, offset); doubles unless a format says otherwise.
SCALARS = [("a1s", "d", 528), ("a2s", "d", 536), ("a3s", "d", 544), ("ng_alphas", "d", 552), ("ng_r0s", "d", 560),
           ("ng_ms", "d", 568), ("ng_ns", "d", 576), ("ng_ks", "d", 584), ("non_grav_dts", "d", 592),
           ("non_grav_dt_variances", "d", 600), ("has_non_grav_cov", "B", 608), ("has_srp", "B", 768),
           ("srp_amrat", "d", 776), ("srp_cr", "d", 784), ("srp_amrat_variance", "d", 792),
           ("epochs", "d", 0), ("has_covariance", "B", 344), ("representations", "i", 348), ("frames", "i", 352),
           ("origins", "i", 356)]
PHOTOMETRY = [("phot_system", "i", 688), ("phot_h", "d", 696), ("phot_slope1", "d", 704), ("phot_slope2", "d", 712),
              ("has_phot_cov", "B", 832)]
# Blocks: (column, number of doubles, offset).
BLOCKS = [("elements", 6, 8), ("covariances", 36, 56), ("non_grav_cov", 9, 616)]
PHOTOMETRY_BLOCKS = [("phot_cov", 9, 840)]


def columns(photometry):
    """Every per-orbit column, no two entries alike; orbit 0 carries every optional block, orbit 1 none."""
    r = np.arange(N, dtype=float)
    d = dict(epochs=60000.25 + r, elements=np.array([[1.5, 0.25, 5.0, 30.0, 40.0, 50.0],
                                                      [2.5, 0.125, 6.0, 31.0, 41.0, 51.0]]),
             covariances=np.stack([np.diag(np.full(6, 1e-10 * (i + 1))) for i in range(N)]),
             has_covariance=np.array([True, False]), representations=np.array([1, 1], np.int32),
             frames=np.array([0, 1], np.int32), origins=np.array([10, 0], np.int32),
             a1s=1e-9 + 1e-10 * r, a2s=2e-9 + 1e-10 * r, a3s=3e-9 + 1e-10 * r, ng_alphas=0.1 + r, ng_r0s=2.8 + r,
             ng_ms=2.15 + r, ng_ns=5.09 + r, ng_ks=4.6 + r, non_grav_dts=12.5 + r,
             non_grav_dt_variances=0.75 + r, has_non_grav_cov=np.array([True, False]),
             non_grav_cov=np.stack([np.diag([1e-20, 2e-20, 3e-20]), np.zeros((3, 3))]),
             has_srp=np.array([1, 0], np.uint8), srp_amrat=np.array([0.0125, np.nan]),
             srp_cr=np.array([1.25, np.nan]), srp_amrat_variance=np.array([4e-6, np.nan]))
    if photometry:
        d.update(phot_system=np.array([1, 0], np.int32), phot_h=17.5 + r, phot_slope1=0.15 + r,
                 phot_slope2=0.35 + r, has_phot_cov=np.array([True, False]),
                 phot_cov=np.stack([np.diag([0.01, 0.02, 0.03]), np.zeros((3, 3))]))
    return d


CALLS = {
    "_propagate": (propagation_args, lambda fake: last_propagation(fake)[2], True),
    "_generate_ephemeris": (ephemeris_args, lambda fake: last_ephemeris(fake)[2], True),
    "_compute_impact_probabilities": (impact_args, lambda fake: last_impact(fake)[4], False),
    "_compute_b_planes": (impact_args, lambda fake: last_impact(fake)[4], False),
}


@pytest.mark.parametrize("func", CALLS)
def test_every_column_lands_in_its_field(k, fake, func):
    make, orbits, photometry = CALLS[func]
    given = columns(photometry)
    getattr(k, func)(**make(N, **given))
    raw = orbits(fake)
    assert len(raw) == N * SIZE
    scalars = SCALARS + (PHOTOMETRY if photometry else [])
    blocks = BLOCKS + (PHOTOMETRY_BLOCKS if photometry else [])
    # An orbit without SRP sends the zeroed pair and no variance, whatever its columns hold.
    absent = {(1, "srp_amrat"): 0.0, (1, "srp_cr"): 0.0, (1, "srp_amrat_variance"): np.nan}
    for i in range(N):
        record = raw[i * SIZE:(i + 1) * SIZE]
        for name, fmt, offset in scalars:
            got = struct.unpack_from("<" + fmt, record, offset)[0]
            want = absent.get((i, name), given[name][i])
            assert got == want or (np.isnan(want) and np.isnan(got)), (func, i, name)
        for name, count, offset in blocks:
            got = np.array(struct.unpack_from(f"<{count}d", record, offset))
            flag = {"covariances": "has_covariance", "non_grav_cov": "has_non_grav_cov",
                    "phot_cov": "has_phot_cov"}.get(name)
            if flag is None or given[flag][i]:
                np.testing.assert_array_equal(got, given[name][i].ravel(), err_msg=f"{func} {i} {name}")
