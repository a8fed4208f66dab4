#!/usr/bin/python3
"""Reference model of the force model's right-hand side: the acceleration of a
small body at an epoch, written independently of the engine's C++ code, for
tests that compare the engine's acceleration with it to about 1e-14 relative.

What it models, in the order the terms are summed into one accumulator:
- the post-Newtonian (1/c^2) point-mass correction of the Einstein-Infeld-
  Hoffmann equations with beta = gamma = 1, keeping only the terms in which the
  Sun is the attracting body (Will, "Theory and experiment in gravitational
  physics", 1993, eq. 6.80; Moyer, JPL DESCANSO monograph 2, 2000, eq. 4-61),
  at the barycentric state; with an integration origin at a body, minus the same
  correction of the origin body;
- Marsden non-gravitational acceleration A1 r + A2 t + A3 n times g(r), with the
  optional time delay DT: the distance law is taken at the two-body position at
  t - DT (Marsden, Sekanina and Yeomans, AJ 78, 211, 1973; Yeomans and Chodas,
  AJ 98, 1083, 1989), found with universal variables and the Stumpff functions
  (Danby, "Fundamentals of celestial mechanics", 1988, ch. 6.9);
- solar radiation pressure of a flat cannon ball (4.56e-6 N/m^2 at 1 AU);
- thrust arcs switched on and off by tanh edges, with mass flow from the
  specific impulse, three steering laws and per-arc delta-v corrections;
- the gravity of each perturber node: point mass, or the "full" form (the
  node's central term, its zonal/tesseral harmonics by Cunningham's recursion
  of unnormalised V, W (Cunningham 1970; Montenbruck and Gill, "Satellite
  orbits", 2000, sec. 3.2.4-3.2.5), and its satellites), blended by a smooth
  step between one and three Hill radii; with an integration origin, the
  origin body's own Newtonian acceleration is subtracted (indirect terms).
The built-in force-model tiers Approximate, Basic and Standard are modelled with
their body sets, built-in zonal models, fixed poles and the Earth's rotation
from the binary PCK Earth-orientation kernels. Which form each node takes:
the Earth (its Moon is heavier than 1% of it) always the full form, with
J2-J4 from the Standard tier up; the Sun (infinite Hill radius) the full form
with J2 from Basic up, else a point mass; the Jupiter barycentre in Standard
the full form with J2 inside one Hill radius, the blend up to three, a point
mass beyond; every other node a point mass at every distance. A harmonics
request of degree N evaluates degrees 2..N only: Jupiter's built-in model
holds J2 and J4, but its degree-2 request uses J2 alone.

Data read at run time from the data directory (--datadir):
- de440.bsp and sb441-n16.bsp (SPK type 2), read word by word through
  jplephem's DAF reader; the Chebyshev records are evaluated here with the
  Clenshaw sums that the engine's kernel reader uses (same operations, same
  order), so that perturber positions agree to the last bit: a near-Earth
  state forms r - r_Earth with a cancellation of two to three digits;
- gm_de440.tpc: every GM, the asteroid GMs included, is read from the file;
  nothing is hard-coded. A tier whose GMs are missing from the file gives a
  "skip" line for its cases;
- the Earth-orientation binary PCKs (frame 3000 relative to 17), loaded in the
  engine's order (predict, historical, high precision; the last loaded
  segment that covers an epoch wins).

Where the engine's conventions fix constants, formulas and the order of
operations they are followed literally (the obliquity, 1/c^2 and its multiples,
km/AU factors, the GM scale 2.2297247205467538e-15, summation orders). Where
they leave a choice, the textbook form is used; these are:
- |d|^3 in the relativistic sums: n2 * sqrt(n2) for the Sun-relative sums and
  rho * rho * rho for the central distance;
- an indirect term is formed like a central term, f = -GM / (|D| * |D|^2),
  D * f, and added (which subtracts GM D / |D|^3);
- the indirect term of a node with satellites that is not the origin (the Earth
  when the origin is the Sun or a barycentre): the node's own GM at its
  position, then each satellite's GM at the satellite's position;
- a body exactly at a point mass is not guarded;
- the Earth's analytic orientation outside the kernels is not modelled (the
  case epochs lie inside them).
The origin body's relativistic correction drops the list entries at the origin
body's own position, so with the Sun as origin the list of that second
correction starts with Mercury, which becomes its attracting body (a term near
1e-17 AU/day^2). Products whose rounding cannot reach 1e-14 of the result
(rotation matrices, the Kepler solver's iterates before its final Newton step)
are written plainly and not listed here.

Output (stdout), first one "input" line per case, then one "case" or "skip"
line per case; every double is Python's repr (shortest text that reads back
exactly; "nan", "inf" do not occur):
  input <name> tier=<Approximate|Basic|Standard> frame=<ICRF|EclipticJ2000>
        t=<MJD TDB> r=<x>,<y>,<z> v=<vx>,<vy>,<vz> origin=<none|origin>
        exclude=<none|origin[,origin...]>
        ng=<none|a1,a2,a3,alpha,r0,m,n,k,dt>   (dt: days, or none)
        srp=<none|amrat,cr>
        [arc=<start>,<end>,<thrust_n>,<mass_kg>,<sharpness>,<isp_s|none>,
             <central origin>,<steering>,<p1>,<p2>,<p3>] ...
        [dv=<x>,<y>,<z>] ...
  (all on one line, tokens separated by single blanks, keys in this order;
  "arc" and "dv" appear once per thrust arc and per delta-v correction, in
  order, or not at all; steering is ConstantRTN (p1 = alpha_rad,
  p2 = beta_rad, p3 = 0), VelocityTangent (p1 = p2 = p3 = 0) or InertialFixed
  (p1..p3 = direction); an origin is the debug name of the body:
  Sun, Mercury, Venus, Earth, Moon, MarsBarycenter, JupiterBarycenter,
  SaturnBarycenter, UranusBarycenter, NeptuneBarycenter, PlutoBarycenter or
  Asteroid(<n>))
  case <name> <ax> <ay> <az>      acceleration, AU/day^2, integration frame,
                                  relative to the integration origin
  skip <name> <reason>            the data directory cannot serve this case
Units: AU, AU/day, MJD TDB; r and v relative to the origin (none = the
Solar-System barycentre) in the case's frame.
With --terms, each case line is followed by "term <name> <label> <ax> <ay>
<az>" lines, the contribution of each term in summation order (for finding
which term differs).

--selfcheck prints "PASS <check>" or "FAIL <check> <detail>" lines ("SKIP
<check>: <reason>" when the data cannot serve a check) and exits non-zero on
any failure: Chebyshev records against jplephem, Earth-orientation
angles against jplephem.pck, the J2 term against the closed form, harmonics
against a 50-digit finite difference of the potential, point masses against a
naive numpy sum, the relativistic term against the circular-orbit closed form
and a textbook vector form, indirect terms against a difference of two
barycentric accelerations, the time delay against a Kepler-equation
propagation, radiation pressure and thrust switching at their closed forms,
and the blend weight's continuity.

Usage: rhs_reference.py --datadir DIR [--terms] [--selfcheck]
"""

import argparse
import math
import os
import sys

import numpy as np
from jplephem.daf import DAF

# ---- constants ---------------------------------------------------------------

AU_KM = 149597870.7
KM_TO_AU = 6.6845871222684464e-09           # 1 / AU_KM, as the state cache holds it
KMS_TO_AU_PER_DAY = 0.0005775483273639938   # 86400 / AU_KM
GM_SCALE = 2.2297247205467538e-15           # km^3/s^2 -> AU^3/day^2
AU_KM_CUBED = 3.347928975810748e24          # AU_KM ** 3 in double precision
J2000_MJD = 51544.5
COS_EPS = 0.9174820620691818                # J2000 obliquity
SIN_EPS = 0.39777715593191365
# 1/c^2 in day^2/AU^2 and its exact multiples.
EPS1 = 3.3356611996764786e-5
EPS4 = 1.3342644798705914e-4
EPS2 = 6.671322399352957e-5
EPS15 = 5.003491799514718e-5
EPS05 = 1.6678305998382393e-5
EPS35 = 1.1674814198867674e-4
SRP_AT_1AU = 2.2754480020817572e-7         # 4.56e-6 N/m^2 * 86400^2 / AU_m
MS2_TO_AU_PER_DAY2 = 0.049900175484249056  # 86400^2 / AU_m
G0 = 9.80665
TINY = 1e-30
TWO_M52 = 2.220446049250313e-16
TWO_M49 = 1.7763568394002505e-15
ONE_THIRD = 0.3333333333333333

TIERS = ("Approximate", "Basic", "Standard")
FRAMES = ("ICRF", "EclipticJ2000")

# ---- the cases -----------------------------------------------------------------
#
# Each case: name, tier, frame, epoch (MJD TDB), state (x, y, z AU; vx, vy, vz
# AU/day) relative to the origin in the frame, origin (None = barycentre),
# excluded perturbers, Marsden parameters (a1, a2, a3 AU/day^2, alpha, r0 AU,
# m, n, k, dt days or None), SRP (area-to-mass m^2/kg, cr), thrust arcs
# (start, end, thrust N, mass kg, sharpness 1/day, isp s or None, central
# body, steering, p1, p2, p3) and delta-v corrections (AU/day).
#
# Epochs lie inside the sample kernels: DE405 MJD 36912-73488, small bodies
# 36960-88032, Earth orientation 37680-97216. The Hill radius of the Jupiter
# barycentre is about 0.355 AU.

COMET_G = (0.1112620426, 2.808, 2.15, 5.093, 4.6142)  # alpha, r0, m, n, k


def _case(name, tier, frame, t, state, origin=None, exclude=(), ng=None, srp=None, arcs=(), dv=()):
    return dict(name=name, tier=tier, frame=frame, t=t, r=tuple(state[:3]), v=tuple(state[3:]),
                origin=origin, exclude=tuple(exclude), ng=ng, srp=srp, arcs=tuple(arcs), dv=tuple(dv))


