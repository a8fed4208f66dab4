"""Synthetic astrometry of a known orbit, made without the engine: the
reference that orbit determinations are judged against.

The model (that of examples/determine_observations.py, which uses it):
- the orbit is integrated with SciPy's DOP853 (rtol 1e-13, atol 1e-16) under
  the Newtonian pull of the Sun, the eight planetary barycentres Mercury,
  Venus, Mars ... Pluto, the Earth and the Moon, all read from the DE405
  sample kernel with jplephem, plus the Sun's post-Newtonian term (PPN beta =
  gamma = 1, the Schwarzschild term of IERS Conventions 2010, eq. 10.12,
  without the Lense-Thirring and de Sitter terms);
- a site of obscodes_extended.json (longitude and parallax constants on a
  6378.137 km Earth) is turned into the celestial frame by ERFA's IAU
  2006/2000A matrix (c2t06a) with UT1 = UTC and no polar motion, as the
  sample Earth-orientation files have it;
- UTC -> TT by ERFA, TT -> TDB by ERFA's dtdb series (geocentric: u = v = 0);
- each position is astrometric: the object at the light-time corrected epoch
  (six iterations) seen from the site's barycentric position at the
  observation epoch, without aberration or light deflection.

Optional, each off by default (the model above is then unchanged):
- the sixteen perturbing asteroids of the engine's Standard tier (1 Ceres ...
  704 Interamnia), read from the sample kernel sb441-n16.bsp (heliocentric
  segments) with their GMs from gm_de440.tpc (NAIF 2000000 + number):
  Model(data_dir, asteroids=True);
- the Marsden non-gravitational acceleration (Marsden, Sekanina and Yeomans,
  AJ 78, 211, 1973) g(r) (A1 r^ + A2 t^ + A3 n^), with r^ along the
  heliocentric position, n^ along r x v (heliocentric velocity), t^ = n^ x r^,
  and g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k at the undelayed heliocentric
  distance: NonGrav(a1, a2, a3) under the water-ice law (WATER_ICE), passed to
  integrate();
- round-trip radar delays and Doppler shifts (radar()): the receive epoch at
  the receiving site, the bounce epoch from the down leg's light time to the
  site's position then, the transmit epoch from the up leg's light time to
  the transmitting site at that epoch (plain geometric light times, iterated);
  the delay is the two legs' lengths over c plus each leg's Shapiro delay
  2 GM_sun / c^3 ln((r1 + r2 + r12) / (r1 + r2 - r12)) (Shapiro 1964) with
  the Sun at the bounce epoch, in seconds of TDB.

Units and conventions: AU, AU/day, days; epochs MJD TDB unless named UTC;
states are ICRF Cartesian about the solar-system barycentre unless an origin
is named (10 the Sun, 0 the barycentre, 399 the Earth, as NAIF ids). The
element sets follow the engine's: Keplerian (a, e, i, raan, ap, ma),
cometary (q, e, i, raan, ap, tp), spherical (r, lon, lat, vr, vlon, vlat),
angles and angular rates in degrees (vlon is d(lon)/dt, not multiplied by
cos(lat)), about the origin's GM (the sum of the major bodies' for the
barycentre), in the frame asked for (ICRF, or the J2000 ecliptic of the IAU
1976 obliquity).

Only NumPy, SciPy, python3-erfa and python3-jplephem are used.
"""
import json
import math
import pathlib
import re

import erfa
import numpy as np
from jplephem.spk import SPK
from scipy.integrate import solve_ivp

DE405_AU_KM = 149597870.691
# The engine's astronomical unit (IAU 2012 Resolution B2). The model works in DE405's, in which its
# kernels' GMs and positions are consistent; a state handed to the engine or compared with one of
# its states is rescaled by DE405_AU_KM / ENGINE_AU_KM (in_engine_au), else an orbit 6e-11 larger
# drifts along its track (0.35 km over 600 days on a main-belt orbit).
ENGINE_AU_KM = 149597870.7
C_KM_S = 299792.458
C_AU_D = C_KM_S * 86400.0 / DE405_AU_KM
OBLIQUITY = math.radians(84381.448 / 3600.0)  # J2000, IAU 1976
EARTH_RADIUS_KM = 6378.137
MJD0 = 2400000.5
ARCSEC = math.pi / (180.0 * 3600.0)

