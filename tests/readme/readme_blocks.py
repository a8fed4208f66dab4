"""The README's walkthroughs as they stand there, so that the manual cannot
drift from the code: `extract` writes the first fenced block of a language in
a section of the README (for the build), and `check-c` runs the compiled C
walkthrough on the sample data and checks what it prints against what is
known without the engine (the published geometry of Apophis's 2029 approach).

    readme_blocks.py extract README.md "## A C walkthrough" c out.c
    readme_blocks.py check-c BINARY DATA_DIR ORBIT_FILE
"""
import os
import re
import subprocess
import sys
import tempfile


def block(readme, heading, language):
    """The first block fenced as `language` in the section that `heading` opens."""
    start = readme.index("\n" + heading + "\n")
    end = readme.find("\n## ", start + 1)
    section = readme[start:] if end < 0 else readme[start:end]
    found = re.search(r"^```" + re.escape(language) + r"\n(.*?)^```$", section, re.S | re.M)
    if found is None:
        raise ValueError(f"no ```{language} block under {heading!r}")
    return found.group(1)


def extract(readme_path, heading, language, out_path):
    with open(readme_path, encoding="utf-8") as f:
        code = block(f.read(), heading, language)
    # Written only when it changed, so that an edit elsewhere rebuilds nothing.
    if os.path.exists(out_path):
        with open(out_path, encoding="utf-8") as f:
            if f.read() == code:
                return
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(code)


# Apophis passes 38,000 km from the Earth's centre at 2029-04-13 21:46 UTC
# (MJD 62239.90694 UTC; TT - UTC = 69.184 s, TDB - TT below 2 ms).
CLOSEST_MJD_TDB = 62239.0 + (21 * 3600 + 46 * 60 + 69.184) / 86400.0


def check_c(binary, data_dir, orbit_file):
    with tempfile.TemporaryDirectory() as here:
        run = subprocess.run([binary, data_dir, orbit_file], cwd=here, capture_output=True, text=True, timeout=600)
    lines = run.stdout.splitlines()
    problems = []
    if run.returncode != 0:
        problems.append(f"exit status {run.returncode}: {run.stderr.strip()}")
    rows = [line for line in lines if " TDB  x " in line]
    impacts = [re.match(r"^(\S+)  possible_impact Earth at MJD ([0-9.]+) TDB: ([0-9]+) km, impact probability (\S+)$",
                        line) for line in lines if "possible_impact" in line]
    sky = [re.match(r'^(\S+) from 568 at MJD [0-9.]+ TDB: RA ([0-9.]+) Dec ([-+0-9.]+) deg, sigma ([0-9.]+)" x '
                    r'([0-9.]+)"$', line) for line in lines if " from 568 " in line]
    # The ids read from the file name every result: a row of "orbit_0" means they were not copied.
    if len(rows) != 2 or not all(line.startswith("99942  MJD ") for line in rows):
        problems.append(f"two state rows of 99942 expected: {rows}")
    if len(impacts) != 1 or impacts[0] is None:
        problems.append(f"one possible impact with the Earth expected: {lines}")
    else:
        name, epoch, km, p = impacts[0].groups()
        if name != "99942" or abs(float(epoch) - CLOSEST_MJD_TDB) > 2.0 / 1440 or abs(int(km) - 38000) > 50:
            problems.append(f"not the 2029 approach: {impacts[0].group(0)}")
        if not 0.0 <= float(p) <= 1.0:
            problems.append(f"a probability outside [0, 1]: {p}")
    if len(sky) != 2 or any(m is None or m.group(1) != "99942" for m in sky):
        problems.append(f"two positions of 99942 from 568 expected: {lines}")
    elif not all(0 <= float(m.group(2)) < 360 and abs(float(m.group(3))) <= 90 and float(m.group(4)) > 0
                 for m in sky):
        problems.append(f"positions out of range: {[m.group(0) for m in sky]}")
    if not any(line.startswith("refused as expected: ") for line in lines):
        problems.append("the refused call says nothing")
    print(run.stdout, end="")
    for p in problems:
        print("FAILED:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["extract"] and len(sys.argv) == 6:
        extract(*sys.argv[2:])
    elif sys.argv[1:2] == ["check-c"] and len(sys.argv) == 5:
        sys.exit(check_c(*sys.argv[2:]))
    else:
        sys.exit(__doc__)