CASES = [
    # Main belt, barycentric, each tier.
    _case("mainbelt-approximate-icrf", "Approximate", "ICRF", 58123.37,
          (1.1364, -2.2719, -0.9318, 0.0083119, 0.0041732, 0.0011207)),
    _case("mainbelt-basic-ecliptic", "Basic", "EclipticJ2000", 55321.8125,
          (-2.4102, 1.3017, 0.2211, -0.0052710, -0.0091433, 0.0007771)),
    _case("mainbelt-standard-icrf", "Standard", "ICRF", 60512.3125,
          (2.1893, 1.5412, 0.3117, -0.0068802, 0.0085519, 0.0031124)),
    # Standard with the nearest asteroid perturber set aside (as for an object
    # that is itself a perturber).
    _case("mainbelt-standard-ecliptic-exclude", "Standard", "EclipticJ2000", 52000.25,
          (-1.9814, -1.8771, 0.1542, 0.0072510, -0.0073371, -0.0004422),
          exclude=("Asteroid(4)", "MarsBarycenter")),
    # Near the Earth: barycentric at about 0.02 AU, geocentric at 0.003-0.005 AU.
    _case("nea-standard-icrf", "Standard", "ICRF", 60512.3125,
          (0.4933645, -0.8306979, -0.3447381, 0.016011, 0.006712, 0.003656)),
    _case("nea-standard-icrf-geocentric", "Standard", "ICRF", 58849.71,
          (0.0021413, -0.0017652, 0.0009124, 0.00041, 0.00052, -0.00013), origin="Earth"),
    _case("nea-basic-ecliptic-geocentric", "Basic", "EclipticJ2000", 53017.4,
          (-0.0025, 0.0036, -0.0011, -0.00211, -0.00133, 0.00071), origin="Earth"),
    # Near the Jupiter barycentre: inside the Hill radius (harmonics in full)
    # with the origin there, and between one and three Hill radii (blend).
    _case("jupiter-standard-icrf-jovicentric", "Standard", "ICRF", 56789.125,
          (0.0712, -0.0431, 0.0198, 0.0011, 0.0021, -0.0004), origin="JupiterBarycenter"),
    _case("jupiter-standard-ecliptic-blend", "Standard", "EclipticJ2000", 57301.6,
          (-4.52733, 1.79153, 0.35139, -0.00352, -0.00601, 0.00031)),
    # Heliocentric integration of a Sun-grazing orbit (the Sun's J2 matters).
    _case("sungrazer-basic-icrf-heliocentric", "Basic", "ICRF", 59001.5,
          (0.0481, 0.1722, 0.0693, -0.0531, 0.0217, 0.0094), origin="Sun"),
    # Marsden non-gravitational terms, without and with DT.
    _case("comet-ng-basic-icrf", "Basic", "ICRF", 54101.33,
          (0.8712, -0.5519, -0.2441, 0.0121, 0.0149, 0.0037),
          ng=(2.1e-8, -3.4e-9, 7.0e-10) + COMET_G + (None,)),
    _case("comet-ng-dt-standard-ecliptic-heliocentric", "Standard", "EclipticJ2000", 59612.75,
          (-1.1833, 0.7127, 0.3381, -0.0091, -0.0122, 0.0041), origin="Sun",
          ng=(1.3e-8, 2.2e-9, -4.0e-10) + COMET_G + (25.0,)),
    _case("comet-ng-dt-approximate-icrf", "Approximate", "ICRF", 51900.0625,
          (2.4411, 0.6634, 0.5521, -0.0031, 0.0099, 0.0026),
          ng=(5.0e-9, 1.0e-9, 0.0, 1.0, 1.0, 2.0, 0.0, 0.0, -12.5)),
    # Radiation pressure on a small body near 1 AU.
    _case("srp-approximate-icrf", "Approximate", "ICRF", 57755.2,
          (-0.3812, 0.8541, 0.3801, -0.0157, -0.0061, -0.0029), srp=(0.02, 1.3)),
    # Thrust: an RTN arc about the Sun with mass flow and a delta-v correction,
    # and an inertially fixed arc that is switching on.
    _case("thrust-basic-icrf-heliocentric", "Basic", "ICRF", 58500.4,
          (1.0412, 0.3221, 0.1287, -0.0051, 0.0153, 0.0069), origin="Sun",
          arcs=[(58499.9, 58501.6, 0.2, 500.0, 40.0, 3000.0, "Sun", "ConstantRTN", 0.3, 0.1, 0.0),
                (58500.45, 58503.0, 0.05, 800.0, 25.0, None, "Earth", "InertialFixed", 0.2, -0.5, 0.8),
                (58500.1, 58500.9, 0.1, 300.0, 60.0, None, "Earth", "VelocityTangent", 0.0, 0.0, 0.0)],
          dv=[(1.1e-6, -2.3e-6, 4.0e-7)]),
]


# ---- small vector helpers (plain floats, fixed operation order) ------------------

def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def scale(k, a):
    return (k * a[0], k * a[1], k * a[2])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def norm2(a):
    return a[0] * a[0] + a[1] * a[1] + a[2] * a[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def matvec(m, a):
    return (m[0] * a[0] + m[1] * a[1] + m[2] * a[2],
            m[3] * a[0] + m[4] * a[1] + m[5] * a[2],
            m[6] * a[0] + m[7] * a[1] + m[8] * a[2])


def matmul(a, b):
    return tuple(a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j]
                 for i in range(3) for j in range(3))


def r1(a):
    c, s = math.cos(a), math.sin(a)
    return (1.0, 0.0, 0.0, 0.0, c, s, 0.0, -s, c)


def r3(a):
    c, s = math.cos(a), math.sin(a)
    return (c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0)


R1_EPS = (1.0, 0.0, 0.0, 0.0, COS_EPS, SIN_EPS, 0.0, -SIN_EPS, COS_EPS)  # ICRF -> ecliptic


def icrf_to_frame(frame, a):
    if frame == "ICRF":
        return a
    return (a[0], COS_EPS * a[1] + SIN_EPS * a[2], -SIN_EPS * a[1] + COS_EPS * a[2])


# ---- kernels ---------------------------------------------------------------------

def et_from_mjd(t):
    return (t - J2000_MJD) * 86400.0


def i64_trunc(x):
    if x != x:
        return 0
    return int(max(min(x, 9.2e18), -9.2e18))


class Type2Segment:
    """One SPK type 2 or binary PCK type 2 segment: the raw words and the
    trailer (INIT, INTLEN, RSIZE, N)."""

    def __init__(self, daf, start_i, end_i, pck):
        self.words = daf.map_array(start_i, end_i)
        w = self.words
        self.init = float(w[-4])
        self.intlen = float(w[-3]) if pck else float(i64_trunc(float(w[-3])))
        self.rsize = i64_trunc(float(w[-2]))
        self.n = i64_trunc(float(w[-1]))
        self.ncoef = (self.rsize - 2) // 3

    def record_index(self, et):
        q = math.floor((et - self.init) / self.intlen)
        return min(max(int(q), 0), self.n - 1)

    def record(self, j):
        base = j * self.rsize
        rec = self.words[base:base + 2 + 3 * self.ncoef].tolist()
        n = self.ncoef
        return rec[0], rec[1], rec[2:2 + n], rec[2 + n:2 + 2 * n], rec[2 + 2 * n:2 + 3 * n]


def clenshaw_state(x, y, z, mid, radius, et):
    """Position (km) and velocity (km/s) of one Chebyshev record: Clenshaw sums
    for the T series of the position and the U series of the derivative."""
    s = (et - mid) / radius
    n = len(x)
    if n == 1:
        return (x[0], y[0], z[0]), (0.0, 0.0, 0.0)
    two_s = 2.0 * s
    out_p, out_v = [], []
    for c in (x, y, z):
        b1 = b2 = d1 = d2 = 0.0
        for k in range(n - 1, 0, -1):
            b = c[k] + (two_s * b1 - b2)
            d = float(k) * c[k] + (two_s * d1 - d2)
            b2, b1 = b1, b
            d2, d1 = d1, d
        out_p.append(c[0] + (s * b1 - b2))
        out_v.append((1.0 / radius) * d1)
    return tuple(out_p), tuple(out_v)


class SpkSet:
    """(target, centre) -> list of (start, end, segment); a later file replaces a
    pair's whole list."""

    def __init__(self, paths):
        self.pairs = {}
        for path in paths:
            daf = DAF(open(path, "rb"))
            found = {}
            for _name, vals in daf.summaries():
                start, end, target, centre, _frame, kind, start_i, end_i = vals
                if int(kind) != 2:
                    continue
                seg = Type2Segment(daf, int(start_i), int(end_i), pck=False)
                found.setdefault((int(target), int(centre)), []).append((start, end, seg))
            self.pairs.update(found)

    def record_at(self, pair, t):
        et = et_from_mjd(t)
        if pair not in self.pairs:
            raise KeyError("no SPK segment for (%d, %d)" % pair)
        for start, end, seg in self.pairs[pair]:
            if start <= et <= end:
                return seg.record(seg.record_index(et))
        raise KeyError("no SPK segment covers MJD TDB %r for (%d, %d)" % (t, pair[0], pair[1]))


