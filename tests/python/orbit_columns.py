"""The one translation between the two orbit dicts: the file functions' dict
(singular keys, text codes) to the propagation functions' columns (plural
keys, integer codes), row by row."""
import numpy as np

REPRESENTATIONS = {"cartesian": 0, "keplerian": 1, "cometary": 2, "spherical": 3}
FRAMES = {"icrf": 0, "ecliptic_j2000": 1, "itrf93": 2}


def plural_columns(d, row):
    """One row of the file dict as the propagation functions' columns (plural
    keys, integer codes): the translation a caller makes between the two."""
    pick = slice(row, row + 1)
    out = {
        "orbit_ids": d["orbit_ids"][pick], "object_ids": d["object_ids"][pick], "epochs": d["epoch_mjd_tdb"][pick],
        "elements": d["elements"][pick], "covariances": d["covariance"][pick],
        "has_covariance": d["has_covariance"][pick].astype(np.bool_),
        "representations": np.array([REPRESENTATIONS[r] for r in d["representation"][pick]], np.int32),
        "frames": np.array([FRAMES[f] for f in d["frame"][pick]], np.int32), "origins": d["origin"][pick],
        "has_srp": d["has_srp"][pick], "srp_amrat": d["srp_amrat"][pick], "srp_cr": d["srp_cr"][pick],
        "srp_amrat_variance": d["srp_amrat_variance"][pick], "has_non_grav_cov": d["has_non_grav_cov"][pick],
        "non_grav_cov": d["non_grav_cov"][pick], "phot_h": d["phot_h"][pick], "phot_slope1": d["phot_slope1"][pick],
        "phot_slope2": d["phot_slope2"][pick], "phot_system": d["phot_system"][pick],
        "has_phot_cov": d["has_phot_covariance"][pick], "phot_cov": d["phot_covariance"][pick],
    }
    for single, plural in (("a1", "a1s"), ("a2", "a2s"), ("a3", "a3s"), ("ng_alpha", "ng_alphas"),
                           ("ng_r0", "ng_r0s"), ("ng_m", "ng_ms"), ("ng_n", "ng_ns"), ("ng_k", "ng_ks"),
                           ("non_grav_dt", "non_grav_dts"), ("non_grav_dt_variance", "non_grav_dt_variances")):
        out[plural] = d[single][pick]
    for key in ("non_grav_cross", "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b", "wide_pair_value"):
        if key in d:
            out[key] = d[key][pick]
    return out


def file_row(d, row):
    pick = slice(row, row + 1)
    return {key: value[pick] for key, value in d.items()}
