"""Context-free functions of the module on the real engine, checked against
astropy's Time (ERFA's leap seconds and TDB-TT series) and NumPy."""
import warnings

import numpy as np
import pytest

from astropy.time import Time

# The engine prints at most nine fraction digits of a second (1.2e-14 day);
# 1e-9 day (86 µs) bounds the difference of two implementations of the TDB-TT series.
TOL_DAY = 1e-9

# Just after leap seconds, and away from the days that hold one: an MJD on such
# a day has no agreed UTC reading (astropy stretches the day, the engine does not).
ISO = ["1972-07-01T00:00:00Z", "1999-12-31T23:59:59.5Z", "2017-01-01T00:00:00.000000001Z", "2024-02-29T12:34:56.789Z"]
MJD_UTC = np.array([41500.25, 51543.999994212965, 57755.5, 60369.52426839])


def astropy(*args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Time(*args, **kw)


@pytest.mark.parametrize("scale", ["utc", "tdb"])
def test_iso_to_mjd(k, scale):
    got = k._iso_to_mjd(ISO, scale.upper())
    want = [getattr(astropy(s.rstrip("Z"), format="isot", scale="utc"), scale).mjd for s in ISO]
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, want, rtol=0, atol=TOL_DAY)


@pytest.mark.parametrize("scale", ["utc", "tdb"])
def test_mjd_to_iso_reads_back_as_the_same_instant(k, scale):
    mjd = np.repeat(MJD_UTC, 2)[::2]  # a strided view
    texts = k._mjd_to_iso(mjd, scale)
    assert all(t.endswith("Z") for t in texts)
    back = astropy([t.rstrip("Z") for t in texts], format="isot", scale="utc")
    want = astropy(mjd, format="mjd", scale=scale)
    np.testing.assert_allclose((back - want).jd, 0.0, rtol=0, atol=TOL_DAY)


@pytest.mark.parametrize("src, dst", [("utc", "tdb"), ("tdb", "utc"), ("tdb", "tdb")])
def test_convert_epochs(k, src, dst):
    got = k._convert_epochs(MJD_UTC, src, dst)
    want = getattr(astropy(MJD_UTC, format="mjd", scale=src), dst).mjd
    np.testing.assert_allclose(got, want, rtol=0, atol=TOL_DAY)
    assert got is not MJD_UTC


def test_leap_second_text_is_refused(k):
    with pytest.raises(RuntimeError, match=r"leap second not representable.*\(code -2\)$"):
        k._iso_to_mjd(["2016-12-31T23:59:60Z"], "utc")