# The bodies whose pull the integration adds up (NAIF ids).
PERTURBERS = (10, 1, 2, 399, 301, 4, 5, 6, 7, 8, 9)
# The sixteen perturbing asteroids (numbers; NAIF 2000000 + number) of the
# engine's Standard tier, in its order.
ASTEROIDS = (1, 2, 3, 4, 7, 10, 15, 16, 31, 52, 65, 87, 88, 107, 511, 704)
ASTEROID_NAIF_BASE = 2000000
# 2 GM_sun / c^3 in days (IAU 2015 nominal solar mass parameter, SI speed of
# light), the scale of the Shapiro delay.
SHAPIRO_SCALE_DAYS = 1.140159941938267e-10
# The water-ice sublimation law of the Marsden model (Marsden, Sekanina and
# Yeomans 1973): alpha, r0 (AU), m, n, k.
WATER_ICE = {"alpha": 0.1112620426, "r0": 2.808, "m": 2.15, "n": 5.093, "k": 4.6142}
# The law the engine reads from all-zero columns (g = r^-2, r in AU).
INVERSE_SQUARE = {"alpha": 1.0, "r0": 1.0, "m": 2.0, "n": 0.0, "k": 0.0}
# The bodies whose GMs add up to the barycentre's: the Sun, Mercury, Venus,
# the Earth, the Moon and the barycentres of Mars to Pluto.
BARYCENTRE_BODIES = (10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9)


def read_gm(path):
    """GMs (AU^3/day^2) by NAIF id from the text kernel."""
    gm = {}
    for m in re.finditer(r"BODY(\d+)_GM\s*=\s*\(\s*([0-9.Ee+-]+)\s*\)", pathlib.Path(path).read_text()):
        gm[int(m.group(1))] = float(m.group(2)) * 86400.0**2 / DE405_AU_KM**3
    return gm


class Bodies:
    def __init__(self, kernel):
        self.kernel = kernel

    def position(self, naif, jd):
        """Barycentric ICRF position (AU) of a body at TDB Julian date jd."""
        k = self.kernel
        if naif in (399, 301):
            return (k[0, 3].compute(jd) + k[3, naif].compute(jd)) / DE405_AU_KM
        return k[0, naif].compute(jd) / DE405_AU_KM

    def state(self, naif, jd):
        """Barycentric ICRF position (AU) and velocity (AU/day) of a body at TDB Julian date jd."""
        k = self.kernel
        if naif == 0:
            return np.zeros(3), np.zeros(3)
        if naif in (399, 301):
            p1, v1 = k[0, 3].compute_and_differentiate(jd)
            p2, v2 = k[3, naif].compute_and_differentiate(jd)
            return (p1 + p2) / DE405_AU_KM, (v1 + v2) / DE405_AU_KM
        p, v = k[0, naif].compute_and_differentiate(jd)
        return p / DE405_AU_KM, v / DE405_AU_KM


def ecliptic_to_icrf(v):
    c, s = math.cos(OBLIQUITY), math.sin(OBLIQUITY)
    return np.array([v[0], c * v[1] - s * v[2], s * v[1] + c * v[2]])


def icrf_to_ecliptic(v):
    c, s = math.cos(OBLIQUITY), math.sin(OBLIQUITY)
    return np.array([v[0], c * v[1] + s * v[2], -s * v[1] + c * v[2]])


def kepler_state(elements, gm):
    """Position and velocity of an ellipse from (a, e, i, node, peri, M), angles in degrees, in the
    frame the angles are measured in."""
    a, e, i, node, peri, m = elements
    i, node, peri, m = (math.radians(x) for x in (i, node, peri, m))
    E = m
    for _ in range(50):
        E -= (E - e * math.sin(E) - m) / (1.0 - e * math.cos(E))
    nu = 2.0 * math.atan2(math.sqrt(1 + e) * math.sin(E / 2), math.sqrt(1 - e) * math.cos(E / 2))
    p = a * (1 - e * e)
    r = p / (1 + e * math.cos(nu))
    rp = np.array([r * math.cos(nu), r * math.sin(nu), 0.0])
    vp = math.sqrt(gm / p) * np.array([-math.sin(nu), e + math.cos(nu), 0.0])
    cO, sO, ci, si, cw, sw = math.cos(node), math.sin(node), math.cos(i), math.sin(i), math.cos(peri), math.sin(peri)
    rot = np.array([[cO * cw - sO * sw * ci, -cO * sw - sO * cw * ci, sO * si],
                    [sO * cw + cO * sw * ci, -sO * sw + cO * cw * ci, -cO * si],
                    [sw * si, cw * si, ci]])
    return rot @ rp, rot @ vp


