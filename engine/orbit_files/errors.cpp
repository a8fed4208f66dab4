/*
 * Builds the structural text of the orbit file errors by visiting the variant in kind and writing
 * the held alternative as a record or a tuple. The alternatives shared by both error types have
 * free debug functions, which both visitors reach through their last, generic handler. The texts
 * are part of the interface, so renaming or reordering a field here changes what callers receive.
 */
#include "orbit_files/errors.h"

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::orbit_files {

// Counterparts of the out-of-line declarations in the two structs; an error type declared that way
// needs its line here.
KORVANIS_DEFAULT_SPECIAL_MEMBERS(OrbitIoError);
KORVANIS_DEFAULT_SPECIAL_MEMBERS(OrbitParquetError);

namespace {

using text::Record;

// The list comes back already in its debug form, so callers pass it with raw; field would treat it
// as a text to be quoted.
std::string names(const Names& list) { return text::list(list); }

// An 8-bit integer is a character type in C++, so it is widened to format as a number: 9 is the
// digit, not a tab.
std::string optional_u8(const std::optional<std::uint8_t>& v) {
  return text::optional(v, [](std::uint8_t x) { return text::integer(static_cast<unsigned>(x)); });
}

std::string u8(std::uint8_t v) { return text::integer(static_cast<unsigned>(v)); }

}  // namespace

std::string debug(const CovDimClaimsAbsentCarrier& e) {
  return Record("CovDimClaimsAbsentCarrier").field("orbit_id", e.orbit_id).raw("cov_dim", u8(e.cov_dim));
}

std::string debug(const CarrierWithoutCovDim& e) {
  return Record("CarrierWithoutCovDim").field("orbit_id", e.orbit_id).raw("cov_dim", optional_u8(e.cov_dim));
}

std::string debug(const PartialWideCrossColumns& e) {
  return Record("PartialWideCrossColumns").field("orbit_id", e.orbit_id).field("column", e.column)
      .raw("present", names(e.present)).raw("absent", names(e.absent));
}

// The code is the number of the error's own category and the wording comes from that category, so
// the message can differ between platforms. The result serves as the cause of an Io error, which
// is why Io prints it without quoting it again.
std::string os_error_debug(std::error_code ec) {
  return Record("Os").field("code", ec.value()).field("message", ec.message());
}

std::string OrbitIoError::debug() const {
  using E = OrbitIoError;
  // A handler for the exact type is preferred to the generic one at the end. A new alternative
  // without a handler falls to the generic one and fails to compile unless a free debug overload
  // takes it. That call is qualified because the member debug would otherwise hide the free
  // functions.
  return std::visit(
      Overloaded{
          [](const E::Io& e) { return text::tuple("Io", e.cause); },
          [](const E::Json& e) { return text::tuple("Json", text::quoted(e.message)); },
          [](const E::Csv& e) { return text::tuple("Csv", text::quoted(e.message)); },
          [](const E::UnsupportedObserverFrame& e) -> std::string {
            // One of the two texts is usually empty: unsupported puts its message in frame, while
            // the CSV writer puts a refused origin in origin. Both are printed, so the shape stays
            // the same.
            return Record("UnsupportedObserverFrame").field("frame", e.frame).field("origin", e.origin);
          },
          [](const E::InvalidObsCode& e) { return text::tuple("InvalidObsCode", text::quoted(e.code)); },
          [](const E::PartialGFunction& e) -> std::string {
            return Record("PartialGFunction").field("orbit_id", e.orbit_id).raw("present", names(e.present))
                .raw("absent", names(e.absent));
          },
          [](const E::GFunctionWithoutMarsdenCoefficients& e) -> std::string {
            return Record("GFunctionWithoutMarsdenCoefficients").field("orbit_id", e.orbit_id);
          },
          [](const E::DTVarianceWithoutDT& e) -> std::string {
            return Record("DTVarianceWithoutDT").field("orbit_id", e.orbit_id);
          },
          [](const E::PartialSRP& e) -> std::string {
            return Record("PartialSRP").field("orbit_id", e.orbit_id).raw("present", names(e.present))
                .raw("absent", names(e.absent));
          },
          [](const E::InvalidPhotometricRow& e) -> std::string {
            return Record("InvalidPhotometricRow").field("orbit_id", e.orbit_id).field("phot_system", e.phot_system)
                .field("reason", e.reason);
          },
          [](const E::UnknownPhaseFunction& e) -> std::string {
            return Record("UnknownPhaseFunction").field("orbit_id", e.orbit_id).field("phot_system", e.phot_system);
          },
          [](const E::WideCrossNotWritable& e) -> std::string {
            return Record("WideCrossNotWritable").field("orbit_id", e.orbit_id);
          },
          [](const E::WideCrossTermNotWritable& e) -> std::string {
            // Unlike the alternative of the same name in OrbitParquetError, this one also names
            // the format, because OrbitIoError serves more than one.
            return Record("WideCrossTermNotWritable").field("orbit_id", e.orbit_id).field("entry", e.entry)
                .field("format", e.format);
          },
          [](const E::WideCrossWithoutStateCovariance& e) -> std::string {
            return Record("WideCrossWithoutStateCovariance").field("orbit_id", e.orbit_id).field("format", e.format);
          },
          [](const E::ThrustParamsNotWritable& e) -> std::string {
            // The CSV writer fills format with "CSV" and reports the first orbit that has thrust.
            return Record("ThrustParamsNotWritable").field("orbit_id", e.orbit_id).field("format", e.format);
          },
          [](const E::WideCrossNotReadable& e) -> std::string {
            return Record("WideCrossNotReadable").field("orbit_id", e.orbit_id).field("format", e.format);
          },
          [](const E::UnknownCovDim& e) -> std::string {
            return Record("UnknownCovDim").field("orbit_id", e.orbit_id).raw("value", u8(e.value));
          },
          [](const auto& e) -> std::string { return orbit_files::debug(e); },
      },
      kind);
}

std::string OrbitParquetError::debug() const {
  using E = OrbitParquetError;
  // Works as in OrbitIoError, including the generic handler at the end. An OrbitsError nests the
  // inner error's own debug text inside the tuple unquoted, as it is structured already.
  return std::visit(
      Overloaded{
          [](const E::Arrow& e) { return text::tuple("Arrow", text::quoted(e.message)); },
          [](const E::Parquet& e) { return text::tuple("Parquet", text::quoted(e.message)); },
          [](const E::Io& e) { return text::tuple("Io", e.cause); },
          [](const E::InvalidEnumValue& e) -> std::string {
            return Record("InvalidEnumValue").field("field", e.field).field("value", e.value);
          },
          [](const E::UnknownRepresentation&) -> std::string { return "UnknownRepresentation"; },
          [](const E::OrbitsError& e) { return text::tuple("OrbitsError", e.error.debug()); },
          [](const E::WideCrossTermNotWritable& e) -> std::string {
            // No format field here: the error type itself implies the format.
            return Record("WideCrossTermNotWritable").field("orbit_id", e.orbit_id).field("entry", e.entry);
          },
          [](const E::WideCrossWithoutStateCovariance& e) -> std::string {
            return Record("WideCrossWithoutStateCovariance").field("orbit_id", e.orbit_id);
          },
          [](const E::ThrustParamsNotWritable& e) -> std::string {
            return Record("ThrustParamsNotWritable").field("orbit_id", e.orbit_id);
          },
          [](const auto& e) -> std::string { return orbit_files::debug(e); },
      },
      kind);
}

}  // namespace korvanis::orbit_files
