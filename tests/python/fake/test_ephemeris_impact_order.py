"""Before _initialize: the ephemeris, impact and B-plane functions convert
every argument first, so a badly typed one is reported as such, and only then
refuse for want of a context, without an engine call."""
import numpy as np
import pytest

NOT_INITIALIZED = r"^korvanis not initialized\. Call korvanis\.initialize\(\) first\.$"


def orbit_columns():
    return dict(epochs=np.zeros(1), elements=np.ones((1, 6)), covariances=np.zeros((1, 6, 6)),
                has_covariance=np.zeros(1, dtype=bool), representations=np.zeros(1, dtype=np.int32),
                frames=np.zeros(1, dtype=np.int32), origins=np.full(1, 10, dtype=np.int32), a1s=np.zeros(1),
                a2s=np.zeros(1), a3s=np.zeros(1))


def ephemeris_args():
    return dict(orbit_ids=["a"], object_ids=[""], phot_h=np.zeros(1), phot_slope1=np.zeros(1),
                phot_system=np.zeros(1, dtype=np.int32), obs_codes=["500"], obs_epochs=np.zeros(1), force_model=9,
                **orbit_columns())


def impact_args():
    knobs = dict(method_sigma_n_sigma=[1.0], method_sigma_samples_per_plane=[8], method_mc_n_samples=[10],
                 method_mc_seed=[None], method_gm_threshold=[1.0], method_gm_max_depth=[3],
                 method_gm_components_per_split=[3], method_auto_threshold_first=[0.1],
                 method_auto_threshold_mixture=[10.0], method_auto_threshold_ip_skip=[1e-12],
                 method_auto_gmm_max_depth=[3], method_auto_gmm_components_per_split=[3])
    return dict(end_mjd_tdb=1.0, method_tags=[9], **knobs, **orbit_columns())


CALLS = [("_generate_ephemeris", ephemeris_args), ("_compute_impact_probabilities", impact_args),
         ("_compute_b_planes", impact_args)]


@pytest.mark.parametrize("name, make", CALLS)
def test_not_initialized_after_the_arguments(k, fake, name, make):
    with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
        getattr(k, name)(**make())
    with pytest.raises(TypeError, match=r"^argument 'epochs': "):
        getattr(k, name)(**dict(make(), epochs=np.zeros(1, dtype=np.float32)))
    assert fake.counts()[2] == 0