class BpcSet:
    """(frame, relative frame) -> segments in load order; the last covering one wins."""

    def __init__(self, paths):
        self.pairs = {}
        for path in paths:
            daf = DAF(open(path, "rb"))
            for _name, vals in daf.summaries():
                start, end, frame, rel, kind, start_i, end_i = vals
                if int(kind) != 2:
                    continue
                seg = Type2Segment(daf, int(start_i), int(end_i), pck=True)
                self.pairs.setdefault((int(frame), int(rel)), []).append((start, end, seg))

    def covers(self, pair, t):
        et = et_from_mjd(t)
        return any(start <= et <= end for start, end, _ in self.pairs.get(pair, ()))

    def angles(self, pair, t):
        """Three angles (rad) and their rates (rad/s)."""
        et = et_from_mjd(t)
        for start, end, seg in reversed(self.pairs[pair]):
            if start <= et <= end:
                break
        else:
            raise KeyError("no binary PCK segment covers MJD TDB %r" % t)
        q = math.floor((et - seg.init) / seg.intlen)
        j = min(max(int(q), 0), seg.n - 1) if q == q else 0
        mid, radius, a1, a2, a3 = seg.record(j)
        s = (et - mid) / radius
        n = len(a1)
        tt = [1.0, s][:n]
        for k in range(2, n):
            tt.append(2.0 * s * tt[k - 1] - tt[k - 2])
        dt = [0.0] * n
        u_prev, u = 0.0, 1.0
        for k in range(1, n):
            dt[k] = float(k) * u
            u_prev, u = u, (2.0 * s if k == 1 else 2.0 * s * u - u_prev)
        out = []
        for arr in (a1, a2, a3):
            acc = 0.0
            for k in range(n):
                acc += arr[k] * tt[k]
            out.append(acc)
        for arr in (a1, a2, a3):
            acc = 0.0
            for k in range(n):
                acc += arr[k] * dt[k]
            out.append(acc / radius)
        return out


def read_gm_kernel(path):
    """BODYnnn_GM = ( value ) assignments of the data blocks, km^3/s^2."""
    table = {}
    data = False
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if line.startswith("\\begindata"):
                data = True
                continue
            if line.startswith("\\begintext"):
                data = False
                continue
            if not data or "BODY" not in line:
                continue
            rest = line[line.index("BODY") + 4:]
            digits = ""
            while rest and rest[0].isdigit():
                digits, rest = digits + rest[0], rest[1:]
            if not digits or not rest.startswith("_GM"):
                continue
            after = rest[3:].lstrip()
            if after[:1] in ("L", "_"):
                continue
            if "(" not in line or ")" not in line or line.rindex(")") < line.index("("):
                continue
            text = line[line.index("(") + 1:line.rindex(")")].strip()
            table[int(digits)] = float(text.replace("D", "E").replace("d", "e"))
    return table


class Data:
    def __init__(self, datadir):
        names = sorted(os.listdir(datadir))

        def one(prefix, suffix):
            hits = [n for n in names if n.startswith(prefix) and n.endswith(suffix)]
            if not hits:
                sys.exit("rhs_reference: no %s*%s in %s" % (prefix, suffix, datadir))
            return os.path.join(datadir, hits[-1])

        self.spk = SpkSet([os.path.join(datadir, "de440.bsp"), os.path.join(datadir, "sb441-n16.bsp")])
        self.gm = read_gm_kernel(os.path.join(datadir, "gm_de440.tpc"))
        # Load order of the engine context: predict, historical, high precision, Moon.
        self.bpc = BpcSet([one("earth_", "_predict.bpc"), one("earth_620120_", ".bpc"),
                           os.path.join(datadir, "earth_latest_high_prec.bpc"), one("moon_pa_", ".bpc")])
        self.paths = dict(de=os.path.join(datadir, "de440.bsp"), sb=os.path.join(datadir, "sb441-n16.bsp"))


# ---- bodies ------------------------------------------------------------------------

NAIF = {"SolarSystemBarycenter": 0, "Sun": 10, "Mercury": 199, "Venus": 299, "Earth": 399, "Moon": 301,
        "MarsBarycenter": 4, "JupiterBarycenter": 5, "SaturnBarycenter": 6, "UranusBarycenter": 7,
        "NeptuneBarycenter": 8, "PlutoBarycenter": 9}
CHAINS = {"Sun": [(10, 0)], "Mercury": [(199, 1), (1, 0)], "Venus": [(299, 2), (2, 0)],
          "Earth": [(399, 3), (3, 0)], "Moon": [(301, 3), (3, 0)], "MarsBarycenter": [(4, 0)],
          "JupiterBarycenter": [(5, 0)], "SaturnBarycenter": [(6, 0)], "UranusBarycenter": [(7, 0)],
          "NeptuneBarycenter": [(8, 0)], "PlutoBarycenter": [(9, 0)]}
MEAN_DISTANCE = {"Sun": 0.0, "Mercury": 0.3871, "Venus": 0.7233, "Earth": 1.0, "Moon": 1.0,
                 "MarsBarycenter": 1.5237, "JupiterBarycenter": 5.2034, "SaturnBarycenter": 9.5371,
                 "UranusBarycenter": 19.1913, "NeptuneBarycenter": 30.069, "PlutoBarycenter": 39.482}
ASTEROIDS = [(1, 2.769), (2, 2.773), (3, 2.669), (4, 2.362), (7, 2.386), (10, 2.4), (15, 2.644), (16, 2.921),
             (31, 2.568), (52, 3.151), (65, 3.141), (87, 2.767), (88, 2.588), (107, 3.015), (511, 2.638),
             (704, 3.064)]
PLANETS = ["Sun", "Mercury", "Venus", "Earth", "MarsBarycenter", "JupiterBarycenter", "SaturnBarycenter",
           "UranusBarycenter", "NeptuneBarycenter", "PlutoBarycenter"]

# Built-in zonal models: GM NAIF id, radius km, [(n, J_n)] for degree 2 and 4.
ZONAL = {"Sun": (10, 695700.0, [(2, 2.246e-07)], [(4, 4e-09)]),
         "MarsBarycenter": (4, 3396.0, [(2, 0.0019566), (4, -1.54e-05)], [(6, -4.9e-06), (8, -6e-07)]),
         "JupiterBarycenter": (5, 71492.0, [(2, 0.0146965), (4, -0.0005866)], [(6, 3.42e-05), (8, -2.4e-06)]),
         "SaturnBarycenter": (6, 60330.0, [(2, 0.0162906), (4, -0.0009351)], [(6, 8.68e-05), (8, -1.39e-05)]),
         "UranusBarycenter": (7, 25559.0, [(2, 0.0035107), (4, -3.42e-05)], []),
         "NeptuneBarycenter": (8, 24764.0, [(2, 0.0035363), (4, -3.6e-05)], [(6, 5e-07)])}
# Fixed poles: the north poles (alpha0, delta0) of the IAU WGCCRE 2015 report
# (Archinal et al. 2018, Tables 1 and 2) at J2000, periodic terms included,
# in degrees; as unit vectors (x, y ICRF, z ICRF, y ecliptic, z ecliptic).
POLE_RA_DEC = {"Sun": (286.13, 63.87), "MarsBarycenter": (317.680854, 52.886439),
               "JupiterBarycenter": (268.057204, 64.495810), "SaturnBarycenter": (40.589, 83.537),
               "UranusBarycenter": (257.311, -15.175), "NeptuneBarycenter": (299.333739, 42.950359)}


def _pole(ra, dec):
    a, d = math.radians(ra), math.radians(dec)
    x, y, z = math.cos(d) * math.cos(a), math.cos(d) * math.sin(a), math.sin(d)
    return (x, y, z, y * COS_EPS + z * SIN_EPS, -y * SIN_EPS + z * COS_EPS)


POLES = {body: _pole(*radec) for body, radec in POLE_RA_DEC.items()}
HARMONICS = {"Approximate": [], "Basic": [("Sun", 2)],
             "Standard": [("Sun", 2), ("Earth", 4), ("JupiterBarycenter", 2)]}
# The engine context's built-in Earth field (tiers below Full).
EARTH_FIELD = (6378.137, 398600.4415, [(2, 0.0010826358), (3, -2.532e-06), (4, -1.6199e-06)])


def naif_of(origin):
    if origin.startswith("Asteroid("):
        return 2000000 + int(origin[9:-1])
    return NAIF[origin]


def chain_of(origin):
    if origin.startswith("Asteroid("):
        return [(naif_of(origin), 10), (10, 0)]
    return CHAINS[origin]


class Field:
    """Unnormalised C, S tables (triangular, n(n+1)/2 + m) of a field given by its
    fully normalised coefficients; radius km, gm km^3/s^2."""

    def __init__(self, radius, gm, degree, max_order, cbar, sbar):
        self.radius, self.gm, self.degree = radius, gm, degree
        size = (degree + 1) * (degree + 2) // 2
        self.c, self.s = [0.0] * size, [0.0] * size
        for n in range(degree + 1):
            for m in range(min(n, max_order) + 1):
                prod = 1.0
                for q in range(n - m + 1, n + m + 1):
                    prod *= float(q)
                f = math.sqrt((1.0 if m == 0 else 2.0) * float(2 * n + 1) * (1.0 / prod))
                i = n * (n + 1) // 2 + m
                self.c[i] = cbar.get((n, m), 0.0) * f
                self.s[i] = sbar.get((n, m), 0.0) * f

    @staticmethod
    def zonal(radius, gm, terms):
        degree = max(n for n, _ in terms)
        cbar = {(0, 0): 1.0}
        for n, jn in terms:
            cbar[(n, 0)] = -jn / math.sqrt(float(2 * n + 1))
        return Field(radius, gm, degree, 0, cbar, {})


class Node:
    def __init__(self, origin, gm, a):
        self.origin, self.gm, self.a = origin, gm, a
        self.satellites = []
        self.harmonics = None  # dict(kind, field, degree, order, pole | bpc)
        self.hill = 0.0
        self.slot = 0

    def tree_gm(self):
        total = -0.0 + self.gm
        for s in self.satellites:
            total = total + s.tree_gm()
        return total


class MissingGm(Exception):
    pass


