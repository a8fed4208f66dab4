#!/usr/bin/python3
"""Writes the NumPy and SciPy reference values into the linear-algebra tests.

Each block between the lines "// BEGIN REFERENCE <name>" and
"// END REFERENCE <name>" of a test source is regenerated. Run once after
changing a case:  /usr/bin/python3 tests/math/linalg/make_references.py
"""
import pathlib
import re

import numpy as np
import scipy.stats

HERE = pathlib.Path(__file__).resolve().parent
rng = np.random.RandomState(20240611)


def num(x):
    x = float(x)
    if np.isnan(x):
        return "kNaN"
    if np.isinf(x):
        return "kInf" if x > 0 else "-kInf"
    return repr(x)


def arr(name, values, per_line=6):
    values = [num(v) for v in np.asarray(values, dtype=float).ravel()]
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(values[i:i + per_line]) + ",")
    return f"constexpr std::array<double, {len(values)}> {name} = {{\n" + "\n".join(lines) + "\n};"


def random_int(shape, low=-9, high=9):
    return rng.randint(low, high + 1, size=shape).astype(float)


def regular_int(n):
    while True:
        a = random_int((n, n))
        if np.linalg.cond(a) < 1e3:
            return a


blocks = {}

# Inverses and solves of regular integer matrices.
out = []
for n in (2, 3, 6, 17):
    a = regular_int(n)
    out += [arr(f"kInvA{n}", a, n), arr(f"kInvX{n}", np.linalg.inv(a), 3)]
blocks["inverse"] = "\n".join(out)

out = []
for n in (2, 4, 6, 9, 17):
    a = regular_int(n)
    b = random_int(n)
    out += [arr(f"kSolveA{n}", a, n), arr(f"kSolveB{n}", b, n), arr(f"kSolveX{n}", np.linalg.solve(a, b), 3)]
blocks["solve"] = "\n".join(out)

# Cholesky of a 6×6 covariance.
m = random_int((6, 6))
p6 = m @ m.T + np.eye(6)
blocks["cholesky6"] = "\n".join([arr("kChol6P", p6, 6), arr("kChol6L", np.linalg.cholesky(p6), 3)])

# 17×17: a positive definite matrix (Cholesky path) and its eigenvalues, and a
# rank-10 positive semidefinite one with an exactly zero row (Jacobi path).
m = random_int((17, 17))
a17 = m @ m.T + 17 * np.eye(17)
w, v = np.linalg.eigh(a17)
order = np.argsort(-w, kind="stable")
b = random_int((17, 10))
b[4, :] = 0.0
psd = b @ b.T
wp = np.sort(np.linalg.eigvalsh(psd))[::-1][:10]
blocks["factor17"] = "\n".join([
    arr("kPd17", a17, 17),
    arr("kPd17L", np.linalg.cholesky(a17), 3),
    arr("kPd17Eigenvalues", w[order], 3),
    arr("kPd17Eigenvectors", v[:, order].T, 3),  # row k: eigenvector k
    arr("kPsd17", psd, 17),
    arr("kPsd17Eigenvalues", wp, 3),
])

# Dominant eigenpair of a symmetric 6×6 matrix with a clear gap.
while True:
    m = random_int((6, 6))
    s6 = m + m.T
    w, v = np.linalg.eigh(s6)
    k = np.argsort(-np.abs(w))
    if abs(w[k[0]]) > 1.3 * abs(w[k[1]]):
        break
blocks["dominant6"] = "\n".join([
    arr("kDominantM", s6, 6), arr("kDominantVector", v[:, k[0]], 3),
    f"constexpr double kDominantValue = {num(w[k[0]])};"])

# Products on integers: exact in doubles.
j = random_int((6, 6))
p = random_int((6, 6))
p = p + p.T
g = random_int((2, 6))
s = random_int((6, 17))
vec = random_int(6)
blocks["products"] = "\n".join([
    arr("kCongJ", j, 6), arr("kCongP", p, 6), arr("kCongResult", j @ p @ j.T, 6),
    arr("kChainG", g, 6), arr("kChainS", s, 17), arr("kChainResult", g @ s, 17),
    arr("kVec6", vec, 6), arr("kMatVec", j @ vec, 6), arr("kOuterHalf", 0.5 * np.outer(vec, vec), 6),
])

