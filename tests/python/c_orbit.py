"""A COrbit as the C interface lays it out (912 bytes), packed at the offsets
the C header asserts, independently of the module's own conversion: no ids,
no optional blocks but the photometry when given."""
import ctypes
import math
import struct

import numpy as np

NAN = math.nan
SIZE = 912


def orbit_record(epoch, elements, cov, representation, frame, origin, empty, phot=None):
    """`empty` is a buffer holding an empty C string, which both id pointers
    name (the caller keeps it alive); `phot` is (H, G) or None."""
    b = bytearray(SIZE)
    struct.pack_into("<d6d", b, 0, epoch, *elements)
    if cov is not None:
        struct.pack_into("<36d", b, 56, *np.asarray(cov).ravel())
        struct.pack_into("<B", b, 344, 1)
    struct.pack_into("<iii", b, 348, representation, frame, origin)
    struct.pack_into("<QQ", b, 512, ctypes.addressof(empty), ctypes.addressof(empty))
    struct.pack_into("<dd", b, 592, NAN, NAN)  # no DT, no DT variance
    if phot is None:
        struct.pack_into("<i4xd", b, 688, -1, NAN)
    else:
        struct.pack_into("<i4xddd", b, 688, 0, phot[0], phot[1], 0.0)  # HG
    struct.pack_into("<d", b, 792, NAN)         # no SRP variance
    return bytes(b)