# ---- element sets of a Cartesian state (NumPy alone) ----

def cartesian_to_keplerian(state, mu):
    """(a, e, i, raan, ap, ma) of a Cartesian state about a body of GM mu; angles in degrees in
    [0, 360) (i in [0, 180]); for e >= 1 a is negative and ma the hyperbolic mean anomaly."""
    r, v = np.asarray(state[:3], float), np.asarray(state[3:], float)
    rn = np.linalg.norm(r)
    h = np.cross(r, v)
    hn = np.linalg.norm(h)
    node = np.cross([0.0, 0.0, 1.0], h)
    nn = np.linalg.norm(node)
    ev = ((v @ v - mu / rn) * r - (r @ v) * v) / mu
    e = np.linalg.norm(ev)
    a = 1.0 / (2.0 / rn - v @ v / mu)
    inc = math.atan2(math.hypot(h[0], h[1]), h[2])
    raan = math.atan2(node[1], node[0]) if nn > 1e-30 else 0.0
    # Argument of periapsis and true anomaly, measured in the orbit plane from the node.
    w_hat = h / hn
    n_hat = node / nn if nn > 1e-30 else np.array([1.0, 0.0, 0.0])
    m_hat = np.cross(w_hat, n_hat)
    ap = math.atan2(ev @ m_hat, ev @ n_hat)
    u = math.atan2(r @ m_hat, r @ n_hat)
    nu = u - ap
    if e < 1.0:
        big_e = 2.0 * math.atan2(math.sqrt(1.0 - e) * math.sin(nu / 2.0), math.sqrt(1.0 + e) * math.cos(nu / 2.0))
        ma = big_e - e * math.sin(big_e)
    else:
        big_h = 2.0 * math.atanh(math.sqrt((e - 1.0) / (e + 1.0)) * math.tan(nu / 2.0))
        ma = e * math.sinh(big_h) - big_h
    deg = lambda x: math.degrees(x) % 360.0  # noqa: E731
    return np.array([a, e, math.degrees(inc), deg(raan), deg(ap), deg(ma) if e < 1.0 else math.degrees(ma)])


def cartesian_to_cometary(state, mu, t):
    """(q, e, i, raan, ap, tp) at MJD t: an ellipse's tp is its last periapsis at or before t
    (t - M/n), as the engine delivers it; a hyperbola's its one periapsis."""
    a, e, inc, raan, ap, ma = cartesian_to_keplerian(state, mu)
    q = a * (1.0 - e)
    n = math.sqrt(mu / abs(a) ** 3)  # rad/day
    tp = t - math.radians(ma) / n
    return np.array([q, e, inc, raan, ap, tp])


def cartesian_to_spherical(state):
    """(r, lon, lat, vr, vlon, vlat): lon in [0, 360), lat, vlon (= d lon/dt) and vlat in degrees
    and degrees/day."""
    x, y, z, vx, vy, vz = (float(c) for c in state)
    rho2 = x * x + y * y
    r = math.sqrt(rho2 + z * z)
    vr = (x * vx + y * vy + z * vz) / r
    vlon = (x * vy - y * vx) / rho2
    vlat = (vz * rho2 - z * (x * vx + y * vy)) / (r * r * math.sqrt(rho2))
    return np.array([r, math.degrees(math.atan2(y, x)) % 360.0, math.degrees(math.atan2(z, math.sqrt(rho2))), vr,
                     math.degrees(vlon), math.degrees(vlat)])


def in_engine_au(elements, representation="cartesian"):
    """Elements of the model's units (DE405's AU) in the engine's AU: lengths and velocities
    rescaled, angles and times unchanged."""
    out = np.array(elements, float)
    scale = DE405_AU_KM / ENGINE_AU_KM
    lengths = {"cartesian": slice(0, 6), "keplerian": slice(0, 1), "cometary": slice(0, 1),
               "spherical": [0, 3]}[representation]
    out[..., lengths] *= scale
    return out


