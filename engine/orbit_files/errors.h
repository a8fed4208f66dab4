// The errors of the orbit files. Both travel as values to the C boundary, where
// they become text through their structural debug form ("PartialSRP { orbit_id:
// \"a\", present: [\"srp_amrat\"], absent: [\"srp_cr\"] }"), which is therefore
// part of the interface: variant and field names, field order, quoted texts.
#pragma once

#include "text/special_members.h"
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "orbits/orbits.h"

namespace korvanis::orbit_files {

using Names = std::vector<std::string>;

// The debug form of a system error: Os { code: 2, message: "No such file or directory" }.
std::string os_error_debug(std::error_code ec);

// Row faults of the wide cross-covariance carrier, shared by both error types.
struct CovDimClaimsAbsentCarrier { std::string orbit_id; std::uint8_t cov_dim; };
struct CarrierWithoutCovDim { std::string orbit_id; std::optional<std::uint8_t> cov_dim; };
struct PartialWideCrossColumns { std::string orbit_id, column; Names present, absent; };
std::string debug(const CovDimClaimsAbsentCarrier& e);
std::string debug(const CarrierWithoutCovDim& e);
std::string debug(const PartialWideCrossColumns& e);

struct OrbitIoError {
  struct Io { std::string cause; };  // cause: already in its debug form
  struct Json { std::string message; };
  struct Csv { std::string message; };
  // A refused text: the message in `frame`, or a refused origin name in `origin`.
  struct UnsupportedObserverFrame { std::string frame, origin; };
  struct InvalidObsCode { std::string code; };
  struct PartialGFunction { std::string orbit_id; Names present, absent; };
  struct GFunctionWithoutMarsdenCoefficients { std::string orbit_id; };
  struct DTVarianceWithoutDT { std::string orbit_id; };
  struct PartialSRP { std::string orbit_id; Names present, absent; };
  struct InvalidPhotometricRow { std::string orbit_id, phot_system, reason; };
  struct UnknownPhaseFunction { std::string orbit_id, phot_system; };
  struct WideCrossNotWritable { std::string orbit_id; };
  struct WideCrossTermNotWritable { std::string orbit_id, entry, format; };
  struct WideCrossWithoutStateCovariance { std::string orbit_id, format; };
  struct ThrustParamsNotWritable { std::string orbit_id, format; };
  struct WideCrossNotReadable { std::string orbit_id, format; };
  struct UnknownCovDim { std::string orbit_id; std::uint8_t value; };
  using CovDimClaimsAbsentCarrier = orbit_files::CovDimClaimsAbsentCarrier;
  using CarrierWithoutCovDim = orbit_files::CarrierWithoutCovDim;
  using PartialWideCrossColumns = orbit_files::PartialWideCrossColumns;

  using Kind = std::variant<Io, Json, Csv, UnsupportedObserverFrame, InvalidObsCode, PartialGFunction,
                            GFunctionWithoutMarsdenCoefficients, DTVarianceWithoutDT, PartialSRP,
                            InvalidPhotometricRow, UnknownPhaseFunction, WideCrossNotWritable,
                            WideCrossTermNotWritable, WideCrossWithoutStateCovariance, ThrustParamsNotWritable,
                            WideCrossNotReadable, UnknownCovDim, CovDimClaimsAbsentCarrier, CarrierWithoutCovDim,
                            PartialWideCrossColumns>;
  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(OrbitIoError);

  template <class V>
  OrbitIoError(V v) : kind(std::move(v)) {}  // NOLINT: errors convert from their variants

  std::string debug() const;
};

// A refused message text, carried in `frame` with `origin` empty.
inline OrbitIoError unsupported(std::string message) {
  return OrbitIoError::UnsupportedObserverFrame{std::move(message), {}};
}

struct OrbitParquetError {
  struct Arrow { std::string message; };
  struct Parquet { std::string message; };
  struct Io { std::string cause; };
  struct InvalidEnumValue { std::string field, value; };
  struct UnknownRepresentation {};
  struct OrbitsError { orbits::OrbitsError error; };
  struct WideCrossTermNotWritable { std::string orbit_id, entry; };
  struct WideCrossWithoutStateCovariance { std::string orbit_id; };
  struct ThrustParamsNotWritable { std::string orbit_id; };
  using CovDimClaimsAbsentCarrier = orbit_files::CovDimClaimsAbsentCarrier;
  using CarrierWithoutCovDim = orbit_files::CarrierWithoutCovDim;
  using PartialWideCrossColumns = orbit_files::PartialWideCrossColumns;

  using Kind = std::variant<Arrow, Parquet, Io, InvalidEnumValue, UnknownRepresentation, OrbitsError,
                            WideCrossTermNotWritable, WideCrossWithoutStateCovariance, ThrustParamsNotWritable,
                            CovDimClaimsAbsentCarrier, CarrierWithoutCovDim, PartialWideCrossColumns>;
  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(OrbitParquetError);

  template <class V>
  OrbitParquetError(V v) : kind(std::move(v)) {}  // NOLINT: errors convert from their variants

  std::string debug() const;
};

inline OrbitParquetError invalid_enum(std::string field, std::string value) {
  return OrbitParquetError::InvalidEnumValue{std::move(field), std::move(value)};
}

}  // namespace korvanis::orbit_files
