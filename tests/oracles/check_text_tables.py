#!/usr/bin/python3
"""Reads the CSV and JSON tables our writers produced with Python's csv and json
modules and compares them with NAME.expect.json (tests/support/table_expectation.h).

check_text_tables.py DIR: every DIR/NAME.csv and DIR/NAME.json beside
DIR/NAME.expect.json. A residual table (NAME starting "residuals") orders each
JSON object's members by name; the others keep column order. Exits 1 on the
first mismatch in each file.
"""

import csv
import json
import math
import pathlib
import struct
import sys


def bits(hex_text):
    return struct.unpack("<d", int(hex_text, 16).to_bytes(8, "little"))[0]


def same(kind, got, want, source):
    """Whether a parsed value equals the expected one, bit for bit for doubles."""
    if want is None:  # an absent value: an empty CSV cell, a JSON null
        return got == "" if source == "csv" else got is None
    if kind == "double":
        want = bits(want)
        if source == "json" and not math.isfinite(want):
            return got is None  # JSON has no NaN or infinity: null
        if source == "csv":
            got = float(got)
        if not isinstance(got, float):
            return False
        return (math.isnan(got) and math.isnan(want)) or struct.pack("<d", got) == struct.pack("<d", want)
    if kind == "boolean":
        return got == ("true" if want else "false") if source == "csv" else got is want
    if kind == "text":
        return got == want
    want = int(want)
    return (int(got) == want and str(want) == got) if source == "csv" else (type(got) is int and got == want)


def main():
    directory = pathlib.Path(sys.argv[1])
    failures = 0
    checked = 0
    for expect_path in sorted(directory.glob("*.expect.json")):
        name = expect_path.name[: -len(".expect.json")]
        expect = json.loads(expect_path.read_text())
        names = [f["name"] for f in expect["fields"]]
        kinds = {f["name"]: f["kind"] for f in expect["fields"]}
        csv_path = directory / (name + ".csv")
        if csv_path.exists():
            checked += 1
            with open(csv_path, newline="", encoding="utf-8") as f:
                records = list(csv.reader(f, lineterminator="\n"))
            if expect["rows"] == 0 and not records:
                pass
            elif records[0] != names or len(records) != expect["rows"] + 1:
                print(f"MISMATCH {csv_path.name}: header {records[0]} or {len(records) - 1} rows")
                failures += 1
            else:
                bad = [(n, i) for i, row in enumerate(records[1:]) for n, cell in zip(names, row)
                       if not same(kinds[n], cell, expect["columns"][n][i], "csv")]
                if bad:
                    print(f"MISMATCH {csv_path.name}: {bad[0]}")
                    failures += 1
        json_path = directory / (name + ".json")
        if json_path.exists():
            checked += 1
            objects = json.loads(json_path.read_text(encoding="utf-8"))
            keys = sorted(names) if name.startswith("residuals") else names
            if len(objects) != expect["rows"] or any(list(o.keys()) != keys for o in objects):
                print(f"MISMATCH {json_path.name}: {len(objects)} rows or member order")
                failures += 1
            else:
                bad = [(n, i) for i, o in enumerate(objects) for n in names
                       if not same(kinds[n], o[n], expect["columns"][n][i], "json")]
                if bad:
                    print(f"MISMATCH {json_path.name}: {bad[0]}")
                    failures += 1
    print(f"{checked} CSV and JSON tables checked by Python's csv and json modules: {failures} mismatches")
    return 0 if failures == 0 and checked > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