REPRESENTATIONS = ("cartesian", "keplerian", "cometary", "spherical")
# Which elements of each representation are angles (wrapped to +-180 deg in differences).
ANGLES = {"cartesian": (), "keplerian": (2, 3, 4, 5), "cometary": (2, 3, 4), "spherical": (1, 2)}


def element_difference(fit, truth, representation, mu=None):
    """fit - truth with angles wrapped to (-180, 180]; a cometary tp is wrapped by the truth's period
    when that brings it nearer, and a Keplerian ma only on ellipses."""
    d = np.asarray(fit, float) - np.asarray(truth, float)
    angles = list(ANGLES[representation])
    if representation == "keplerian" and (fit[1] >= 1.0 or truth[1] >= 1.0):
        angles.remove(5)
    for k in angles:
        d[k] = (d[k] + 180.0) % 360.0 - 180.0
    if representation == "cometary" and mu is not None and truth[1] < 1.0:
        period = 2.0 * math.pi * math.sqrt((truth[0] / (1.0 - truth[1])) ** 3 / mu)
        d[5] -= period * round(d[5] / period)
    return d


# ---- times ----

class Epoch:
    """One observation instant: UTC as ERFA's two-part Julian date, its TT, and its TDB as an MJD."""

    def __init__(self, u1, u2, lon=0.0):
        self.u1, self.u2 = u1, u2
        t1, t2 = erfa.utctai(u1, u2)
        self.tt1, self.tt2 = erfa.taitt(t1, t2)
        tdb2 = self.tt2 + erfa.dtdb(self.tt1, self.tt2, ((u1 - 0.5) + u2) % 1.0, lon, 0.0, 0.0) / 86400.0
        self.tdb = (self.tt1 - MJD0) + tdb2

    def stamp(self):
        """The ISO text of the UTC instant, to the millisecond."""
        iy, im, id_, ihmsf = erfa.d2dtf("UTC", 3, self.u1, self.u2)
        return "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (iy, im, id_, *ihmsf)


def epoch_of_tdb(tdb):
    """The Epoch (geocentric TDB, as Epoch computes it) of an MJD TDB, its UTC found by iteration."""
    tt = tdb
    for _ in range(3):
        u1, u2 = erfa.taiutc(*erfa.tttai(MJD0, tt))
        tt = tdb - erfa.dtdb(MJD0, tt, ((u1 - 0.5) + u2) % 1.0, 0.0, 0.0, 0.0) / 86400.0
    u1, u2 = erfa.taiutc(*erfa.tttai(MJD0, tt))
    epoch = Epoch(u1, u2)
    return Epoch(u1, u2 + (tdb - epoch.tdb))


def utc(year, month, day, hour=0, minute=0, second=0.0):
    """ERFA's two-part UTC Julian date of a calendar instant."""
    return erfa.dtf2d("UTC", year, month, day, hour, minute, second)


def utc_to_the_millisecond(u1, u2):
    """The UTC instant the millisecond text of (u1, u2) reads back as, so that a written time stamp
    and the epoch of the computed position agree."""
    iy, im, id_, ihmsf = erfa.d2dtf("UTC", 3, u1, u2)
    return erfa.dtf2d("UTC", iy, im, id_, ihmsf[0], ihmsf[1], ihmsf[2] + ihmsf[3] / 1000.0)


# ---- the model ----

