"""Checks the engine's UTF-8 verdicts against CPython's own decoder.

usage: utf8_reference.py FILE, lines "<input hex> <verdict> <lossy hex>" where the verdict is
"ok", "invalid:<index>:<length>" or "incomplete:<index>". CPython reports an invalid sequence
by its maximal subpart (start, end) and an incomplete one as "unexpected end of data"; its
"replace" handler puts one U+FFFD for each such subpart. Prints "<cases> <mismatches>" and the
first mismatches.
"""
import sys

cases = mismatches = 0
for line in open(sys.argv[1], encoding="ascii"):
    hex_in, verdict, lossy = (line.split() + [""])[:3]
    data = bytes.fromhex(hex_in)
    try:
        data.decode("utf-8")
        want = "ok"
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            want = f"incomplete:{e.start}"
        else:
            want = f"invalid:{e.start}:{e.end - e.start}"
    want_lossy = data.decode("utf-8", "replace").encode("utf-8").hex()
    cases += 1
    if verdict != want or lossy != want_lossy:
        mismatches += 1
        if mismatches <= 10:
            print(f"# {hex_in}: {verdict} {lossy} where {want} {want_lossy}")
print(cases, mismatches)
