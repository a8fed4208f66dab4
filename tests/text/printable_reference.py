"""Checks which characters the engine's debug form of a text escapes against CPython's Unicode database.

usage: printable_reference.py FILE, lines "<first hex> <last hex>": the ranges of code points that the
engine does not show as themselves. Escaped are the controls (Cc), format characters (Cf), the line and
paragraph separators (Zl, Zp), every space separator but the plain space (Zs), private-use characters (Co)
and the noncharacters, besides '"' and '\\' (backslash escapes). Code points unassigned in this Python's
Unicode version are not judged: the engine may know a later one. Prints "<judged> <mismatches>" and the
first mismatches.
"""
import sys
import unicodedata

escaped = set()
for line in open(sys.argv[1], encoding="ascii"):
    first, last = (int(x, 16) for x in line.split())
    escaped.update(range(first, last + 1))


def noncharacter(cp):
    return 0xFDD0 <= cp <= 0xFDEF or (cp & 0xFFFE) == 0xFFFE


judged = mismatches = 0
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        continue
    category = unicodedata.category(chr(cp))
    if category == "Cn" and not noncharacter(cp):
        continue
    want = (category in ("Cc", "Cf", "Zl", "Zp", "Co") or (category == "Zs" and cp != 0x20) or noncharacter(cp)
            or cp in (0x22, 0x5C))
    judged += 1
    if want != (cp in escaped):
        mismatches += 1
        if mismatches <= 10:
            print(f"# U+{cp:04X} ({category}): {'shown as is' if want else 'escaped'}, "
                  f"expected {'escaped' if want else 'shown as is'}")
print(judged, mismatches)
