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

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def counts(self):
        a, f, c = ctypes.c_long(), ctypes.c_long(), ctypes.c_long()
        self.lib.fake_counts(ctypes.byref(a), ctypes.byref(f), ctypes.byref(c))
        return a.value, f.value, c.value

    def fail(self, status, message):
        self.lib.fake_fail(status, None if message is None else message.encode())

    def returns_when_released(self, call, message="after release"):
        """Runs `call` on another thread against a blocked, then failing engine
        call; true when it raised that failure. The stand-in releases the call
        only when this thread runs Python code again, so a binding that kept
        the interpreter lock would make it give up after 10 s instead."""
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
        while not self.fake_waiting():
            time.sleep(0.001)
        self.fake_release()
        t.join()
        return outcome == [f"{message} (code -4)"]