def make_harmonics(data, body, degree, frame):
    """The harmonics model of a body: the Earth's built-in field turned by the
    Earth-orientation kernels (order limit = degree), or a built-in zonal model
    with a fixed pole (order limit 0). Only degrees 2..degree are evaluated."""
    if body == "Earth":
        radius, gm, terms = EARTH_FIELD
        return dict(kind="rotation", field=Field.zonal(radius, gm, terms), degree=degree, order=degree)
    naif, radius, low, high = ZONAL[body]
    terms = list(low) + [(n, j) for n, j in high if degree >= n]
    raw_gm = data.gm.get(naif)
    if raw_gm is None:
        raise MissingGm("no GM for NAIF %d in gm_de440.tpc" % naif)
    x, yi, zi, ye, ze = POLES[body]
    pole = (x, yi, zi) if frame == "ICRF" else (x, ye, ze)
    return dict(kind="fixed", field=Field.zonal(radius, raw_gm, terms), degree=degree, order=0, pole=pole)


class System:
    def __init__(self, data, tier, frame):
        self.data, self.tier, self.frame = data, tier, frame

        def gm_of(naif):
            if naif not in data.gm:
                raise MissingGm("no GM for NAIF %d in gm_de440.tpc" % naif)
            return data.gm[naif] * GM_SCALE

        self.sun_gm = gm_of(10)
        nodes = []
        for origin in PLANETS:
            node = Node(origin, gm_of(naif_of(origin)), MEAN_DISTANCE[origin])
            if origin == "Earth":
                node.satellites.append(Node("Moon", gm_of(301), 0.00257))
            nodes.append(node)
        if tier == "Standard":
            for number, a in ASTEROIDS:
                nodes.append(Node("Asteroid(%d)" % number, gm_of(2000000 + number), a))
        slot = 0
        for node in nodes:
            if node.origin == "Sun":
                node.hill = math.inf
            else:
                node.hill = node.a * (node.gm / (3.0 * self.sun_gm)) ** ONE_THIRD
            node.slot = slot
            slot += 1
            for sat in node.satellites:
                sat.hill = sat.a * (sat.gm / (3.0 * node.gm)) ** ONE_THIRD
                sat.slot = slot
                slot += 1
        for body, degree in HARMONICS[tier]:
            next(n for n in nodes if n.origin == body).harmonics = make_harmonics(data, body, degree, frame)
        self.nodes = nodes
        sun = next(n for n in nodes if n.origin == "Sun")
        self.gm_list = [(sun.slot, sun.tree_gm())] + [(n.slot, n.tree_gm()) for n in nodes if n is not sun]

    # Perturber states, barycentric, in the integration frame, by state slot.
    def states(self, t):
        et = et_from_mjd(t)
        pos, vel = {}, {}
        for node in self.nodes:
            for body in [node] + node.satellites:
                p, v = (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)
                for k, pair in enumerate(chain_of(body.origin)):
                    mid, radius, x, y, z = self.data.spk.record_at(pair, t)
                    pk, vk = clenshaw_state(x, y, z, mid, radius, et)
                    pk, vk = scale(KM_TO_AU, pk), scale(KMS_TO_AU_PER_DAY, vk)
                    p, v = (pk, vk) if k == 0 else (add(p, pk), add(v, vk))
                pos[body.slot] = icrf_to_frame(self.frame, p)
                vel[body.slot] = icrf_to_frame(self.frame, v)
        return pos, vel

    def find(self, origin):
        for node in self.nodes:
            if node.origin == origin:
                return node
        return None

    def rotation(self, node, t):
        """Integration frame -> body-fixed, row by row."""
        h = node.harmonics
        if h["kind"] == "fixed":
            return fixed_pole_rotation(h["pole"])
        if not self.data.bpc.covers((3000, 17), t):
            raise KeyError("no Earth orientation at MJD TDB %r (the analytic fallback is not modelled)" % t)
        phi, delta, w = self.data.bpc.angles((3000, 17), t)[:3]
        m = matmul(matmul(r3(w), r1(delta)), r3(phi))  # ECLIPJ2000 -> ITRF93
        return m if self.frame == "EclipticJ2000" else matmul(m, R1_EPS)


