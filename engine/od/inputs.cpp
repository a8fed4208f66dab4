/*
 * Checks inputs before a fit and turns unusable ones into typed verdicts. The two sigma scans stop
 * at the first offending record, name it by row and identifier, and return none when the list
 * passes. equip_observer asks an observer for its state and hands a failure to
 * classify_observer_error, which separates what stops the object from what sets one observation
 * aside. The catalogue lookup is independent of these and reads a fixed table.
 */
#include "od/inputs.h"

#include <array>
#include <utility>

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::od {

namespace {

// Pointers are listed so that only the chosen string is copied. An identifier that is present but
// empty still counts as present.
std::optional<std::string> first_identifier(const observations::OpticalObservation& r) {
  for (const std::optional<std::string>* id : {&r.perm_id, &r.prov_id, &r.trk_sub, &r.obs_id, &r.obs_sub_id,
                                               &r.trk_id}) {
    if (*id) return **id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fit::DetermineError> check_reported_sigmas(std::span<const observations::OpticalObservation> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // A sigma without its partner is not checked, which matches convert_optical: there too, sigmas
    // are applied only as a pair. A correlation is examined only beside a complete pair.
    if (!r.rms_ra || !r.rms_dec) continue;
    if (auto e = fit::check_reported_uncertainty(i, first_identifier(r), r.rms_ra, r.rms_dec, r.rms_corr)) {
      return fit::DetermineError::InvalidObservationUncertainty{std::move(*e)};
    }
  }
  return std::nullopt;
}

std::optional<fit::DetermineError> check_radar_sigmas(std::span<const observations::RadarObservation> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // With none of the three identifiers the error carries the row alone.
    std::optional<std::string> id = r.perm_id ? r.perm_id : r.prov_id ? r.prov_id : r.trk_sub;
    const std::uint64_t component =
        r.kind == observations::RadarKind::Delay ? fit::kReportedRadarDelay : fit::kReportedRadarDoppler;
    // The rms is checked in the record's own units, before radar_working_observation scales a
    // delay.
    if (auto e = fit::check_reported_sigma(i, id, component, r.rms)) {
      return fit::DetermineError::InvalidObservationUncertainty{std::move(*e)};
    }
  }
  return std::nullopt;
}

std::variant<fit::RejectionReason, OdFailure> classify_observer_error(coords::ObserverError error) {
  using E = coords::ObserverError;
  using K = fit::RejectionReason::Kind;
  using Result = std::variant<fit::RejectionReason, OdFailure>;
  // The handlers for exact types win over the generic one, which takes the remaining kinds. It
  // captures the whole error because the text is rendered from that, not from the alternative
  // being visited.
  return std::visit(
      Overloaded{
          [](const E::NoBPC&) -> Result {
            // Missing Earth-orientation data is not a property of one observation, so it fails the
            // object. This error brings no intervals, so fixed text fills both fields.
            return OdFailure(OdFailure::EarthOrientationCoverage{
                "none — pelmondrie ObserverError::NoBPC (no Earth-orientation BPC loaded in EphemerisData)",
                "historical (1962+) + high-precision + long-term-predict Earth-orientation BPC coverage spanning the "
                "observation epochs (three-kernel mandate korvanis-pt4j8)"});
          },
          [](const E::EarthOrientationCoverage& v) -> Result {
            const std::string required = text::pair(text::debug(v.required_start), text::debug(v.required_end));
            // The required interval can come without a loaded one, so the text is either a pair
            // inside Some or None.
            const std::string loaded =
                v.loaded ? text::tuple("Some", text::pair(text::debug(v.loaded->start), text::debug(v.loaded->end)))
                         : std::string("None");
            return OdFailure(OdFailure::EarthOrientationCoverage{loaded, required});
          },
          [](const E::UnknownObservatoryCode&) -> Result { return fit::RejectionReason{K::UnsupportedObservatory, {}}; },
          [](const E::NoFixedSite&) -> Result { return fit::RejectionReason{K::PerObservationSiteRequired, {}}; },
          [](const E::SpaceObserverSpk&) -> Result { return fit::RejectionReason{K::SpacecraftKernelMissing, {}}; },
          [&error](const auto&) -> Result {
            return fit::RejectionReason::observer_construction_failed(error.to_string());
          },
      },
      error.kind);
}

std::variant<coords::ObserverState, fit::RejectionReason, OdFailure> equip_observer(const coords::Observer& observer,
                                                                                    const time::Epoch& epoch,
                                                                                    const kernels::EphemerisData& data) {
  auto state = observer.state_at(epoch, data);
  if (state) return std::move(*state);
  auto verdict = classify_observer_error(std::move(state.error()));
  // The two-way verdict is widened into the three-way result by moving out whichever alternative
  // it holds.
  if (auto* reason = std::get_if<fit::RejectionReason>(&verdict)) return std::move(*reason);
  return std::move(std::get<OdFailure>(verdict));
}

int mpc_catalogue_code(std::string_view name) {
  // The declared size has to match the rows: a larger one would leave trailing entries with an
  // empty name and a zero letter. Letter case matters as well: 'A' is AC and 'a' is USNOA1.
  static constexpr std::array<std::pair<std::string_view, char>, 52> kCodes{{
      {"AC", 'A'},      {"ACT", 'l'},     {"PPM", 'p'},     {"GSC", 'z'},     {"SAO", 'C'},     {"FK4", 'E'},
      {"Tyc1", 'f'},    {"Tyc2", 'g'},    {"Hip1", 'y'},    {"Hip2", 'x'},    {"AGK3", 'D'},    {"ACRS", 'F'},
      {"Yale", 'K'},    {"UCAC1", 'e'},   {"UCAC2", 'r'},   {"UCAC3", 'u'},   {"UCAC4", 'q'},   {"UCAC5", 'Y'},
      {"SDSS7", 'N'},   {"SDSS8", 'n'},   {"PPMXL", 't'},   {"NOMAD", 'v'},   {"CMC14", 'w'},   {"CMC15", 'Q'},
      {"Ida93", 'H'},   {"2MASS", 'L'},   {"URAT1", 'S'},   {"URAT2", 'T'},   {"Gaia1", 'U'},   {"Gaia2", 'V'},
      {"Gaia3", 'W'},   {"USNOA1", 'a'},  {"USNOA2", 'c'},  {"USNOB1", 'o'},  {"USNOB2", 's'},  {"GSC1.0", 'h'},
      {"GSC1.1", 'i'},  {"GSC1.2", 'j'},  {"GSC2.2", 'k'},  {"GSC2.3", 'M'},  {"GSCACT", 'm'},  {"COSMOS", 'J'},
      {"SSTRC1", 'O'},  {"SSTRC4", 'R'},  {"MPOSC3", 'P'},  {"Gaia3E", 'X'},  {"ATLAS2", 'Z'},  {"USNOSA1", 'b'},
      {"USNOSA2", 'd'}, {"SAO1984", 'B'}, {"LickGas", 'G'}, {"Perth70", 'I'},
  }};
  for (const auto& [n, c] : kCodes) {
    if (n == name) return c;
  }
  // The letters are positive ASCII values, so −1 cannot be mistaken for one: "Gaia2" gives 'V',
  // which is 86, and "gaia2" gives −1. Test the sign before narrowing the result to char.
  return -1;
}

}  // namespace korvanis::od
