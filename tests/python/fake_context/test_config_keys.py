"""Settings dicts refuse a key they do not know, at every depth, naming it and
the dict's path, after their known keys are read; a wrong value type names
its key. Data dicts are not concerned (their further columns pass)."""
import pytest

import test_ephemeris as eph
import test_propagate as prop
from test_od_config import OBS
from test_session_and_plan import OBS as FIT_OBS, ORBIT, planned

PROPAGATION = ["force_model", "excluded_perturbers_naif", "uncertainty_method", "compute_stm", "frame", "events",
               "diagnostics", "num_threads", "advanced", "ephemeris_overlap_policy"]
EVENTS = ["close_approaches", "impacts", "atmospheric", "possible_impacts", "shadow_events", "body_filter_naif",
          "dense_output", "dense_output_cadence_days"]
DIAGNOSTICS = ["sensitivity", "nonlinearity", "lyapunov", "keyholes", "bifurcations", "sample_stride",
               "sensitivity_threshold", "lyapunov_threshold", "nonlinearity_threshold"]
ADVANCED = ["integrator", "epsilon", "dt_initial", "dt_min", "encounter_timescale_divisor", "max_steps",
            "max_dense_steps", "cache_integrator_steps", "origin_switching"]
EPHEMERIS = ["propagation", "max_light_time_iterations", "light_time_tolerance_days", "compute_diagnostics"]
FIT = ["force_model", "epsilon", "max_light_time_iterations", "num_threads", "frame", "weighting", "debiasing",
       "excluded_perturbers_naif", "origin", "iod", "output_epoch", "max_iterations", "convergence_tol",
       "allow_arc_truncation", "coorbital_enabled", "solve_for", "solve_for_flags", "allow_unbracketed_maneuvers",
       "photometry", "auto_escalation", "acceptability", "fit_station_biases", "station_radec", "use_span_grouping",
       "rejection", "auto_force_model", "output_representation"]
LAYER = ["kind", "obs_code", "sigma", "start_epoch_mjd_tdb", "end_epoch_mjd_tdb", "scale", "max_gap_days"]
PLAN = ["force_model", "epsilon", "num_threads", "observatories"]
STATION = ["obs_code", "sigma_ra_arcsec", "sigma_dec_arcsec", "max_apparent_mag", "min_elongation_deg",
           "min_elevation_deg", "max_sun_altitude_deg"]
RULE = {"kind": "observatory_rule", "obs_code": "G96", "sigma": [0.2, 0.3]}
SITE = {"obs_code": "F51", "sigma_ra_arcsec": 0.1, "sigma_dec_arcsec": 0.2, "max_apparent_mag": 22.0,
        "min_elongation_deg": 60.0}


def propagate(k, config):
    return k._propagate(**prop.args(1), propagation_config_dict=config)


def ephemeris(k, config):
    return k._generate_ephemeris(**eph.args(1, ephemeris_config_dict=config))


def determine(k, config):
    return k._determine(OBS, config)


def refine(k, config):
    return k._refine_single(ORBIT, FIT_OBS, config)


def evaluate(k, config):
    return k._evaluate_single(ORBIT, FIT_OBS, config)


def session(k, config):
    return k.Session.from_observations_dict(FIT_OBS, config)


def plan(k, config):
    return k._evaluate_plan(ORBIT, planned(), config)


def unknown(path, key, known):
    return f"{path} has an unknown key {key!r} (known keys: " + ", ".join(repr(n) for n in known) + ")"


