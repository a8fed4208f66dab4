"""Orbits of asteroids and comets. The engine is loaded on the first call that needs it.

Call initialize() once before the functions that need the engine's planetary kernels; the
module's functions are in korvanis._korvanis_rs (help(korvanis._korvanis_rs) lists them).
"""
from . import _korvanis_rs

__all__ = ["_korvanis_rs", "initialize"]


def initialize(data_dir=None, de440_path=None, gm_path=None, refresh=True):
    """Builds the engine context that every later call of this process uses.

    With both de440_path and gm_path (str or os.PathLike paths of a planetary SPK kernel and its
    GM text kernel) the engine loads exactly those two files, and data_dir and refresh are not
    used. Such a context holds no observatory table: observations at stations (orbit
    determination, sessions) and observers (ephemerides, _get_observers) then fail, with a text
    that says so. Otherwise it reads the data directory data_dir (str, os.PathLike such as
    pathlib.Path, or None for the engine's default directory), which gives the observatory table
    (obscodes_extended.json), and when refresh is true (bool) downloads what is missing or stale
    there first; the environment variable KORVANIS_OFFLINE=1 turns a refreshing call into a
    strict-offline one. A context is made once per process: once a call has succeeded, later
    calls return at once and look at nothing, so another kind of context needs a new process.
    Star-catalogue debiasing reads the bias.dat of the default data directory (KORVANIS_DATA_DIR,
    else the per-user one), not of data_dir: name it with config_dict's
    {"debiasing": {"bias_dat_path": ...}}, or set KORVANIS_DATA_DIR to data_dir. Returns None.

    Raises TypeError for an argument of the wrong type, ValueError when only one of de440_path
    and gm_path is given or a path holds a NUL character, FileNotFoundError naming the missing files in its missing_data_files
    attribute (list of str) when the data directory lacks them, RuntimeError when the engine
    cannot build the context, and _korvanis_rs.PanicException when the engine library cannot
    be loaded.
    """
    _korvanis_rs._initialize(data_dir=data_dir, de440_path=de440_path, gm_path=gm_path, refresh=refresh)