def test_an_mjd_in_utc_on_a_leap_second_day_counts_86400_seconds(k):
    # 2016-12-31 (MJD 57753) ends with a leap second. The engine reads an MJD's
    # fraction f as f * 86400 s past midnight; ERFA's quasi-JD (astropy's MJD)
    # as f * 86401 s, so the two TDBs are f seconds apart. ISO text is exact.
    mjd = np.array([57753.25, 57753.5, 57753.999])
    got = k._convert_epochs(mjd, "utc", "tdb")
    for m, g in zip(mjd, got):
        s = (m - 57753.0) * 86400.0
        iso = "2016-12-31T%02d:%02d:%06.3f" % (s // 3600, s % 3600 // 60, s % 60)
        assert abs(g - astropy(iso, format="isot", scale="utc").tdb.mjd) * 86400 < 1e-4, iso
        assert (astropy(m, format="mjd", scale="utc").tdb.mjd - g) * 86400 == pytest.approx(m - 57753.0, abs=1e-4)
        assert k._iso_to_mjd([iso + "Z"], "tdb")[0] == pytest.approx(g, abs=1e-4 / 86400)


def test_convert_epochs_edge_cases(k):
    assert k._convert_epochs(np.array([]), "utc", "tdb").shape == (0,)
    x = np.array([np.nan, 1.5])
    assert np.array_equal(k._convert_epochs(x, "UTC", "utc"), x, equal_nan=True)
    with pytest.raises(RuntimeError):
        k._convert_epochs(np.array([50000.0, np.inf]), "utc", "tdb")


def random_covariance(rng):
    a = rng.normal(size=(6, 6))
    return a @ a.T + np.diag(rng.uniform(0.1, 1.0, 6))


def test_eigenvector_max_6x6_against_numpy(k):
    rng = np.random.default_rng(7)
    for _ in range(5):
        p = random_covariance(rng)
        value, vec = k._eigenvector_max_6x6(p)
        w, v = np.linalg.eigh(p)
        assert value == pytest.approx(w[-1], rel=1e-10)
        assert abs(np.dot(vec, v[:, -1])) == pytest.approx(1.0, abs=1e-9)
    value, vec = k._eigenvector_max_6x6(np.zeros((6, 6)))
    assert value == 0.0 and np.all(vec == 0.4082482904638631)
    value, vec = k._eigenvector_max_6x6(np.diag(np.arange(1.0, 7.0)))
    assert value == pytest.approx(6.0, rel=1e-10)
    np.testing.assert_allclose(vec, np.eye(6)[5], atol=1e-6)
    # The eigenvalue of largest magnitude, not the largest: numpy's eigenvalue
    # farthest from zero, whatever its sign.
    for m in (-np.diag(np.arange(1.0, 7.0)), np.diag([1.0, 2, 3, 4, 5, -7]), rng.normal(size=(6, 6))):
        m = (m + m.T) / 2
        w, v = np.linalg.eigh(m)
        j = np.argmax(np.abs(w))
        value, vec = k._eigenvector_max_6x6(m)
        assert value == pytest.approx(w[j], rel=1e-10)
        assert abs(np.dot(vec, v[:, j])) == pytest.approx(1.0, abs=1e-9)
    with pytest.raises(RuntimeError):
        k._eigenvector_max_6x6(np.diag([1.0, 2, 3, 4, 5, np.nan]))


@pytest.mark.parametrize("k_split", [1, 2, 3, 5])
def test_split_gaussian_against_numpy(k, k_split):
    rng = np.random.default_rng(11)
    m, p = rng.normal(size=6), random_covariance(rng)
    out = k._split_gaussian(m, np.asfortranarray(p), k_split)
    w, v = np.linalg.eigh(p)
    lam, axis = w[-1], v[:, -1]
    offsets = out["means"] - m
    # Every mean lies on the dominant axis, equally spaced, symmetric about m.
    np.testing.assert_allclose(np.abs(offsets @ axis), np.linalg.norm(offsets, axis=1), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(out["weights"], np.full(k_split, 1.0 / k_split), rtol=0, atol=0)
    np.testing.assert_allclose(out["weights"] @ out["means"], m, rtol=0, atol=1e-12)
    delta = 2 * np.sqrt(lam / k_split) if k_split >= 2 else 0.0
    steps = np.diff(offsets @ axis)
    np.testing.assert_allclose(np.abs(steps), delta, rtol=1e-9)
    s2 = lam if k_split == 1 else max(lam - (k_split ** 2 - 1) * delta ** 2 / 12, 0.01 * lam)
    for c in out["covariances"]:
        np.testing.assert_allclose(c, p - np.outer(axis, axis) * (lam - s2), rtol=0, atol=1e-9 * lam)
    if k_split <= 3:
        # Without the floor the mixture keeps the total covariance.
        spread = sum(wj * np.outer(d, d) for wj, d in zip(out["weights"], offsets))
        np.testing.assert_allclose(out["covariances"][0] + spread, p, rtol=0, atol=1e-9 * lam)


def with_eigenvalues(values, seed=5):
    """A symmetric 6x6 matrix with the given eigenvalues on random axes (NumPy's QR)."""
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(6, 6)))
    return q @ np.diag(values) @ q.T


# A matrix with a negative eigenvalue is no covariance: a split along it would spread its components by the
# square root of a negative variance (NaN means and covariances); the smallest eigenvalue is named.
@pytest.mark.parametrize("values, smallest", [
    ([-1.0, -2.0, -3.0, -4.0, -5.0, -6.0], None),   # negative definite: the dominant eigenvalue itself
    ([9.0, 4.0, 1.0, 1.0, 1.0, -0.5], -0.5),        # indefinite: the dominant one is positive
    ([9.0, 4.0, 1.0, 1.0, 1.0, -1e-6], -1e-6),
])
@pytest.mark.parametrize("k_split", [1, 3])
def test_split_gaussian_refuses_what_is_no_covariance(k, values, smallest, k_split):
    p = with_eigenvalues(values)
    with pytest.raises(ValueError, match="^covariance is not positive semi-definite: it has the eigenvalue ") as e:
        k._split_gaussian(np.zeros(6), p, k_split)
    shown = float(str(e.value).split("eigenvalue ")[1].split(",")[0])
    # The smallest eigenvalue, or for a negative definite matrix the one of largest magnitude.
    assert shown == pytest.approx(smallest if smallest is not None else -6.0, rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("values", [[9.0, 4.0, 1.0, 1.0, 1.0, 0.0], [0.0] * 6, [1e-30] * 6])
def test_split_gaussian_takes_a_semi_definite_covariance(k, values):
    out = k._split_gaussian(np.zeros(6), with_eigenvalues(values), np.int64(3))
    assert np.isfinite(out["means"]).all() and np.isfinite(out["covariances"]).all()