UNKNOWN = [
    (propagate, {"forcemodel": 2}, unknown("propagation_config_dict", "forcemodel", PROPAGATION)),
    (propagate, {"events": {"impacts": True, "impact": False}},
     unknown("propagation_config_dict['events']", "impact", EVENTS)),
    (propagate, {"diagnostics": {"stride": 2}}, unknown("propagation_config_dict['diagnostics']", "stride",
                                                        DIAGNOSTICS)),
    (propagate, {"advanced": {"tolerance": 1e-12}}, unknown("propagation_config_dict['advanced']", "tolerance",
                                                            ADVANCED)),
    (propagate, {"advanced": {"origin_switching": {"enabled": True, "enable": False}}},
     unknown("propagation_config_dict['advanced']['origin_switching']", "enable", ["enabled", "hysteresis"])),
    (ephemeris, {"max_light_time_iteration": 2}, unknown("ephemeris_config_dict", "max_light_time_iteration",
                                                         EPHEMERIS)),
    (ephemeris, {"propagation": {"frames": "icrf"}}, unknown("ephemeris_config_dict['propagation']", "frames",
                                                             PROPAGATION)),
    (determine, {"max_iter": 5}, unknown("config_dict", "max_iter", FIT)),
    (refine, {"forcemodel": "basic"}, unknown("config_dict", "forcemodel", FIT)),
    (evaluate, {"Force_Model": "basic"}, unknown("config_dict", "Force_Model", FIT)),
    (session, {"convergence_tolerance": 1e-6}, unknown("config_dict", "convergence_tolerance", FIT)),
    (determine, {"weighting": {"additional_layers": [{"kind": "nightly_deweighting"}, {**RULE, "sigmas": 1}]}},
     unknown("config_dict['weighting']['additional_layers'][1]", "sigmas", LAYER)),
    (determine, {"weighting": {"layers": []}}, unknown("config_dict['weighting']", "layers", [
        "enabled", "preset", "default_sigma_arcsec", "sigma_policy", "additional_layers"])),
    # A section read through an early return is checked too.
    (determine, {"origin": {"mode": "auto", "naif": 399}}, unknown("config_dict['origin']", "naif",
                                                                    ["mode", "naif_id"])),
    (determine, {"output_epoch": {"mode": "last", "mjd": 1.0}}, unknown("config_dict['output_epoch']", "mjd",
                                                                         ["mode", "mjd_tdb"])),
    (determine, {"rejection": {"chi2": 9.0}}, unknown("config_dict['rejection']", "chi2", [
        "enabled", "kind", "chi2_base", "lambda", "max_threshold", "chi2_rej", "chi2_rec", "max_passes"])),
    (determine, {"solve_for_flags": {"DT": "solved"}}, unknown("config_dict['solve_for_flags']", "DT",
                                                                ["thrust", "marsden", "dt", "amrat"])),
    (plan, {"eps": 1e-7}, unknown("config_dict", "eps", PLAN)),
    (plan, {"observatories": [SITE, {**SITE, "min_elevation": 5.0}]},
     unknown("config_dict['observatories'][1]", "min_elevation", STATION)),
    # The key is shown as Python shows it.
    (propagate, {"it's": 1}, unknown("propagation_config_dict", "it's", PROPAGATION)),
]


@pytest.mark.parametrize("call, config, text", UNKNOWN, ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(UNKNOWN)])
def test_an_unknown_key_is_refused_by_name(k, fake, call, config, text):
    with pytest.raises(ValueError) as e:
        call(k, config)
    assert str(e.value) == text


def test_a_key_that_is_no_str_is_a_type_error(k, fake):
    with pytest.raises(TypeError) as e:
        propagate(k, {"advanced": {"epsilon": 1e-10, 1: 2}})
    assert str(e.value) == "propagation_config_dict['advanced'] has a key of type 'int'; its keys are str"
    with pytest.raises(TypeError) as e:
        determine(k, {None: 1})
    assert str(e.value) == "config_dict has a key of type 'NoneType'; its keys are str"


def test_known_keys_are_read_first_and_the_first_failure_wins(k, fake):
    # A bad value of a known key is reported before the dict's unknown key ...
    with pytest.raises(ValueError, match="^unknown force_model: full$"):
        propagate(k, {"forcemodel": 1, "force_model": "Full"})
    # ... and a section's unknown key as soon as the section is read, before later keys.
    with pytest.raises(ValueError, match=r"^propagation_config_dict\['events'\] has an unknown key 'impact' "):
        propagate(k, {"events": {"impact": True}, "num_threads": -1})
    with pytest.raises(ValueError, match=r"^propagation_config_dict\['num_threads'\]: must be a non-negative int"):
        propagate(k, {"num_threads": -1, "advanced": {"tolerance": 1.0}})
    assert fake.counts()[2] == 0  # nothing reached the engine


