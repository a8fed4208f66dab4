"""Writing small little-endian NAIF DAF files (SPK and binary PCK) for the
sample data: one summary record, so at most 25 segments per file."""

import os
import struct
import sys

import numpy as np


def daf_bytes(kind, arrays, comment):
    """A little-endian DAF: file record, one summary record, one name record,
    then the arrays. kind "SPK" (ND 2, NI 6) or "PCK" (ND 2, NI 5)."""
    ni = 6 if kind == "SPK" else 5
    summary_words = 2 + (ni + 1) // 2
    if len(arrays) * summary_words > 125:
        sys.exit("daf_file: more segments than one summary record holds")
    word = 3 * 128 + 1
    summaries = bytearray()
    names = bytearray()
    data = []
    for (start, end), ints, name, words in arrays:
        last = word + len(words) - 1
        s = struct.pack("<2d", start, end) + struct.pack("<%di" % ni, *ints, word, last)
        s += b"\0" * (summary_words * 8 - len(s))
        summaries += s
        names += name.ljust(summary_words * 8)[: summary_words * 8].encode("ascii")
        data.append(np.asarray(words, dtype="<f8").tobytes())
        word = last + 1
    record = bytearray(1024)
    record[0:8] = ("DAF/%s " % kind).encode("ascii")
    struct.pack_into("<2i", record, 8, 2, ni)
    record[16:76] = comment.encode("ascii").ljust(60)[:60]
    struct.pack_into("<3i", record, 76, 2, 2, word)
    record[88:96] = b"LTL-IEEE"
    record[699:727] = b"FTPSTR:\r:\n:\r\n:\r\x00:\x81:\x10\xce:ENDFTP"
    summary = bytearray(1024)
    struct.pack_into("<3d", summary, 0, 0.0, 0.0, float(len(arrays)))
    summary[24:24 + len(summaries)] = summaries
    name_record = bytearray(b" " * 1024)
    name_record[0:len(names)] = names
    body = b"".join(data)
    return bytes(record) + bytes(summary) + bytes(name_record) + body + b"\0" * ((-len(body)) % 1024)


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def daf_coverage(path):
    """(first, last) epoch of the segments of a little-endian DAF file, in
    seconds past J2000 TDB, over its chain of summary records."""
    with open(path, "rb") as f:
        data = f.read()
    nd, ni = struct.unpack_from("<2i", data, 8)
    words = nd + (ni + 1) // 2
    record = struct.unpack_from("<i", data, 76)[0]
    starts, ends = [], []
    for _ in range(len(data) // 1024):  # a chain visits each record once at most
        if record <= 0:
            break
        base = (record - 1) * 1024
        following, _, count = struct.unpack_from("<3d", data, base)
        for k in range(int(count)):
            start, end = struct.unpack_from("<2d", data, base + 24 + 8 * words * k)
            starts.append(start)
            ends.append(end)
        record = int(following)
    return min(starts), max(ends)
