"""The one uncertainty method of _propagate and _generate_ephemeris: each
knob, given alone by keyword, reaches its own field of the method record; the
method's other fields keep their defaults (the signature's), and the knobs of
other methods leave the record as it is."""
import struct

import pytest

from test_ephemeris import args as ephemeris_args, last_request as last_ephemeris
from test_propagate import args as propagation_args, last_request as last_propagation

# The method record sits at offset 24 of both option records; its fields in the header's layout.
METHOD = 24
FIELDS = {"tag": ("B", 0), "n_sigma": ("d", 8), "samples_per_plane": ("Q", 16), "n_samples": ("Q", 24),
          "has_seed": ("B", 32), "seed": ("Q", 40), "threshold_first": ("d", 48), "threshold_mixture": ("d", 56),
          "threshold_ip_skip": ("d", 64), "gmm_max_depth": ("Q", 72), "gmm_components_per_split": ("Q", 80)}
# keyword: (the method that reads it, its field, its default, a value no default has)
KNOBS = {
    "sigma_n_sigma": (2, "n_sigma", 1.0, 2.75), "sigma_samples_per_plane": (2, "samples_per_plane", 8, 13),
    "mc_n_samples": (3, "n_samples", 1000, 4321), "mc_seed": (3, "seed", None, 2**63 + 5),
    "auto_threshold_first": (4, "threshold_first", 0.1, 0.375),
    "auto_threshold_mixture": (4, "threshold_mixture", 10.0, 6.5),
    "auto_threshold_ip_skip": (4, "threshold_ip_skip", 1e-12, 3e-7),
    "auto_gmm_max_depth": (4, "gmm_max_depth", 3, 7),
    "auto_gmm_components_per_split": (4, "gmm_components_per_split", 3, 11),
    "gm_threshold": (5, "threshold_mixture", 1.0, 0.625), "gm_max_depth": (5, "gmm_max_depth", 3, 5),
    "gm_components_per_split": (5, "gmm_components_per_split", 3, 9),
}
CALLS = {"_propagate": (propagation_args, lambda fake: last_propagation(fake)[0].raw),
         "_generate_ephemeris": (ephemeris_args, lambda fake: last_ephemeris(fake)[0])}


def expected(code, **given):
    """The record of method `code`: its own knobs as given or by default, zeros elsewhere."""
    fields = dict.fromkeys(FIELDS, 0)
    fields["tag"] = code
    for name, (method, field, default, _) in KNOBS.items():
        if method != code:
            continue
        value = given.get(name, default)
        if name == "mc_seed":
            fields["has_seed"], fields["seed"] = (0, 0) if value is None else (1, value)
        else:
            fields[field] = value
    return fields


def sent(k, fake, func, **knobs):
    make, options = CALLS[func]
    getattr(k, func)(**make(1, **knobs))
    raw = options(fake)
    return {name: struct.unpack_from("<" + f, raw, METHOD + offset)[0] for name, (f, offset) in FIELDS.items()}


# (function, method code) pairs: ephemerides refuse the sigma-point method.
CASES = [(func, code) for func in CALLS for code in range(6) if (func, code) != ("_generate_ephemeris", 2)]
KNOB_CASES = [(func, knob) for func, code in CASES for knob in KNOBS if KNOBS[knob][0] == code]


@pytest.mark.parametrize("func, knob", KNOB_CASES)
def test_each_knob_alone_reaches_its_field(k, fake, func, knob):
    code, _, _, value = KNOBS[knob]
    assert sent(k, fake, func, uncertainty_method=code, **{knob: value}) == expected(code, **{knob: value})


@pytest.mark.parametrize("func, code", CASES)
def test_defaults_of_each_method_and_other_methods_knobs_ignored(k, fake, func, code):
    assert sent(k, fake, func, uncertainty_method=code) == expected(code)
    others = {name: v[3] for name, v in KNOBS.items() if v[0] != code}
    assert sent(k, fake, func, uncertainty_method=code, **others) == expected(code)