def fixed_pole_rotation(p):
    px, py, pz = p
    if abs(pz - 1.0) < 1e-14:
        return (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    if abs(pz + 1.0) < 1e-14:
        return (1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0)
    h = math.sqrt(px * px + py * py)
    kx, ky, c = -py / h, px / h, pz
    return (c + (1.0 - c) * kx * kx, (1.0 - c) * kx * ky, -px,
            (1.0 - c) * kx * ky, c + (1.0 - c) * ky * ky, -py,
            px, py, pz)


# ---- accelerations ---------------------------------------------------------------

def central(d, gm):
    """-GM d / |d|^3."""
    s = norm2(d)
    rho = math.sqrt(s)
    rho3 = rho * s
    f = -gm / rho3
    return (d[0] * f, d[1] * f, d[2] * f)


def relativistic(big_r, big_v, items):
    """1/c^2 EIH correction with the first item (GM, position, velocity) as the
    attracting body; the Newtonian part is not included."""
    if not items:
        return (0.0, 0.0, 0.0)
    mu_s, r_s, v_s = items[0]
    rho_v = sub(big_r, r_s)
    rho = math.sqrt(norm2(rho_v))
    pot = 0.0
    for mu, rk, _vk in items:
        pot += mu / math.sqrt(norm2(sub(big_r, rk)))
    acc_s = (0.0, 0.0, 0.0)
    pot_s = 0.0
    for mu, rk, _vk in items[1:]:
        dk = sub(rk, r_s)
        n2 = norm2(dk)
        dn = math.sqrt(n2)
        d3 = n2 * dn
        acc_s = (acc_s[0] + mu * dk[0] / d3, acc_s[1] + mu * dk[1] / d3, acc_s[2] + mu * dk[2] / d3)
        pot_s += mu / dn
    rho3 = rho * rho * rho
    rv = dot(rho_v, v_s) / rho
    phi = (EPS1 * norm2(big_v) + EPS2 * norm2(v_s) - EPS4 * dot(big_v, v_s) - EPS15 * (rv * rv)
           - EPS4 * pot - EPS1 * pot_s - EPS05 * dot(rho_v, acc_s))
    c1 = -(mu_s / rho3) * phi
    c2 = EPS1 * (mu_s / rho3) * dot(rho_v, sub(scale(4.0, big_v), scale(3.0, v_s)))
    c3 = EPS35 * (mu_s / rho)
    dv = sub(big_v, v_s)
    return tuple(c1 * rho_v[i] + c2 * dv[i] + c3 * acc_s[i] for i in range(3))


def harmonic_sums(field, degree, order, p):
    """Gradient sums (a_x, a_y, a_z) of Cunningham's recursion in body-fixed
    coordinates p (AU), and the factor k that makes them AU/day^2."""
    n_max, m_lim = degree, min(degree, order)
    r_au = field.radius / AU_KM
    rr = math.sqrt(norm2(p))
    rho = r_au / rr
    sig = rho / rr
    xp, yp, zp = sig * p[0], sig * p[1], sig * p[2]
    rho2 = rho * rho
    idx = lambda n, m: n * (n + 1) // 2 + m  # noqa: E731
    size = (n_max + 2) * (n_max + 3) // 2
    vv, ww = [0.0] * size, [0.0] * size
    vv[0] = rho
    for m in range(0, m_lim + 2):
        if m > 0:
            vp, wp = vv[idx(m - 1, m - 1)], ww[idx(m - 1, m - 1)]
            vv[idx(m, m)] = float(2 * m - 1) * (xp * vp - yp * wp)
            ww[idx(m, m)] = float(2 * m - 1) * (xp * wp + yp * vp)
        for n in range(m + 1, n_max + 2):
            c1 = float(2 * n - 1) / float(n - m)
            vv[idx(n, m)] = c1 * zp * vv[idx(n - 1, m)]
            ww[idx(n, m)] = c1 * zp * ww[idx(n - 1, m)]
            if n > m + 1:
                c2 = float(n + m - 1) / float(n - m)
                vv[idx(n, m)] = vv[idx(n, m)] - c2 * rho2 * vv[idx(n - 2, m)]
                ww[idx(n, m)] = ww[idx(n, m)] - c2 * rho2 * ww[idx(n - 2, m)]
    ax = ay = az = 0.0
    for n in range(2, n_max + 1):
        for m in range(0, min(n, n_max, m_lim) + 1):
            c, s = field.c[idx(n, m)], field.s[idx(n, m)]
            if m == 0:
                ax -= c * vv[idx(n + 1, 1)]
                ay -= c * ww[idx(n + 1, 1)]
                az -= float(n + 1) * c * vv[idx(n + 1, 0)]
            else:
                f = float((n - m + 1) * (n - m + 2))
                v1, w1 = vv[idx(n + 1, m + 1)], ww[idx(n + 1, m + 1)]
                v0, w0 = vv[idx(n + 1, m - 1)], ww[idx(n + 1, m - 1)]
                ax += 0.5 * (-c * v1 - s * w1 + f * (c * v0 + s * w0))
                ay += 0.5 * (-c * w1 + s * v1 + f * (-c * w0 + s * v0))
                az += float(n - m + 1) * (-c * vv[idx(n + 1, m)] - s * ww[idx(n + 1, m)])
    k = field.gm * 86400.0 * 86400.0 / AU_KM_CUBED / (r_au * r_au)
    return (ax, ay, az), k


def harmonic_accel(field, degree, order, q, d):
    """Non-spherical part at d (AU, integration frame) of a body whose rotation
    integration -> body-fixed is q."""
    p = matvec(q, d)
    (ax, ay, az), k = harmonic_sums(field, degree, order, p)
    kx, ky, kz = k * ax, k * ay, k * az
    return (q[0] * kx + q[3] * ky + q[6] * kz,
            q[1] * kx + q[4] * ky + q[7] * kz,
            q[2] * kx + q[5] * ky + q[8] * kz)


def full_gravity(system, node, pos, r, o, t):
    d = sub(r, sub(pos[node.slot], o))
    out = central(d, node.gm)
    if node.harmonics is not None:
        h = node.harmonics
        out = add(out, harmonic_accel(h["field"], h["degree"], h["order"], system.rotation(node, t), d))
    for sat in node.satellites:
        out = add(out, central(sub(r, sub(pos[sat.slot], o)), sat.gm))
    return out


# ---- two-body motion for the time delay -------------------------------------------

RFACT = [1.0 / math.factorial(k) for k in range(18)]


def stumpff(psi):
    if abs(psi) < 0.1:
        x = -psi
        out = []
        for k in range(6):
            acc = RFACT[k + 12]
            for j in range(5, -1, -1):
                acc = RFACT[k + 2 * j] + x * acc
            out.append(acc)
        return out
    if psi > 0.0:
        s = math.sqrt(psi)
        c0, c1 = math.cos(s), math.sin(s) / s
    elif psi < 0.0:
        s = math.sqrt(-psi)
        c0, c1 = math.cosh(s), math.sinh(s) / s
    else:
        return [1.0, 1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0, 1.0 / 120.0]
    c2 = (1.0 - c0) / psi
    c3 = (1.0 - c1) / psi
    return [c0, c1, c2, c3, (0.5 - c2) / psi, (1.0 / 6.0 - c3) / psi]


class KeplerFailure(Exception):
    def __init__(self, iterations, residual):
        super().__init__("kepler: %d iterations, residual %r" % (iterations, residual))
        self.iterations, self.residual = iterations, residual


def solve_universal_kepler(r0, v0, d0, dt, mu):
    """(chi, R) of the universal Kepler equation; Newton, then a bracketed
    Newton iteration when Newton runs away."""
    alpha = 2.0 / r0 - v0 * v0 / mu
    smu = math.sqrt(mu)
    sig0 = d0 / smu

    def ev(chi):
        c = stumpff(alpha * chi * chi)
        f = sig0 * chi * chi * c[2] + (1.0 - r0 * alpha) * chi ** 3 * c[3] + r0 * chi - smu * dt
        r = (1.0 - r0 * alpha) * chi * chi * c[2] + sig0 * chi * (1.0 - alpha * chi * chi * c[3]) + r0
        return f, r, c

    chi, n = abs(alpha) * smu * dt, 1
    while True:
        f, r, _ = ev(chi)
        delta = f / r
        nxt = chi - delta
        if abs(delta) < 1e-14:
            return nxt, r
        if not math.isfinite(nxt):
            break
        chi = nxt
        if n >= 1000:
            break
        n += 1
    if dt == 0.0:
        return 0.0, ev(0.0)[1]
    f0 = -smu * dt
    direction = 1.0 if dt > 0.0 else -1.0
    n += 1
    inv_r0 = 1.0 / r0
    big = max(abs(alpha), inv_r0) if not (math.isnan(abs(alpha)) or math.isnan(inv_r0)) else (
        inv_r0 if math.isnan(abs(alpha)) else abs(alpha))
    h = big * smu * abs(dt)
    if not (math.isfinite(h) and h > 0.0):
        h = 1.0
    a = 0.0
    for _ in range(256):
        b = a + direction * h
        fb = ev(b)[0] if math.isfinite(b) else math.nan
        if not math.isfinite(b) or not math.isfinite(fb):
            h *= 0.5
            n += 1
            continue
        if fb == 0.0:
            return b, ev(b)[1]
        if (fb > 0.0) if dt > 0.0 else (fb < 0.0):
            break
        a, h = b, 2.0 * h
        n += 1
    else:
        raise KeplerFailure(n, math.nan)
    chi = 0.5 * (a + b)
    delta = math.nan
    for _ in range(1000):
        n += 1
        f, r, _ = ev(chi)
        if f == 0.0:
            return chi, r
        delta = f / r
        if math.isfinite(delta) and abs(delta) < 1e-14:
            return chi - delta, r
        if (f > 0.0) == (f0 > 0.0):
            a = chi
        else:
            b = chi
        lo, hi = min(a, b), max(a, b)
        nxt = chi - delta
        chi = nxt if (math.isfinite(delta) and lo < nxt < hi) else 0.5 * (a + b)
        if max(abs(lo), abs(hi)) * TWO_M52 >= hi - lo:
            f, r, c = ev(chi)
            sc = (abs(smu * dt) + abs(r0 * chi) + abs(sig0 * chi * chi * c[2])
                  + abs((1.0 - r0 * alpha) * chi ** 3 * c[3]))
            if abs(f) <= sc * TWO_M49:
                return chi, r
            raise KeplerFailure(n, f / r)
    raise KeplerFailure(n, delta)


def kepler_dt_backprop(pos, vel, tau, mu):
    """Heliocentric position at t + tau on the two-body orbit through (pos, vel)."""
    r0 = math.sqrt(norm2(pos))
    chi_s, big_r = solve_universal_kepler(r0, math.sqrt(norm2(vel)), dot(pos, vel), tau, mu)
    smu = math.sqrt(mu)
    alpha = 2.0 / r0 - norm2(vel) / mu
    sig0 = dot(pos, vel) / smu
    c = stumpff(alpha * (chi_s * chi_s))
    f_val = (sig0 * (chi_s * chi_s) * c[2] + (1.0 - r0 * alpha) * (chi_s * chi_s * chi_s) * c[3]
             + r0 * chi_s - smu * tau)
    chi = chi_s - f_val / big_r
    c = stumpff(alpha * (chi * chi))
    f = 1.0 - chi * chi * c[2] / r0
    g = tau - chi * chi * chi * c[3] / smu
    new = add(scale(f, pos), scale(g, vel))
    r = math.sqrt(norm2(new))
    gdot = 1.0 - chi * chi * c[2] / r
    fdot = smu * (alpha * chi * chi * chi * c[3] - chi) / (r0 * r)
    resid = abs(f * gdot - fdot * g - 1.0)
    big = max(abs(f * gdot), abs(fdot * g))
    if resid > 1e-10 * max(big if big == big else abs(f * gdot), 1.0):
        raise KeplerFailure(0, resid)
    return new


# ---- the parameterised terms ------------------------------------------------------

def marsden(rh, vh, ng, mu):
    a1, a2, a3, alpha, r0, m, n, k, dt = ng
    delayed = None
    if dt is not None and dt != 0.0:
        try:
            delayed = kepler_dt_backprop(rh, vh, -dt, mu)
        except KeplerFailure:
            delayed = None
    rn = math.sqrt(norm2(rh))
    h = cross(rh, vh)
    hn = math.sqrt(norm2(h))
    if rn < TINY or hn < TINY:
        return (0.0, 0.0, 0.0)
    rhat = (rh[0] / rn, rh[1] / rn, rh[2] / rn)
    nhat = (h[0] / hn, h[1] / hn, h[2] / hn)
    that = cross(nhat, rhat)
    rho = math.sqrt(norm2(delayed)) if delayed is not None else rn
    u = rho / r0
    g = u ** (-m)
    if k != 0.0:
        g = g * (1.0 + u ** n) ** (-k)
    ga = g * alpha
    return tuple(ga * (a1 * rhat[i] + a2 * that[i] + a3 * nhat[i]) for i in range(3))


def srp(rh, amrat, cr):
    rho = math.sqrt(norm2(rh))
    if rho < TINY:
        return (0.0, 0.0, 0.0)
    f = cr * SRP_AT_1AU * amrat / (rho * rho * rho)
    return scale(f, rh)


def switching(t, t0, t1, kappa):
    return 0.5 * (math.tanh(kappa * (t - t0)) - math.tanh((t - t1) * kappa))


def thrust(system, pos, vel, r, v, o, w, t, arcs, dvs):
    total = (0.0, 0.0, 0.0)
    for arc in arcs:
        t0, t1, thrust_n, mass, kappa, isp, body, steering, p1, p2, p3 = arc
        sig = switching(t, t0, t1, kappa)
        if sig < 1e-15:
            continue
        e = min(max(t - t0, 0.0), t1 - t0)
        m = mass if isp is None else mass + (thrust_n / (isp * G0)) * (e * (-86400.0))
        if isp is not None and m <= 0.0:
            continue
        f = (thrust_n / m) * MS2_TO_AU_PER_DAY2
        node = system.find(body)
        b, bdot = ((sub(pos[node.slot], o), sub(vel[node.slot], w)) if node is not None
                   else ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0)))
        rr, vr = sub(r, b), sub(v, bdot)
        if steering == "ConstantRTN":
            h = cross(rr, vr)
            rn, hn = math.sqrt(norm2(rr)), math.sqrt(norm2(h))
            if rn < TINY or hn < TINY:
                u = (0.0, 0.0, 0.0)
            else:
                rhat = (rr[0] / rn, rr[1] / rn, rr[2] / rn)
                nhat = (h[0] / hn, h[1] / hn, h[2] / hn)
                that = cross(nhat, rhat)
                ca, sa, cb, sb = math.cos(p1), math.sin(p1), math.cos(p2), math.sin(p2)
                u = tuple(ca * cb * rhat[i] + sa * cb * that[i] + sb * nhat[i] for i in range(3))
        elif steering == "VelocityTangent":
            vn = math.sqrt(norm2(vr))
            u = (0.0, 0.0, 0.0) if vn < TINY else (vr[0] / vn, vr[1] / vn, vr[2] / vn)
        else:
            pn = math.sqrt(p1 * p1 + p2 * p2 + p3 * p3)
            u = (0.0, 0.0, 0.0) if pn < TINY else (p1 / pn, p2 / pn, p3 / pn)
        total = add(total, scale(sig * f, u))
    for k, dv in enumerate(dvs):
        if k >= len(arcs):
            break
        t0, t1, kappa = arcs[k][0], arcs[k][1], arcs[k][4]
        sig = switching(t, t0, t1, kappa)
        if sig > 1e-15 and t1 - t0 > TINY:
            total = add(total, scale(sig / (t1 - t0), dv))
    return total


# ---- the right-hand side ------------------------------------------------------------