def test_every_known_key_at_every_depth_is_accepted(k, fake):
    config = {
        "force_model": "standard", "excluded_perturbers_naif": [], "uncertainty_method": "first_order",
        "compute_stm": False, "frame": "icrf", "num_threads": 0, "ephemeris_overlap_policy": "substitute_spk",
        "events": {key: True for key in EVENTS[:5]} | {"body_filter_naif": [], "dense_output": False,
                                                       "dense_output_cadence_days": 0.5},
        "diagnostics": {key: False for key in DIAGNOSTICS[:5]} | {
            "sample_stride": 0, "sensitivity_threshold": None, "lyapunov_threshold": None,
            "nonlinearity_threshold": None},
        "advanced": {"integrator": "gr15", "epsilon": 1e-9, "dt_initial": None, "dt_min": None,
                     "encounter_timescale_divisor": 1000.0, "max_steps": 10, "max_dense_steps": 10,
                     "cache_integrator_steps": False, "origin_switching": {"enabled": True, "hysteresis": 0.2}},
    }
    assert set(config) == set(PROPAGATION)
    propagate(k, config)
    # Ephemerides propagate in EclipticJ2000, which the dict may name but not change.
    ephemeris(k, {"propagation": {key: config[key] for key in PROPAGATION if key not in ("events", "diagnostics")}
                  | {"frame": "eclipticj2000"},
                  "max_light_time_iterations": 3, "light_time_tolerance_days": 1e-12, "compute_diagnostics": False})
    # Observatory entries are read in full before the planner refuses them.
    with pytest.raises(RuntimeError, match="are engine-set on this entry point"):
        plan(k, {"force_model": "basic", "epsilon": 1e-7, "num_threads": -1,
                 "observatories": [{**SITE, "min_elevation_deg": 5.0, "max_sun_altitude_deg": -12.0}]})


TYPES = [
    (propagate, {"advanced": {"max_steps": "10"}},
     "propagation_config_dict['advanced']['max_steps']: 'str' object cannot be interpreted as an integer"),
    (propagate, {"events": {"dense_output_cadence_days": "0.5"}},
     "propagation_config_dict['events']['dense_output_cadence_days']: must be real number, not str"),
    (propagate, {"diagnostics": {"keyholes": 1}},
     "propagation_config_dict['diagnostics']['keyholes']: 'int' object is not a bool"),
    (propagate, {"events": {"body_filter_naif": [399.0]}},
     "propagation_config_dict['events']['body_filter_naif']: 'float' object cannot be interpreted as an integer"),
    (ephemeris, {"light_time_tolerance_days": "1e-9"},
     "ephemeris_config_dict['light_time_tolerance_days']: must be real number, not str"),
    (ephemeris, {"compute_diagnostics": None}, "ephemeris_config_dict['compute_diagnostics']: must not be None"),
    (ephemeris, {"propagation": {"advanced": {"integrator": 15}}},
     "ephemeris_config_dict['propagation']['advanced']['integrator']: 'int' object is not a str"),
    (determine, {"rejection": {"max_passes": 1.5}},
     "config_dict['rejection']['max_passes']: 'float' object cannot be interpreted as an integer"),
    (determine, {"origin": {"mode": "explicit", "naif_id": "399"}},
     "config_dict['origin']['naif_id']: 'str' object cannot be interpreted as an integer"),
    (determine, {"solve_for_flags": {"dt": 1}},
     "config_dict['solve_for_flags']['dt']: 'int' object is not a str"),
    (determine, {"excluded_perturbers_naif": "399"},
     "config_dict['excluded_perturbers_naif']: 'str' object is not a sequence"),
    (determine, {"weighting": {"additional_layers": [RULE, 3]}},
     "config_dict['weighting']['additional_layers'][1] must be a dict (keys: 'kind', 'obs_code', 'sigma', "
     "'start_epoch_mjd_tdb', 'end_epoch_mjd_tdb', 'scale', 'max_gap_days'), not 'int'"),
    (plan, {"observatories": [3]},
     "config_dict['observatories'][0] must be a dict (keys: 'obs_code', 'sigma_ra_arcsec', 'sigma_dec_arcsec', "
     "'max_apparent_mag', 'min_elongation_deg', 'min_elevation_deg', 'max_sun_altitude_deg'), not 'int'"),
    (determine, {"weighting": {"additional_layers": [{**RULE, "obs_code": 96}]}},
     "config_dict['weighting']['additional_layers'][0]['obs_code']: 'int' object is not a str"),
    (determine, {"weighting": {"additional_layers": [{**RULE, "sigma": [0.2, "x"]}]}},
     "config_dict['weighting']['additional_layers'][0]['sigma']: must be real number, not str"),
    (refine, {"acceptability": {"rms_arcsec": None}},
     "config_dict['acceptability']['rms_arcsec']: must be real number, not NoneType"),
    (plan, {"epsilon": "1e-7"}, "config_dict['epsilon']: must be real number, not str"),
    (plan, {"observatories": [{**SITE, "max_apparent_mag": None}]},
     "config_dict['observatories'][0]['max_apparent_mag']: must be real number, not NoneType"),
]