# Symmetric 3×3 matrices: random, nearly degenerate, with large offsets.
cases = [rng.normal(size=(3, 3)) for _ in range(4)]
cases.append(np.diag([1.0, 1.0 + 1e-9, 1.0 - 2e-9]) + 1e-10 * rng.normal(size=(3, 3)))
cases.append(1e6 * np.eye(3) + rng.normal(size=(3, 3)))
cases.append(np.array([[4.0, 1.0, 2.0], [1.0, -7.0, 0.5], [2.0, 0.5, 3.0]]))
eig3 = []
for c in cases:
    c = (c + c.T) / 2
    w = np.linalg.eigvalsh(c)
    w = w[np.argsort(-np.abs(w), kind="stable")]
    eig3.append((c, w))
blocks["eig3"] = "\n".join(
    [arr("kEig3Matrices", np.concatenate([c.ravel() for c, _ in eig3]), 9),
     arr("kEig3Values", np.concatenate([w for _, w in eig3]), 3)])

# Chi-square upper tail.
rows = []
for k in (1, 2, 3, 4, 5, 7, 10, 17, 30, 100):
    for x in (1e-8, 0.01, 0.5, 1.0, 2.0, 3.84, 6.0, k - 1.0, k + 0.5, 2.0 * k + 2.0, 15.0, 40.0, 120.0, 700.0):
        if x <= 0.0:
            continue
        rows.append(f"    {{{k}, {num(x)}, {num(scipy.stats.chi2.sf(x, k))}}},")
blocks["chi2"] = "constexpr ChiCase kChiCases[] = {\n" + "\n".join(rows) + "\n};"

# A 17×17 correlation matrix and its Cholesky factor, for the sigma points.
m = rng.normal(size=(17, 17))
cov = m @ m.T + 0.5 * np.eye(17)
d = np.sqrt(np.diag(cov))
corr = cov / np.outer(d, d)
mean = rng.normal(size=17)
blocks["sigma"] = "\n".join([
    arr("kSigmaMean", mean, 3), arr("kSigmaCorr", corr, 3), arr("kSigmaL", np.linalg.cholesky(corr), 3)])

# Dominant eigenpairs across scales and signs: the eigenvalue largest in
# magnitude, the positive one of a ±λ pair.
q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
spread = rng.normal(size=(6, 6))
spread = spread + spread.T
near_null = np.zeros((6, 6))
near_null[:2, :2] = [[1.0, -1.0], [-1.0, 1.0]]
dominant_cases = [
    np.diag(np.arange(1.0, 7.0)) * 1e160,
    np.diag(np.arange(1.0, 7.0)) * 1e-31,
    np.diag([2.0, -2.0, 0.0, 0.0, 0.0, 0.0]),
    # The start vector is an eigenvector of the small eigenvalue 0.1.
    near_null + 0.1 * np.eye(6),
    # ±3 in a rotated basis.
    q @ np.diag([3.0, -3.0, 1.0, 0.5, -0.2, 0.1]) @ q.T,
    spread * 1e300,
    spread * 1e-300,
]
rows = []
for m in dominant_cases:
    w, v = np.linalg.eigh(m)
    top = np.max(np.abs(w))
    k = max((i for i in range(6) if abs(w[i]) >= top * (1 - 1e-12)), key=lambda i: w[i])
    rows.append((m, w[k], v[:, k]))
blocks["dominant_cases"] = "\n".join([
    arr("kDominantCaseMatrices", np.concatenate([m.ravel() for m, _, _ in rows]), 6),
    arr("kDominantCaseValues", [w for _, w, _ in rows], 7),
    arr("kDominantCaseVectors", np.concatenate([v for _, _, v in rows]), 6)])

pattern = re.compile(r"(// BEGIN REFERENCE (\w+)\n).*?(// END REFERENCE \2\n)", re.S)
used = set()
for path in sorted(HERE.glob("*.cpp")):
    text = path.read_text()

    def fill(match):
        used.add(match.group(2))
        return match.group(1) + blocks[match.group(2)] + "\n" + match.group(3)

    new = pattern.sub(fill, text)
    if new != text:
        path.write_text(new)
missing = set(blocks) - used
if missing:
    raise SystemExit(f"blocks without a place in the tests: {sorted(missing)}")
