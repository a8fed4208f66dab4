#!/usr/bin/python3
"""Independent NumPy information filter of a 6x6 Cartesian covariance.

Arguments: the 36 entries of the prior covariance P0 (row-major), then
measurement groups, folded one after the other:
  o DEC SIGMA_RA SIGMA_DEC RA_ROW(6) DEC_ROW(6)     an optical position (radians)
  r MODE SNR BANDWIDTH FRES DELAY_ROW(6) DOPPLER_ROW(6)
                                                    a radar echo: mode 0 delay,
                                                    1 Doppler, 2 both
Optical rows are (cos(dec) dRA, dDec) with W = diag(SIGMA_RA^-2, SIGMA_DEC^-2).
A radar echo's sigmas follow from its SNR as a matched filter's: the delay to
1/(2 B sqrt(2 SNR)) s, the Doppler to FRES/sqrt(2 SNR) Hz.

Prints "posterior <36 values>", "prior <summary>", then for measurement k
"metrics_k <volume reduction> <position improvement> <summary>", where a
summary is the position and velocity sigmas (km, m/s), the semi-axes of the
position ellipsoid (km) and ln|det P|, and the volume reduction is the sixth
root of the determinants' ratio; "sigmas_k <delay> <doppler>" for each radar
echo; and, with a radar echo, the sigma of the prior and the posterior along
the first one's delay position partials ("range_sigma <prior> <posterior>",
AU).
"""
import sys

import numpy as np

KM_PER_AU = 149597870.7
M_S_PER_AU_DAY = KM_PER_AU * 1000.0 / 86400.0


def summary(p):
    position = p[:3, :3] * KM_PER_AU**2
    eig = np.linalg.eigvalsh(position)
    eig = eig[np.argsort(-np.abs(eig))]
    return [np.sqrt(np.trace(position)), np.sqrt(np.trace(p[3:, 3:]) * M_S_PER_AU_DAY**2),
            np.sqrt(max(eig[0], 0.0)), np.sqrt(max(eig[2], 0.0)), np.linalg.slogdet(p)[1]]


def line(name, values):
    print(name, " ".join(repr(float(v)) for v in values))


args = sys.argv[1:]
p0 = np.array([float(x) for x in args[:36]]).reshape(6, 6)
information = np.linalg.inv(p0)
before = p0
rest = args[36:]
first_radar = None
i = 0
k = 0
line("prior", summary(p0))
while i < len(rest):
    kind = rest[i]
    if kind == "o":
        dec, s_ra, s_dec = (float(x) for x in rest[i + 1:i + 4])
        ra_row = np.array([float(x) for x in rest[i + 4:i + 10]])
        dec_row = np.array([float(x) for x in rest[i + 10:i + 16]])
        h = np.vstack([ra_row * np.cos(dec), dec_row])
        information = information + h.T @ np.diag([1.0 / s_ra**2, 1.0 / s_dec**2]) @ h
        i += 16
    elif kind == "r":
        mode = int(rest[i + 1])
        snr, bandwidth, resolution = (float(x) for x in rest[i + 2:i + 5])
        delay_row = np.array([float(x) for x in rest[i + 5:i + 11]])
        doppler_row = np.array([float(x) for x in rest[i + 11:i + 17]])
        s_delay = 1.0 / (2.0 * bandwidth * np.sqrt(2.0 * snr))
        s_doppler = resolution / np.sqrt(2.0 * snr)
        if mode in (0, 2):
            information = information + np.outer(delay_row, delay_row) / s_delay**2
        if mode in (1, 2):
            information = information + np.outer(doppler_row, doppler_row) / s_doppler**2
        line("sigmas_%d" % k, [s_delay, s_doppler])
        if first_radar is None:
            first_radar = delay_row
        i += 17
    else:
        raise SystemExit("unknown measurement kind " + kind)
    after = np.linalg.inv(information)
    s0, s1 = summary(before), summary(after)
    volume = (np.linalg.det(after) / np.linalg.det(before)) ** (1.0 / 6.0)
    line("metrics_%d" % k, [volume, 1.0 - s1[0] / s0[0]] + s1)
    before = after
    k += 1

line("posterior", before.ravel())
if first_radar is not None:
    u = first_radar[:3] / np.linalg.norm(first_radar[:3])
    line("range_sigma", [np.sqrt(u @ p0[:3, :3] @ u), np.sqrt(u @ before[:3, :3] @ u)])
