#!/usr/bin/python3
"""Independent references for the random stream tests.

  random_reference.py chacha SEED NWORDS
      The first NWORDS 32-bit output words (decimal, one a line) of ChaCha with
      12 rounds (Bernstein 2008: constants "expand 32-byte k", 8 key words,
      64-bit block counter from 0 in words 12-13, 64-bit stream number 0 in
      words 14-15, six double rounds), keyed from SEED by four SplitMix64
      outputs (each split into two words, low half first).

  random_reference.py normal FILE
      Statistics of the little-endian doubles in FILE against the standard
      normal: mean, variance, skewness, excess kurtosis, the Kolmogorov-Smirnov
      p-value (scipy.stats.kstest) and the chi-square p-value over 200
      equiprobable cells, split further at 3, 3.5 and 4 standard deviations on
      both sides (the ziggurat's tail starts at 3.44).
"""

import sys

import numpy as np
from scipy import stats

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return state, z ^ (z >> 31)


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK32


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = rotl(s[b] ^ s[c], 7)


def block(key, counter, stream, rounds):
    x = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(key) + [
        counter & MASK32, counter >> 32, stream & MASK32, stream >> 32]
    s = list(x)
    for _ in range(rounds // 2):
        quarter(s, 0, 4, 8, 12)
        quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14)
        quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15)
        quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13)
        quarter(s, 3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(s, x)]


def chacha(seed, nwords):
    key = []
    state = seed
    for _ in range(4):
        state, word = splitmix64(state)
        key += [word & MASK32, word >> 32]
    words = []
    counter = 0
    while len(words) < nwords:
        words += block(key, counter, 0, 12)
        counter += 1
    for w in words[:nwords]:
        print(w)


def normal(path):
    z = np.fromfile(path, dtype="<f8")
    n = len(z)
    edges = stats.norm.ppf(np.linspace(0.0, 1.0, 201)[1:-1])
    edges = np.sort(np.concatenate((edges, [-4.0, -3.5, -3.0, 3.0, 3.5, 4.0])))
    counts = np.histogram(z, bins=np.concatenate(([-np.inf], edges, [np.inf])))[0]
    probs = np.diff(stats.norm.cdf(np.concatenate(([-np.inf], edges, [np.inf]))))
    chi2 = stats.chisquare(counts, probs * n)
    print(np.mean(z), np.var(z), stats.skew(z), stats.kurtosis(z),
          stats.kstest(z, "norm").pvalue, chi2.pvalue)


def main():
    if sys.argv[1] == "chacha":
        chacha(int(sys.argv[2]), int(sys.argv[3]))
    else:
        normal(sys.argv[2])


if __name__ == "__main__":
    main()