class NonGrav:
    """The Marsden acceleration g(r) (A1 r^ + A2 t^ + A3 n^), A in AU/day^2, under a law
    {alpha, r0, m, n, k} (the water-ice one unless given)."""

    def __init__(self, a1, a2, a3, law=None):
        self.a = np.array([a1, a2, a3], float)
        self.law = dict(WATER_ICE if law is None else law)

    def g(self, r):
        law = self.law
        u = r / law["r0"]
        g = u ** -law["m"]
        if law["k"] != 0.0:
            g *= (1.0 + u ** law["n"]) ** -law["k"]
        return law["alpha"] * g

    def acceleration(self, r_h, v_h):
        """At the heliocentric ICRF position r_h (AU) and velocity v_h (AU/day)."""
        rn = np.linalg.norm(r_h)
        h = np.cross(r_h, v_h)
        r_hat, n_hat = r_h / rn, h / np.linalg.norm(h)
        t_hat = np.cross(n_hat, r_hat)
        return self.g(rn) * (self.a[0] * r_hat + self.a[1] * t_hat + self.a[2] * n_hat)

    def columns(self):
        """The orbit columns of the engine that carry this force (one orbit)."""
        out = {"a1s": np.array([self.a[0]]), "a2s": np.array([self.a[1]]), "a3s": np.array([self.a[2]])}
        for key, name in (("ng_alphas", "alpha"), ("ng_r0s", "r0"), ("ng_ms", "m"), ("ng_ns", "n"), ("ng_ks", "k")):
            out[key] = np.array([self.law[name]])
        return out


class Trajectory:
    """The integrated orbit: barycentric ICRF states at any epoch, from legs integrated from the
    initial epoch over [t_lo, t_hi] (extended when a later call asks for an epoch outside), under
    the model's forces plus, when given, a Marsden acceleration."""

    def __init__(self, model, state0, epoch, t_lo, t_hi, nongrav=None):
        self.model, self.state0, self.epoch, self.nongrav = model, np.asarray(state0, float), epoch, nongrav
        self.legs = [self._leg(t) for t in (t_lo, t_hi)]

    def _leg(self, t):
        rhs = self.model.rhs if self.nongrav is None else (lambda s, y: self.model.rhs(s, y, self.nongrav))
        return solve_ivp(rhs, (self.epoch, t), self.state0, method="DOP853", rtol=1e-13, atol=1e-16,
                         dense_output=True)

    def _covering(self, t):
        leg = self.legs[0] if t < self.epoch else self.legs[1]
        lo, hi = sorted((leg.t[0], leg.t[-1]))
        if not lo <= t <= hi:
            leg = self._leg(t)
            self.legs[0 if t < self.epoch else 1] = leg
        return leg

    def position(self, t):
        return self._covering(t).sol(t)[:3]

    def state(self, t):
        """Barycentric ICRF position and velocity at MJD TDB t."""
        if t == self.epoch:
            return self.state0.copy()
        return self._covering(t).sol(t)