def acceleration(system, case, terms=None):
    """Acceleration relative to the case's origin (AU/day^2, integration frame)."""
    t, r, v = case["t"], case["r"], case["v"]
    pos, vel = system.states(t)
    onode = system.find(case["origin"]) if case["origin"] is not None else None
    o = pos[onode.slot] if onode is not None else (0.0, 0.0, 0.0)
    w = vel[onode.slot] if onode is not None else (0.0, 0.0, 0.0)
    acc = (0.0, 0.0, 0.0)

    def put(label, term, sign=1.0):
        nonlocal acc
        acc = add(acc, term) if sign > 0 else sub(acc, term)
        if terms is not None:
            terms.append((label, term if sign > 0 else scale(-1.0, term)))

    # Relativistic correction at the barycentric state, minus the origin body's own.
    # Excluded bodies (and their satellites) act on nothing: an orbit that is
    # itself such a body would otherwise meet an unbounded term. The correction
    # is that of the Sun's field, so without the Sun there is none.
    excluded_slots = set()
    for name in case["exclude"]:
        node = system.find(name)
        if node is not None:
            excluded_slots.add(node.slot)
            excluded_slots.update(s.slot for s in node.satellites)
    sun_node = system.find("Sun")
    with_sun = sun_node is not None and sun_node.slot not in excluded_slots
    items = [(gm, pos[slot], vel[slot]) for slot, gm in system.gm_list if slot not in excluded_slots]
    if with_sun:
        put("relativistic", relativistic(add(r, o), add(v, w), items))
    if onode is not None and with_sun:
        others = [it for it in items if norm2(sub(it[1], o)) > 1e-30]
        put("relativistic-origin", relativistic(o, w, others), -1.0)

    sun = system.find("Sun")
    if sun is not None and (case["ng"] is not None or case["srp"] is not None):
        rh = sub(add(r, o), pos[sun.slot])
        vh = sub(add(v, w), vel[sun.slot])
        if case["ng"] is not None:
            put("marsden", marsden(rh, vh, case["ng"], sun.tree_gm()))
        if case["srp"] is not None:
            put("srp", srp(rh, case["srp"][0], case["srp"][1]))
    if case["arcs"]:
        put("thrust", thrust(system, pos, vel, r, v, o, w, t, case["arcs"], case["dv"]))

    excluded = set(case["exclude"])
    for node in system.nodes:
        if node.origin in excluded:
            continue
        h = node.hill
        mode, point_at = None, pos[node.slot]
        if node.satellites:
            if math.isinf(h):
                mode = "full"
            else:
                ratios = [s.gm / node.gm for s in node.satellites]
                ratios = [x for x in ratios if x == x]
                if ratios and max(ratios) > 0.01:
                    mode = "full"
                else:
                    tree = node.tree_gm()
                    num = scale(node.gm, pos[node.slot])
                    for s in node.satellites:
                        num = add(num, scale(s.gm, pos[s.slot]))
                    point_at = (num[0] / tree, num[1] / tree, num[2] / tree)
        elif node.harmonics is None:
            mode = "point"
        elif math.isinf(h):
            mode = "full"
        d = sub(r, sub(point_at, o))
        if mode is None:
            dist = math.sqrt(norm2(d))
            mode = "full" if h > dist else ("point" if dist > 3.0 * h else "blend")
        if mode == "full":
            term = full_gravity(system, node, pos, r, o, t)
        elif mode == "point":
            term = central(d, node.tree_gm())
        else:
            full = full_gravity(system, node, pos, r, o, t)
            point = central(d, node.tree_gm())
            dist = math.sqrt(norm2(d))
            x = (dist - h) / (3.0 * h - h)
            sig = 0.0 if h >= dist else (1.0 if dist >= 3.0 * h else x * x * (3.0 - 2.0 * x))
            term = tuple((1.0 - sig) * full[i] + sig * point[i] for i in range(3))
        put("%s-%s" % (node.origin, mode), term)
        if onode is None:
            continue
        # Indirect terms: the origin body's acceleration due to this node.
        if node is onode:
            bodies = node.satellites
        else:
            bodies = [node] + node.satellites
        for body in bodies:
            delta = sub(pos[body.slot], o)
            if math.sqrt(norm2(delta)) > TINY:
                put("%s-indirect" % body.origin, central(delta, body.gm))
    return acc


# ---- output -----------------------------------------------------------------------

def fmt(x):
    return "none" if x is None else repr(float(x))


def input_line(case):
    parts = ["input", case["name"], "tier=" + case["tier"], "frame=" + case["frame"], "t=" + fmt(case["t"]),
             "r=" + ",".join(fmt(x) for x in case["r"]), "v=" + ",".join(fmt(x) for x in case["v"]),
             "origin=" + (case["origin"] or "none"),
             "exclude=" + (",".join(case["exclude"]) if case["exclude"] else "none"),
             "ng=" + (",".join(fmt(x) for x in case["ng"]) if case["ng"] is not None else "none"),
             "srp=" + (",".join(fmt(x) for x in case["srp"]) if case["srp"] is not None else "none")]
    for arc in case["arcs"]:
        fields = [fmt(x) for x in arc[:6]] + [arc[6], arc[7]] + [fmt(x) for x in arc[8:]]
        parts.append("arc=" + ",".join(fields))
    for dv in case["dv"]:
        parts.append("dv=" + ",".join(fmt(x) for x in dv))
    return " ".join(parts)


def run_cases(data, show_terms):
    for case in CASES:
        print(input_line(case))
    systems = {}
    for case in CASES:
        key = (case["tier"], case["frame"])
        if key not in systems:
            try:
                systems[key] = System(data, *key)
            except MissingGm as e:
                systems[key] = e
        system = systems[key]
        if isinstance(system, MissingGm):
            print("skip %s %s" % (case["name"], system))
            continue
        terms = [] if show_terms else None
        a = acceleration(system, case, terms)
        print("case %s %r %r %r" % (case["name"], a[0], a[1], a[2]))
        for label, term in terms or ():
            print("term %s %s %r %r %r" % (case["name"], label, term[0], term[1], term[2]))


# ---- self-check ------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.ok = True

    def report(self, name, err, tol):
        if err <= tol:
            print("PASS %s (%.3g <= %.3g)" % (name, err, tol))
        else:
            self.ok = False
            print("FAIL %s %.3g > %.3g" % (name, err, tol))


def rel_err(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-300))


