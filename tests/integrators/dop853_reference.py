# Prints SciPy's DOP853 tableau and the dense-output weights solved exactly
# from it, one "name index value" line each (values as repr), for the constants
# test. The weight system is the one the engine solves: columns for stages
# 1, 6..12 and the end point (whose tableau row is the weight row), rows
# c^0..c^5, a_s4, a_s5, c*a_s4; right-hand side 1/(p+1) on the diagonal.
import sys
from fractions import Fraction

from scipy.integrate._ivp import dop853_coefficients as d

for i in range(12):
    print("C", i, repr(float(d.C[i])))
    print("B", i, repr(float(d.B[i])))
    print("E5", i, repr(float(d.E5[i])))
    print("E3", i, repr(float(d.E3[i])))
    for j in range(12):
        print("A", i * 12 + j, repr(float(d.A[i, j])))

# The weights from exact rational arithmetic on the tableau's doubles, with
# a85 replaced by the engine's value (argv[1]).
a = d.A.copy()
a[7, 4] = float(sys.argv[1])
stages = [1, 6, 7, 8, 9, 10, 11, 12, 13]
m = [[None] * 9 for _ in range(9)]
for col, s in enumerate(stages):
    row = a[s - 1] if s < 13 else a[12]
    c = Fraction(float(d.C[s - 1])) if s < 13 else Fraction(1)
    for p in range(6):
        m[p][col] = c**p
    m[6][col] = Fraction(float(row[3]))
    m[7][col] = Fraction(float(row[4]))
    m[8][col] = c * Fraction(float(row[3]))
r = [[Fraction(1, p + 1) if q == p else Fraction(0) for q in range(6)] for p in range(9)]
for col in range(9):
    pivot = next(i for i in range(col, 9) if m[i][col] != 0)
    m[col], m[pivot] = m[pivot], m[col]
    r[col], r[pivot] = r[pivot], r[col]
    for i in range(9):
        if i != col and m[i][col] != 0:
            f = m[i][col] / m[col][col]
            m[i] = [x - f * y for x, y in zip(m[i], m[col])]
            r[i] = [x - f * y for x, y in zip(r[i], r[col])]
for col, s in enumerate(stages):
    for q in range(6):
        print("D", (s - 1) * 7 + q + 1, repr(float(r[col][q] / m[col][col])))