@pytest.mark.parametrize("call, config, text", TYPES, ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(TYPES)])
def test_a_wrong_value_type_names_its_key(k, fake, call, config, text):
    with pytest.raises(TypeError) as e:
        call(k, config)
    assert str(e.value) == text


# Every flag of every settings dict, given an int: each is read through the
# same converter, and one that set its error and went on would surface later
# (or not at all) when it is the last key its dict reads.
BOOLS = [
    (propagate, "propagation_config_dict", ["compute_stm"]),
    *[(propagate, "propagation_config_dict", ["events", key])
      for key in ["close_approaches", "impacts", "atmospheric", "possible_impacts", "shadow_events", "dense_output"]],
    *[(propagate, "propagation_config_dict", ["diagnostics", key])
      for key in ["sensitivity", "nonlinearity", "lyapunov", "keyholes", "bifurcations"]],
    (propagate, "propagation_config_dict", ["advanced", "cache_integrator_steps"]),
    (propagate, "propagation_config_dict", ["advanced", "origin_switching", "enabled"]),
    (ephemeris, "ephemeris_config_dict", ["compute_diagnostics"]),
    (ephemeris, "ephemeris_config_dict", ["propagation", "compute_stm"]),
    *[(determine, "config_dict", [key]) for key in ["allow_arc_truncation", "coorbital_enabled",
                                                   "allow_unbracketed_maneuvers", "fit_station_biases",
                                                   "use_span_grouping", "auto_force_model"]],
    *[(determine, "config_dict", [block, "enabled"]) for block in ["weighting", "debiasing", "rejection"]],
    (determine, "config_dict", ["photometry", "include_rejected"]),
]


def nested(path, value):
    for key in reversed(path):
        value = {key: value}
    return value


@pytest.mark.parametrize("call, name, path", BOOLS, ids=[f"{c[0].__name__}-{'.'.join(c[2])}" for c in BOOLS])
def test_a_flag_given_an_int_is_refused_naming_its_key(k, fake, call, name, path):
    with pytest.raises(TypeError) as e:
        call(k, nested(path, 1))
    assert type(e.value) is TypeError
    assert str(e.value) == name + "".join(f"[{key!r}]" for key in path) + ": 'int' object is not a bool"


class FloatFailsFrom:
    """A value whose conversion fails with a TypeError raised from another error."""

    def __float__(self):
        raise TypeError("no number here") from KeyError("the cause")


@pytest.mark.parametrize("call", [refine, plan])
def test_a_renamed_type_error_keeps_its_cause(k, fake, call):
    with pytest.raises(TypeError) as e:
        call(k, {"epsilon": FloatFailsFrom()})
    assert str(e.value) == "config_dict['epsilon']: no number here"
    assert type(e.value.__cause__) is KeyError and e.value.__cause__.args == ("the cause",)