def check_kernels(data, chk):
    """Records against jplephem: the same normalised time through numpy's
    Chebyshev sums on jplephem's own coefficient arrays (to rounding), and
    jplephem's own evaluation, whose time argument carries about 1e-6 s."""
    from jplephem.pck import PCK
    from jplephem.spk import SPK

    cheb = np.polynomial.chebyshev
    epochs = (41234.567, 52000.25, 60512.3125, 70001.9)
    worst_p = worst_v = worst_t = 0.0
    for path in (data.paths["de"], data.paths["sb"]):
        kernel = SPK.open(path)
        for seg in kernel.segments:
            init_jd, intlen_days, coefficients = seg.load_array()  # [axis, record, k]
            for t in epochs:
                if not (seg.start_jd - 2400000.5 <= t <= seg.end_jd - 2400000.5):
                    continue
                et = et_from_mjd(t)
                mid, radius, x, y, z = data.spk.record_at((seg.target, seg.center), t)
                p, v = clenshaw_state(x, y, z, mid, radius, et)
                j = int((t + 2400000.5 - init_jd) // intlen_days)
                j = min(max(j, 0), coefficients.shape[1] - 1)
                c = coefficients[:, j, :].T
                sn = (et - mid) / radius
                pn = cheb.chebval(sn, c)
                vn = cheb.chebval(sn, cheb.chebder(c)) / radius if len(x) > 1 else np.zeros(3)
                worst_p = max(worst_p, rel_err(p, pn))
                worst_v = max(worst_v, rel_err(v, vn))
                if len(x) > 1:  # jplephem cannot differentiate one-coefficient records
                    pj, _ = seg.compute_and_differentiate(2400000.5, t)
                    worst_t = max(worst_t, float(np.max(np.abs(np.asarray(p) - pj)))
                                  / (1e-6 * math.sqrt(norm2(v)) + 1e-14 * math.sqrt(norm2(p))))
        kernel.close()
    chk.report("SPK records: positions against numpy Chebyshev sums", worst_p, 1e-14)
    chk.report("SPK records: velocities against numpy Chebyshev sums", worst_v, 1e-13)
    chk.report("SPK records against jplephem, in units of 1 us of motion", worst_t, 1.0)

    worst_a = worst_r = 0.0
    folder = os.path.dirname(data.paths["de"])
    for path in sorted(p for p in os.listdir(folder) if p.endswith(".bpc")):
        kernel = PCK.open(os.path.join(folder, path))
        for seg in kernel.segments:
            lo, hi = seg.initial_jd - 2400000.5, seg.final_jd - 2400000.5
            one = BpcSet([])
            one.pairs[(seg.body, seg.frame)] = [(seg.initial_second, seg.final_second,
                                                 Type2Segment(kernel.daf, seg.start_i, seg.end_i, pck=True))]
            for f in (0.013, 0.377, 0.52, 0.981):
                t = lo + f * (hi - lo)
                mine = one.angles((seg.body, seg.frame), t)
                ang, rate = seg.compute(2400000.5, t, True)
                worst_a = max(worst_a, float(np.max(np.abs(np.asarray(mine[:3]) - ang)
                                                    / (1e-6 * np.abs(rate) + 1e-14 * (1.0 + np.abs(ang))))))
                worst_r = max(worst_r, rel_err(mine[3:], rate))
        kernel.close()
    chk.report("binary PCK angles against jplephem.pck, in units of 1 us of rotation", worst_a, 1.0)
    chk.report("binary PCK rates against jplephem.pck", worst_r, 1e-10)

    # The Earth's pole (third row of ICRF -> ITRF93) against ERFA's IAU 2006/2000A
    # model without polar motion, which the sample kernels were fitted to; the
    # pole does not depend on UT1.
    import erfa
    sysm = System(data, "Basic", "ICRF")
    earth = sysm.find("Earth")
    earth.harmonics = dict(kind="rotation")
    worst = 0.0
    for t in (40000.3, 55000.7, 58849.71, 60512.3125, 90000.1):
        q = sysm.rotation(earth, t)
        c2t = erfa.c2t06a(2400000.5, t, 2400000.5, t, 0.0, 0.0)
        worst = max(worst, float(np.max(np.abs(np.asarray(q[6:]) - c2t[2]))))
    chk.report("Earth pole from the kernels against ERFA c2t06a (rad)", worst, 2e-8)


def check_j2(data, chk):
    """Degree-2 zonal harmonics against the closed form
    a = -(3/2) J2 GM R^2 / r^5 ((1 - 5 z^2/r^2) d + 2 z p), z = d.p."""
    worst = 0.0
    rng = np.random.default_rng(7)
    for body, frame in (("Sun", "ICRF"), ("Sun", "EclipticJ2000"), ("JupiterBarycenter", "ICRF"),
                        ("JupiterBarycenter", "EclipticJ2000"), ("SaturnBarycenter", "ICRF")):
        h = make_harmonics(data, body, 2, frame)
        field = h["field"]
        j2 = ZONAL[body][2][0][1]
        gm = field.gm * 86400.0 * 86400.0 / AU_KM_CUBED
        r_au = field.radius / AU_KM
        pole = h["pole"]
        for _ in range(4):
            d = tuple(float(x) for x in rng.normal(size=3) * (30.0 * r_au))
            got = harmonic_accel(field, 2, 0, fixed_pole_rotation(pole), d)
            r = math.sqrt(norm2(d))
            z = dot(d, pole)
            k = -1.5 * j2 * gm * r_au * r_au / r ** 5
            want = [k * ((1.0 - 5.0 * z * z / (r * r)) * d[i] + 2.0 * z * pole[i]) for i in range(3)]
            worst = max(worst, rel_err(got, want))
    chk.report("J2 term against the closed form (Sun, Jupiter, Saturn; both frames)", worst, 2e-14)

    # The Earth's degree-4 field with only J2 left, in the Earth's rotating frame.
    sysm = System(data, "Basic", "ICRF")
    earth = sysm.find("Earth")
    earth.harmonics = dict(kind="rotation")
    radius, gm_km, terms = EARTH_FIELD
    field = Field.zonal(radius, gm_km, [terms[0]])
    q = sysm.rotation(earth, 58849.71)
    pole = tuple(q[6:])
    gm = gm_km * 86400.0 * 86400.0 / AU_KM_CUBED
    r_au = radius / AU_KM
    d = (3.1e-5, -4.4e-5, 2.9e-5)
    got = harmonic_accel(field, 2, 2, q, d)
    r = math.sqrt(norm2(d))
    z = dot(d, pole)
    k = -1.5 * terms[0][1] * gm * r_au * r_au / r ** 5
    want = [k * ((1.0 - 5.0 * z * z / (r * r)) * d[i] + 2.0 * z * pole[i]) for i in range(3)]
    chk.report("J2 term through the Earth's kernel rotation against the closed form", rel_err(got, want), 2e-14)


def check_harmonics_gradient(chk):
    """A degree-5 field with every order (and one truncated at order 2) against
    the central difference of its potential in 50-digit arithmetic; the
    potential uses Legendre functions from Rodrigues' formula, not the recursion."""
    import mpmath as mp

    mp.mp.dps = 50
    rng = np.random.default_rng(11)
    degree = 5
    cbar, sbar = {(0, 0): 1.0}, {}
    for n in range(2, degree + 1):
        for m in range(n + 1):
            cbar[(n, m)] = float(rng.normal() * 1e-3 / n ** 2)
            if m > 0:
                sbar[(n, m)] = float(rng.normal() * 1e-3 / n ** 2)
    radius, gm_km = 60268.0, 37931206.2
    pole = (0.3, -0.2, math.sqrt(1.0 - 0.13))
    q = fixed_pole_rotation(pole)

    def legendre(n, m, x):
        # P_nm(x) = (1 - x^2)^(m/2) d^m/dx^m P_n(x), without the Condon-Shortley phase.
        coeffs = {}
        for k in range(n // 2 + 1):
            coeffs[n - 2 * k] = mp.mpf((-1) ** k * math.comb(n, k) * math.comb(2 * n - 2 * k, n)) / 2 ** n
        for _ in range(m):
            coeffs = {p - 1: c * p for p, c in coeffs.items() if p > 0}
        return (1 - x * x) ** (mp.mpf(m) / 2) * sum(c * x ** p for p, c in coeffs.items())

    for order, label in ((degree, "full order"), (2, "order limit 2")):
        field = Field(radius, gm_km, degree, order, cbar, sbar)
        gm = mp.mpf(gm_km) * 86400 * 86400 / mp.mpf(AU_KM) ** 3
        r_au = mp.mpf(radius) / mp.mpf(AU_KM)

        def potential(p):
            r = mp.sqrt(p[0] ** 2 + p[1] ** 2 + p[2] ** 2)
            sphi = p[2] / r
            lam = mp.atan2(p[1], p[0])
            total = mp.mpf(0)
            for n in range(2, degree + 1):
                for m in range(min(n, order) + 1):
                    i = n * (n + 1) // 2 + m
                    total += (r_au / r) ** (n + 1) * legendre(n, m, sphi) * (
                        mp.mpf(field.c[i]) * mp.cos(m * lam) + mp.mpf(field.s[i]) * mp.sin(m * lam))
            return gm / r_au * total

        worst = 0.0
        for d in ((3.0e-4, 1.0e-4, -2.0e-4), (-1.0e-4, 5.0e-5, 4.0e-4), (2.0e-3, -1.0e-3, 5.0e-4)):
            got = harmonic_accel(field, degree, order, q, d)
            p = [mp.mpf(x) for x in matvec(q, d)]
            step = mp.sqrt(sum(x * x for x in p)) * mp.mpf("1e-15")
            grad = []
            for i in range(3):
                hi, lo = list(p), list(p)
                hi[i] += step
                lo[i] -= step
                grad.append((potential(hi) - potential(lo)) / (2 * step))
            want = [float(q[i] * grad[0] + q[3 + i] * grad[1] + q[6 + i] * grad[2]) for i in range(3)]
            worst = max(worst, rel_err(got, want))
        chk.report("harmonics (degree 5, %s) against the potential's gradient" % label, worst, 1e-13)


def naive_positions(data, t, frame):
    """Barycentric positions (AU) of the tier bodies from jplephem, summed in numpy."""
    from jplephem.spk import SPK

    out = {}
    kernels = [SPK.open(data.paths["de"]), SPK.open(data.paths["sb"])]
    rot = np.array([[1.0, 0.0, 0.0], [0.0, COS_EPS, SIN_EPS], [0.0, -SIN_EPS, COS_EPS]])
    jd = t + 2400000.5
    bodies = PLANETS + ["Moon"] + ["Asteroid(%d)" % n for n, _ in ASTEROIDS]
    for body in bodies:
        total = np.zeros(3)
        try:
            for target, centre in chain_of(body):
                kernel = kernels[1] if target >= 2000000 else kernels[0]
                total += kernel[centre, target].compute(2400000.5, t)
        except KeyError:
            continue
        out[body] = (rot @ total if frame == "EclipticJ2000" else total) / AU_KM
    for k in kernels:
        k.close()
    return out


def naive_newton(pos, gms, at, skip=()):
    acc = np.zeros(3)
    for body, p in pos.items():
        if body in skip or body not in gms:
            continue
        d = np.asarray(at) - p
        acc -= gms[body] * d / np.linalg.norm(d) ** 3
    return acc


def without(terms, labels):
    acc = np.zeros(3)
    for label, term in terms:
        if not any(label.startswith(x) for x in labels):
            acc += np.asarray(term)
    return acc


def check_point_masses(data, chk):
    gms = {o: data.gm[naif_of(o)] * GM_SCALE for o in PLANETS + ["Moon"]}
    for frame in FRAMES:
        sysm = System(data, "Approximate", frame)
        case = dict(CASES[0], frame=frame, origin=None)
        terms = []
        acceleration(sysm, case, terms)
        got = without(terms, ("relativistic",))
        pos = naive_positions(data, case["t"], frame)
        want = naive_newton(pos, gms, case["r"])
        chk.report("point masses against a naive sum (Approximate, %s)" % frame, rel_err(got, want), 1e-14)
    # Standard: asteroids too; the Sun's J2 and the Jupiter blend are left out of both.
    try:
        sysm = System(data, "Standard", "ICRF")
    except MissingGm as e:
        print("SKIP point masses with asteroids (Standard, ICRF): %s" % e)
        return
    case = next(c for c in CASES if c["name"] == "mainbelt-standard-icrf")
    terms = []
    acceleration(sysm, case, terms)
    got = without(terms, ("relativistic",))
    sun = sysm.find("Sun")
    h = sun.harmonics
    d = sub(case["r"], sysm.states(case["t"])[0][sun.slot])
    got -= np.asarray(harmonic_accel(h["field"], h["degree"], h["order"], fixed_pole_rotation(h["pole"]), d))
    gms.update({"Asteroid(%d)" % n: data.gm[2000000 + n] * GM_SCALE for n, _ in ASTEROIDS})
    want = naive_newton(naive_positions(data, case["t"], "ICRF"), gms, case["r"])
    chk.report("point masses with asteroids against a naive sum (Standard, ICRF)", rel_err(got, want), 1e-14)


def eih_textbook(big_r, big_v, items):
    """Sun-as-attractor terms of the EIH equations for a massless body, written
    with c (Moyer 2000, eq. 4-61, beta = gamma = 1)."""
    c2 = 173.1446326742403 ** 2
    mu, rs, vs = items[0][0], np.asarray(items[0][1]), np.asarray(items[0][2])
    r, v = np.asarray(big_r), np.asarray(big_v)
    r_is = r - rs
    rho = np.linalg.norm(r_is)
    a_s = sum(m * (np.asarray(p) - rs) / np.linalg.norm(np.asarray(p) - rs) ** 3 for m, p, _ in items[1:])
    pot_i = sum(m / np.linalg.norm(r - np.asarray(p)) for m, p, _ in items)
    pot_s = sum(m / np.linalg.norm(np.asarray(p) - rs) for m, p, _ in items[1:])
    bracket = (-4.0 / c2 * pot_i - 1.0 / c2 * pot_s + v @ v / c2 + 2.0 * (vs @ vs) / c2 - 4.0 * (v @ vs) / c2
               - 1.5 / c2 * ((r_is @ vs) / rho) ** 2 + 0.5 / c2 * ((rs - r) @ a_s))
    return (mu * (rs - r) / rho ** 3 * bracket + mu / (c2 * rho ** 3) * (r_is @ (4.0 * v - 3.0 * vs)) * (v - vs)
            + 3.5 / c2 * mu * a_s / rho)


def check_relativistic(data, chk):
    mu = data.gm[10] * GM_SCALE
    worst = 0.0
    for rho, ang in ((0.3, 0.4), (1.0, 1.9), (5.2, -2.2)):
        u = math.sqrt(mu / rho)
        big_r = (rho * math.cos(ang), rho * math.sin(ang), 0.0)
        big_v = (-u * math.sin(ang), u * math.cos(ang), 0.0)
        got = relativistic(big_r, big_v, [(mu, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0))])
        mag = mu / (rho * rho) * EPS1 * (4.0 * mu / rho - u * u)
        worst = max(worst, rel_err(got, scale(mag / rho, big_r)))
    chk.report("relativistic term on circular orbits against (mu/r^2) (4 mu/r - u^2)/c^2", worst, 1e-14)
    sysm = System(data, "Approximate", "ICRF")
    worst = 0.0
    for case in CASES[:1] + [c for c in CASES if c["origin"] is None][1:4]:
        pos, vel = sysm.states(case["t"])
        items = [(gm, pos[slot], vel[slot]) for slot, gm in sysm.gm_list]
        worst = max(worst, rel_err(relativistic(case["r"], case["v"], items),
                                   eih_textbook(case["r"], case["v"], items)))
    chk.report("relativistic term against the textbook EIH form (all planets)", worst, 1e-12)


def check_indirect(data, chk):
    """Relative accelerations against the difference of two barycentric ones."""
    gms = {o: data.gm[naif_of(o)] * GM_SCALE for o in PLANETS + ["Moon"]}
    for origin, frame, state in (("Earth", "ICRF", (0.0021413, -0.0017652, 0.0009124)),
                                 ("Earth", "EclipticJ2000", (-0.0121, 0.0183, -0.0042)),
                                 ("Sun", "ICRF", (1.0412, 0.3221, 0.1287)),
                                 ("JupiterBarycenter", "EclipticJ2000", (0.0712, -0.0431, 0.0198))):
        t = 58849.71
        sysm = System(data, "Approximate", frame)
        case = dict(CASES[0], frame=frame, t=t, r=state, v=(0.001, 0.002, -0.0005), origin=origin)
        terms = []
        acceleration(sysm, case, terms)
        got = without(terms, ("relativistic",))
        pos = naive_positions(data, t, frame)
        o = pos[origin]
        want = (naive_newton(pos, gms, np.asarray(state) + o)
                - naive_newton(pos, gms, o, skip=(origin,)))
        chk.report("indirect terms, origin %s (%s) against a difference of barycentric sums"
                   % (origin, frame), rel_err(got, want), 1e-13)


def kepler_classical(pos, vel, tau, mu):
    """Elliptic two-body position after tau by Kepler's equation in mpmath."""
    import mpmath as mp

    mp.mp.dps = 40
    r = [mp.mpf(x) for x in pos]
    v = [mp.mpf(x) for x in vel]
    mu = mp.mpf(mu)
    r0 = mp.sqrt(sum(x * x for x in r))
    a = 1 / (2 / r0 - sum(x * x for x in v) / mu)
    n = mp.sqrt(mu / a ** 3)
    ecos = 1 - r0 / a
    esin = sum(x * y for x, y in zip(r, v)) / mp.sqrt(mu * a)
    e0 = mp.atan2(esin, ecos)
    ecc = mp.sqrt(ecos ** 2 + esin ** 2)
    m = e0 - ecc * mp.sin(e0) + n * tau
    e1 = mp.findroot(lambda x: x - ecc * mp.sin(x) - m, m)
    de = e1 - e0
    f = 1 - a / r0 * (1 - mp.cos(de))
    g = tau - (de - mp.sin(de)) / n
    return [float(f * r[i] + g * v[i]) for i in range(3)]


def check_time_delay(data, chk):
    mu = data.gm[10] * GM_SCALE
    worst = 0.0
    for pos, vel, tau in (((-1.1833, 0.7127, 0.3381), (-0.0091, -0.0122, 0.0041), -25.0),
                          ((2.4411, 0.6634, 0.5521), (-0.0031, 0.0099, 0.0026), 12.5),
                          ((0.31, -0.12, 0.05), (0.011, 0.029, -0.004), -40.0),
                          ((3.9, 1.1, -0.4), (-0.0012, 0.0074, 0.0011), -365.25)):
        worst = max(worst, rel_err(kepler_dt_backprop(pos, vel, tau, mu), kepler_classical(pos, vel, tau, mu)))
    chk.report("time-delay position against Kepler's equation", worst, 1e-13)
    r0 = 1.3
    u = math.sqrt(mu / r0)
    period = 2.0 * math.pi * math.sqrt(r0 ** 3 / mu)
    back = kepler_dt_backprop((r0, 0.0, 0.0), (0.0, u, 0.0), -period, mu)
    chk.report("time delay of one full circular period returns the start", rel_err(back, (r0, 0.0, 0.0)), 1e-12)


def check_parameterised(data, chk):
    chk.report("radiation pressure at 1 AU with cr = 1, A/m = 1",
               rel_err(srp((0.0, 1.0, 0.0), 1.0, 1.0), (0.0, SRP_AT_1AU, 0.0)), 0.0)
    a = marsden((0.0, 2.0, 0.0), (-0.01, 0.0, 0.0), (1e-8, 0.0, 0.0, 0.7, 2.5, 2.15, 5.093, 0.0, None), 3e-4)
    chk.report("Marsden radial term with k = 0 is alpha (r/r0)^-m along r",
               rel_err(a, (0.0, 0.7 * 1e-8 * (2.0 / 2.5) ** -2.15, 0.0)), 1e-15)
    a = marsden((0.0, 2.0, 0.0), (-0.01, 0.0, 0.0), (0.0, 1e-8, 0.0, 1.0, 1.0, 2.0, 0.0, 0.0, None), 3e-4)
    chk.report("Marsden transverse term points along the motion", rel_err(a, (-0.25e-8, 0.0, 0.0)), 1e-15)
    # One arc, RTN with alpha = beta = 0 about the Sun, mass flow, far inside its window.
    sysm = System(data, "Approximate", "ICRF")
    t = 58500.4
    pos, vel = sysm.states(t)
    arc = (t - 30.0, t + 30.0, 0.3, 700.0, 5.0, 2500.0, "Sun", "ConstantRTN", 0.0, 0.0, 0.0)
    r, v = (0.8, 0.6, 0.1), (-0.01, 0.013, 0.0)
    got = thrust(sysm, pos, vel, r, v, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0), t, [arc], [])
    mass = 700.0 - 0.3 * 30.0 * 86400.0 / (2500.0 * 9.80665)
    rel = np.asarray(sub(r, pos[0]))
    want = 0.3 / mass * MS2_TO_AU_PER_DAY2 * rel / np.linalg.norm(rel)
    chk.report("thrust arc at mid-window: F/m(t) radial from the Sun", rel_err(got, want), 1e-13)


