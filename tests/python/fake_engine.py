"""Controls of the stand-in engine, reached through ctypes (the same library
instance as the module's, since dlopen hands back the loaded one)."""
import ctypes
import os


class Fake:
    def __init__(self):
        self.lib = ctypes.CDLL(os.environ["KORVANIS_TEST_FAKE"])
        self.lib.fake_last_path.restype = ctypes.c_char_p
        self.lib.fake_last_cache.restype = ctypes.c_char_p

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def counts(self):
        a, f, c = ctypes.c_long(), ctypes.c_long(), ctypes.c_long()
        self.lib.fake_counts(ctypes.byref(a), ctypes.byref(f), ctypes.byref(c))
        return a.value, f.value, c.value

    def fail(self, status, message):
        self.lib.fake_fail(status, None if message is None else message.encode())