class Model:
    """The kernels, GMs and sites of a sample data directory."""

    def __init__(self, data_dir, asteroids=False):
        data = pathlib.Path(data_dir)
        self.data_dir = data
        self.kernel = SPK.open(str(data / "de440.bsp"))
        self.gm = read_gm(data / "gm_de440.tpc")
        self.bodies = Bodies(self.kernel)
        self.sites = json.loads((data / "obscodes_extended.json").read_text())
        # The asteroids' segments are heliocentric (centre 10): (segment, GM) each.
        self.asteroids = []
        if asteroids:
            self.asteroid_kernel = SPK.open(str(data / "sb441-n16.bsp"))
            for number in ASTEROIDS:
                naif = ASTEROID_NAIF_BASE + number
                self.asteroids.append((self.asteroid_kernel[10, naif], self.gm[naif]))

    def rhs(self, t, y, nongrav=None):
        jd = MJD0 + t
        pos, vel = y[:3], y[3:]
        acc = np.zeros(3)
        for naif in PERTURBERS:
            d = self.bodies.position(naif, jd) - pos
            acc += self.gm[naif] * d / np.dot(d, d) ** 1.5
        # The Sun's post-Newtonian term (PPN beta = gamma = 1), heliocentric.
        sp, sv = self.kernel[0, 10].compute_and_differentiate(jd)
        sp, sv = sp / DE405_AU_KM, sv / DE405_AU_KM
        rh, vh = pos - sp, vel - sv
        rn = np.linalg.norm(rh)
        mu = self.gm[10]
        acc += mu / (C_AU_D**2 * rn**3) * ((4 * mu / rn - vh @ vh) * rh + 4 * (rh @ vh) * vh)
        for segment, gm in self.asteroids:
            d = (sp + segment.compute(jd) / DE405_AU_KM) - pos
            acc += gm * d / np.dot(d, d) ** 1.5
        if nongrav is not None:
            acc += nongrav.acceleration(rh, vh)
        return np.concatenate([vel, acc])

    def state_from_elements(self, elements, epoch, frame="ecliptic"):
        """The barycentric ICRF state of heliocentric Keplerian elements (a, e, i, node, peri, M in
        degrees) at MJD TDB epoch, the angles measured in the J2000 ecliptic or in the ICRF."""
        jd0 = MJD0 + epoch
        r, v = kepler_state(elements, self.gm[10])
        sun_p, sun_v = self.kernel[0, 10].compute_and_differentiate(jd0)
        turn = ecliptic_to_icrf if frame == "ecliptic" else np.asarray
        return np.concatenate([turn(r) + sun_p / DE405_AU_KM, turn(v) + sun_v / DE405_AU_KM])

    def origin_state(self, naif, t):
        """Barycentric ICRF state of an origin (NAIF 0, 10 or 399) at MJD TDB t."""
        p, v = self.bodies.state(naif, MJD0 + t)
        return np.concatenate([p, v])

    def origin_gm(self, naif):
        if naif == 0:
            return sum(self.gm[k] for k in BARYCENTRE_BODIES)
        return self.gm[naif]

    def epochs(self, station, times):
        """Epoch of each UTC instant (u1, u2) at a station."""
        lon = math.radians(self.sites[station]["Longitude"])
        return [Epoch(u1, u2, lon) for u1, u2 in times]

    def integrate(self, state0, epoch, epochs, margin=1.0, nongrav=None):
        """The trajectory from a barycentric state over the observation epochs, a margin beyond, with
        a Marsden acceleration (NonGrav) when given."""
        t_lo = min(e.tdb for e in epochs) - margin
        t_hi = max(e.tdb for e in epochs) + margin
        return Trajectory(self, state0, epoch, t_lo, t_hi, nongrav)

    def site_itrs(self, station):
        site = self.sites[station]
        lon = math.radians(site["Longitude"])
        return EARTH_RADIUS_KM / DE405_AU_KM * np.array(
            [site["cos"] * math.cos(lon), site["cos"] * math.sin(lon), site["sin"]])

    def observer(self, station, epoch):
        """Barycentric ICRF position of a station at an Epoch."""
        c2t = erfa.c2t06a(epoch.tt1, epoch.tt2, epoch.u1, epoch.u2, 0.0, 0.0)  # UT1 = UTC, no polar motion
        return self.bodies.position(399, MJD0 + epoch.tdb) + c2t.T @ self.site_itrs(station)

    def light_time_vector(self, trajectory, station, epoch):
        """The object at the light-time corrected epoch minus the station, and the light time (days)."""
        obs = self.observer(station, epoch)
        lt = 0.0
        for _ in range(6):
            rho = trajectory.position(epoch.tdb - lt) - obs
            lt = np.linalg.norm(rho) / C_AU_D
        return rho, lt

    def observer_state(self, station, epoch, step_s=10.0):
        """Barycentric ICRF position (AU) and velocity (AU/day) of a station at an Epoch, the
        velocity by a central difference over +-step_s seconds of UTC."""
        h = step_s / 86400.0
        before, after = Epoch(epoch.u1, epoch.u2 - h), Epoch(epoch.u1, epoch.u2 + h)
        v = (self.observer(station, after) - self.observer(station, before)) / (after.tdb - before.tdb)
        return self.observer(station, epoch), v

    def radar(self, trajectory, transmitter, receiver, epoch, frequency_hz=0.0, iterations=10):
        """The round-trip delay (s) and Doppler shift (Hz, of a transmit frequency in Hz; negative for
        a receding target) of an echo received at a site at an Epoch, with the bounce and transmit
        epochs (MJD TDB): {"delay", "doppler", "bounce", "transmit"}."""
        rx, rx_v = self.observer_state(receiver, epoch)
        t_b = epoch.tdb
        for _ in range(iterations):
            t_b = epoch.tdb - np.linalg.norm(trajectory.position(t_b) - rx) / C_AU_D
        target = trajectory.state(t_b)
        x, x_v = target[:3], target[3:]
        t_t = t_b - (epoch.tdb - t_b)
        for _ in range(iterations):
            tx_epoch = epoch_of_tdb(t_t)
            tx = self.observer(transmitter, tx_epoch)
            t_t = t_b - np.linalg.norm(x - tx) / C_AU_D
        tx_epoch = epoch_of_tdb(t_t)
        tx, tx_v = self.observer_state(transmitter, tx_epoch)
        sun = self.bodies.position(10, MJD0 + t_b)
        up, down = np.linalg.norm(x - tx), np.linalg.norm(x - rx)
        r_x = np.linalg.norm(x - sun)
        shapiro = lambda r1, r2, r12: SHAPIRO_SCALE_DAYS * math.log((r1 + r2 + r12) / (r1 + r2 - r12))  # noqa: E731
        delay = ((up + down) / C_AU_D + shapiro(np.linalg.norm(tx - sun), r_x, up)
                 + shapiro(r_x, np.linalg.norm(rx - sun), down)) * 86400.0
        up_rate = (x - tx) @ (x_v - tx_v) / up
        down_rate = (x - rx) @ (x_v - rx_v) / down
        doppler = (up_rate + down_rate) * (-frequency_hz / C_AU_D) / (down_rate / C_AU_D + 1.0)
        return {"delay": delay, "doppler": doppler, "bounce": t_b, "transmit": t_t}

    def astrometry(self, trajectory, station, epoch):
        """Astrometric RA and Dec (radians, RA in (-pi, pi]) of the object from a station at an Epoch."""
        rho, _ = self.light_time_vector(trajectory, station, epoch)
        return math.atan2(rho[1], rho[0]), math.asin(rho[2] / np.linalg.norm(rho))

    def truth(self, trajectory, t, origin=10, representation="cartesian", frame="icrf"):
        """The orbit's elements at MJD TDB t about an origin (NAIF 0, 10 or 399), in a frame ("icrf"
        or "ecliptic") and representation."""
        s = trajectory.state(t) - self.origin_state(origin, t)
        if frame == "ecliptic":
            s = np.concatenate([icrf_to_ecliptic(s[:3]), icrf_to_ecliptic(s[3:])])
        if representation == "cartesian":
            return s
        if representation == "keplerian":
            return cartesian_to_keplerian(s, self.origin_gm(origin))
        if representation == "cometary":
            return cartesian_to_cometary(s, self.origin_gm(origin), t)
        if representation == "spherical":
            return cartesian_to_spherical(s)
        raise ValueError("unknown representation: %r" % representation)


