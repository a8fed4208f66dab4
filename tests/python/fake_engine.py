"""Controls of the stand-in engine, reached through ctypes (the same library
instance as the module's, since dlopen hands back the loaded one)."""
import ctypes
import os
import threading
import time


class Fake:
    def __init__(self):
        self.lib = ctypes.CDLL(os.environ["KORVANIS_TEST_FAKE"])
        self.lib.fake_last_path.restype = ctypes.c_char_p
        self.lib.fake_last_cache.restype = ctypes.c_char_p
        self.lib.fake_last_text.restype = ctypes.c_char_p
        self.lib.fake_last_bias_path.restype = ctypes.c_char_p
        self.lib.fake_last_count.restype = ctypes.c_size_t

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def counts(self):
        a, f, c = ctypes.c_long(), ctypes.c_long(), ctypes.c_long()
        self.lib.fake_counts(ctypes.byref(a), ctypes.byref(f), ctypes.byref(c))
        return a.value, f.value, c.value

    def fail(self, status, message):
        self.lib.fake_fail(status, None if message is None else message.encode())

    def returns_when_released(self, call, message="after release"):
        """True when `call`, run by `released_outcome`, raised the failure."""
        return self.released_outcome(call, message) == [f"{message} (code -4)"]

    def released_outcome(self, call, message="after release"):
        """Runs `call` on another thread against a blocked, then failing engine
        call; the texts of the RuntimeErrors it raised. The stand-in releases
        the call only when this thread runs Python code again, so a binding
        that kept the interpreter lock would make it give up after 10 s
        instead."""
        self.fail(-4, message)
        self.fake_block(1)
        outcome = []

        def run():
            try:
                call()
            except RuntimeError as e:
                outcome.append(str(e))

        t = threading.Thread(target=run)
        t.start()
        # A call that fails before it reaches the engine must fail its test,
        # not wait here for ever.
        deadline = time.monotonic() + 10
        while not self.fake_waiting() and time.monotonic() < deadline:
            time.sleep(0.001)
        waited = self.fake_waiting()
        self.fake_release()
        t.join()
        self.fake_block(0)
        assert waited, "the call never reached the engine"
        return outcome


class COpticalObservation(ctypes.Structure):
    _fields_ = [(name, ctypes.c_char_p) for name in ("perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id",
                                                      "trk_id")] + [
        ("stn", ctypes.c_char * 4), ("mode", ctypes.c_char_p), ("prog", ctypes.c_char_p), ("sys", ctypes.c_char_p),
        ("ctr", ctypes.c_double), ("pos1", ctypes.c_double), ("pos2", ctypes.c_double), ("pos3", ctypes.c_double),
        ("obs_time", ctypes.c_char_p), ("ra", ctypes.c_double), ("dec", ctypes.c_double),
        ("rms_ra", ctypes.c_double), ("rms_dec", ctypes.c_double), ("rms_corr", ctypes.c_double),
        ("ast_cat", ctypes.c_char_p), ("mag", ctypes.c_double), ("rms_mag", ctypes.c_double),
        ("band", ctypes.c_char_p), ("phot_cat", ctypes.c_char_p), ("phot_ap", ctypes.c_double),
        ("log_snr", ctypes.c_double), ("seeing", ctypes.c_double), ("exp", ctypes.c_double),
        ("rms_fit", ctypes.c_double), ("n_stars", ctypes.c_int32), ("notes", ctypes.c_char_p),
        ("remarks", ctypes.c_char_p)]


class CRadarObservation(ctypes.Structure):
    _fields_ = [("perm_id", ctypes.c_char_p), ("prov_id", ctypes.c_char_p), ("trk_sub", ctypes.c_char_p),
                ("trx", ctypes.c_char * 4), ("rcv", ctypes.c_char * 4), ("obs_time", ctypes.c_char_p),
                ("kind", ctypes.c_uint8), ("delay", ctypes.c_double), ("rms_delay", ctypes.c_double),
                ("doppler", ctypes.c_double), ("rms_doppler", ctypes.c_double), ("frq", ctypes.c_double),
                ("com", ctypes.c_uint8), ("log_snr", ctypes.c_double), ("remarks", ctypes.c_char_p)]


assert ctypes.sizeof(COpticalObservation) == 264 and ctypes.sizeof(CRadarObservation) == 112


def last_optical(fake, i):
    """The i-th optical record the stand-in's batch determination was handed."""
    fake.lib.fake_last_optical.restype = ctypes.POINTER(COpticalObservation)
    return fake.lib.fake_last_optical(i).contents


def last_radar(fake, i):
    fake.lib.fake_last_radar.restype = ctypes.POINTER(CRadarObservation)
    return fake.lib.fake_last_radar(i).contents


def last_config_bytes(fake):
    """The 424 bytes of the configuration record the batch determination was handed."""
    fake.lib.fake_last_config.restype = ctypes.c_void_p
    return ctypes.string_at(fake.lib.fake_last_config(), 424)


def last_layer_bytes(fake, i):
    fake.lib.fake_last_layer.restype = ctypes.c_void_p
    return ctypes.string_at(fake.lib.fake_last_layer(i), 56)


class CPlannedObservation(ctypes.Structure):
    _fields_ = [("epoch_mjd_tdb", ctypes.c_double), ("kind", ctypes.c_uint8), ("obs_code", ctypes.c_char_p),
                ("sigma_ra_arcsec", ctypes.c_double), ("sigma_dec_arcsec", ctypes.c_double),
                ("transmit", ctypes.c_uint8), ("receive", ctypes.c_uint8), ("mode", ctypes.c_uint8)] + [
        (name, ctypes.c_double) for name in ("bandwidth_hz", "freq_resolution_hz", "snr", "target_h_mag",
                                             "target_visual_albedo", "target_radar_albedo", "target_diameter_km",
                                             "target_spin_period_hours", "integration_s")]


class CPlanConfig(ctypes.Structure):
    _fields_ = [("force_model", ctypes.c_uint32), ("epsilon", ctypes.c_double), ("observatories", ctypes.c_void_p),
                ("n_observatories", ctypes.c_size_t), ("num_threads", ctypes.c_int32)]


assert ctypes.sizeof(CPlannedObservation) == 120 and ctypes.sizeof(CPlanConfig) == 40