def check_blend(data, chk):
    """The Jupiter term is continuous at one and three Hill radii."""
    sysm = System(data, "Approximate", "ICRF")
    jup = sysm.find("JupiterBarycenter")
    jup.harmonics = make_harmonics(data, "JupiterBarycenter", 2, "ICRF")
    t = 56789.125
    pos, _ = sysm.states(t)
    direction = np.array([0.6, -0.64, 0.48])
    worst = 0.0
    for radius in (jup.hill, 3.0 * jup.hill):
        values = []
        for f in (1.0 - 1e-10, 1.0 + 1e-10):
            r = tuple(float(x) for x in np.asarray(pos[jup.slot]) + direction * radius * f)
            terms = []
            acceleration(sysm, dict(CASES[0], t=t, r=r, origin=None), terms)
            values.append(next(term for label, term in terms if label.startswith("JupiterBarycenter")))
        worst = max(worst, rel_err(values[0], values[1]))
    chk.report("Jupiter term continuous across 1 and 3 Hill radii", worst, 1e-8)


def selfcheck(data):
    chk = Checks()
    check_kernels(data, chk)
    check_j2(data, chk)
    check_harmonics_gradient(chk)
    check_point_masses(data, chk)
    check_relativistic(data, chk)
    check_indirect(data, chk)
    check_time_delay(data, chk)
    check_parameterised(data, chk)
    check_blend(data, chk)
    return chk.ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datadir", required=True, help="the sample data directory")
    parser.add_argument("--terms", action="store_true", help="also print each term of each case")
    parser.add_argument("--selfcheck", action="store_true", help="run the internal consistency checks")
    args = parser.parse_args()
    data = Data(args.datadir)
    if args.selfcheck:
        sys.exit(0 if selfcheck(data) else 1)
    run_cases(data, args.terms)


if __name__ == "__main__":
    main()