def offset_position(ra, dec, dra_arcsec, ddec_arcsec):
    """RA and Dec in degrees (RA in [0, 360)) of an astrometric position (radians) moved by dra
    (along RA, as RA*cos(Dec)) and ddec (arcsec)."""
    dec_out = dec + math.radians(ddec_arcsec / 3600.0)
    ra_out = (math.degrees(ra) + dra_arcsec / 3600.0 / math.cos(dec_out)) % 360.0
    return ra_out, math.degrees(dec_out)


def ades_row(trk_sub, obs_id, station, stamp, ra, dec, rms_ra, rms_dec):
    """One row of the ADES PSV table that ADES_HEADER names."""
    return "%s|%-6s|CCD |%s |%s|%12.8f|%+12.8f|%5.3f|%6.3f|Gaia2" % (
        trk_sub, obs_id, station, stamp, ra, dec, rms_ra, rms_dec)


ADES_HEADER = "trkSub |obsID |mode|stn |obsTime                 |ra          |dec         |rmsRA|rmsDec|astCat"


def ades_radar_row(trk_sub, transmitter, receiver, stamp, delay=None, rms_delay_us=None, doppler=None,
                   rms_doppler_hz=None, frequency_mhz=8560.0):
    """One row of the radar table that ADES_RADAR_HEADER names: a delay (s, its rms in us) or a
    Doppler shift (Hz, its rms in Hz), of the centre of mass."""
    cell = lambda x, f: "" if x is None else f % x  # noqa: E731
    return "%s|%s|%s|%s|%s|%s|%s|%s|%.3f|1" % (
        trk_sub, transmitter, receiver, stamp, cell(delay, "%.10f"), cell(rms_delay_us, "%.4f"),
        cell(doppler, "%.6f"), cell(rms_doppler_hz, "%.4f"), frequency_mhz)


ADES_RADAR_HEADER = "trkSub|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com"
