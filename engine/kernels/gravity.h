// Spherical-harmonic gravity fields: the record the force model evaluates, its
// ICGEM (.gfc) and SHADR (comma-separated) readers, and the built-in Earth zonals.
//
// Both readers keep degrees up to 10 only and stop at the first coefficient line
// beyond it, so a large model costs a few dozen lines to load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kernels/regular_file.h"

namespace korvanis::kernels {

// Degree above which file coefficients are not read.
inline constexpr std::size_t kGravityMaxDegree = 10;

struct GravityIoError {
  std::error_code error;
};
struct GravityInvalidHeader {
  std::string message;
};
struct GravityParse {
  std::size_t line_number;  // from 1
  std::string message;
  std::string line;  // trimmed
};

struct IcgemError {
  struct MissingHeaderField {
    std::string key;
  };
  struct UnsupportedNormalization {
    std::string norm;
  };
  std::variant<GravityIoError, GravityInvalidHeader, GravityParse, MissingHeaderField, UnsupportedNormalization> kind;

  std::string to_string() const;
};

struct PdsShaError {
  struct UnsupportedNormalizationState {
    std::int32_t state;
  };
  std::variant<GravityIoError, GravityInvalidHeader, GravityParse, UnsupportedNormalizationState> kind;

  std::string to_string() const;
};

// The readers stop at the first line past degree 10, a few kilobytes into any
// real model however large its file; reading more than this many bytes is
// refused as an I/O error (`size_bound_exceeded`). Only regular files are read.
inline constexpr std::uint64_t kGravityReadBound = 256 * kMiB;

// Zonal term (n, J_n).
using ZonalTerm = std::pair<std::uint32_t, double>;

// Fully normalised coefficients with the tables derived from them. Triangular
// arrays hold (n, m) at n(n+1)/2 + m for 0 <= m <= n.
struct GravityField {
  std::string name;
  std::vector<double> cnm, snm;                // degree N
  std::vector<double> legendre_a, legendre_b;  // degree N + 1
  std::vector<double> sectoral;                // N + 2 entries
  std::vector<double> cnm_unnormalized, snm_unnormalized;
  double radius = 0.0;  // km
  double gm = 0.0;      // km^3/s^2
  std::size_t max_degree = 0;
  std::size_t max_order = 0;

  // Checks the array lengths ((N+1)(N+2)/2, else an internal fault) and derives
  // the recursion tables and the unnormalised coefficients up to order M.
  GravityField(std::string name, std::size_t max_degree, std::size_t max_order, std::vector<double> cnm,
               std::vector<double> snm, double radius, double gm);

  static std::expected<GravityField, IcgemError> from_icgem_file(const std::filesystem::path& path);
  static std::expected<GravityField, IcgemError> from_icgem_text(std::string_view contents);

  // The name is the file's stem.
  static std::expected<GravityField, PdsShaError> from_pds_sha_file(const std::filesystem::path& path);
  static std::expected<GravityField, PdsShaError> from_pds_sha_text(std::string_view contents, std::string name);

  // Zonal terms only: C00 = 1, Cn0 = -J_n / sqrt(2n + 1); n < 2 is an internal fault.
  static GravityField from_terms(std::string name, const std::vector<ZonalTerm>& terms, double radius, double gm);

  // J2..J4 of JGM-3, used when no Earth field file is loaded.
  static GravityField builtin_earth();

  static constexpr std::size_t triangle(std::size_t degree) { return (degree + 1) * (degree + 2) / 2; }
  static constexpr std::size_t index(std::size_t n, std::size_t m) { return n * (n + 1) / 2 + m; }
};

}  // namespace korvanis::kernels
