/*
 * Converts loader and data-directory errors into ContextError and renders that error as text. A
 * loader error is first mapped by its kind, with read failures split off from malformed content,
 * and then receives the path of the file concerned. The formatter later combines that path with
 * the text held by the variant. Messages are therefore stored without the display prefix or the
 * path, since both are added once, when the text is made.
 */
#include "data/context_error.h"

#include <string_view>
#include <utility>

#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::data {

KORVANIS_DEFAULT_SPECIAL_MEMBERS(ContextError);

namespace {

// Prints both ends with one decimal, so a window from 51544.5 to 60000 reads "[51544.5, 60000.0]".
std::string window_text(const kernels::MjdWindow& w) {
  return text::fill("[{}, {}]", text::fixed(w.start, 1), text::fixed(w.end, 1));
}

// The separator goes before each name but the first, so "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += separator;
    out += names[i];
  }
  return out;
}

}  // namespace

// Keeps the code for callers that test it and captures its description now, so the display needs
// no further lookup.
ContextError ContextError::io(std::error_code code) { return Io{code, code.message()}; }

// The default error code has value zero and tests false, which marks an error whose only detail is
// its text.
ContextError ContextError::io_other(std::string message) { return Io{std::error_code{}, std::move(message)}; }

std::string ContextError::to_string() const { return fmt_context_error(*this); }

// The reference points into this error, so it must not outlive it. With no names in either place
// the result is an empty vector.
const std::vector<std::string>& ContextError::missing_names() const {
  if (const auto* missing = get<MissingDataFiles>()) return missing->names;
  return missing_after_refresh;
}

std::string fmt_context_error(const ContextError& error) {
  using E = ContextError;
  // Carries its own ": " and is empty when no file is set, so the branches can insert it
  // unconditionally. With file "a.bsp" and message "denied" the Io branch gives "I/O error: a.bsp:
  // denied".
  const std::string at = error.file.empty() ? std::string() : error.file.string() + ": ";
  // There is one handler for each alternative and no catch-all, so a new alternative in Kind does
  // not compile until it has a text here.
  return std::visit(
      Overloaded{
          [](const E::Transform& e) { return "Transform error: " + e.error.to_string(); },
          [&](const E::Io& e) { return "I/O error: " + at + e.message; },
          [&](const E::Daf& e) { return "DAF error: " + at + e.error.to_string(); },
          [&](const E::Tpc& e) { return "TPC error: " + at + e.error.to_string(); },
          [&](const E::MalformedData& e) { return "Malformed data: " + at + e.message; },
          [](const E::MissingDataFiles& e) { return "Missing data files: " + join(e.names, ", "); },
          [](const E::DownloadFailed& e) { return "Data download failed: " + e.message; },
          [](const E::DataUnavailable& e) { return "Data unavailable: " + e.message; },
          [](const E::EphemerisOverlap& e) {
            return text::fill(
                "Ephemeris overlap: orbit {} starts {} AU / {} AU/day from {}, its own perturber, so the default "
                "SubstituteSpk policy returned SPK samples without integrating — there is no STM and no "
                "sensitivity chain, and this entry point computes only differential quantities. Re-run through "
                "propagate() with ephemeris_overlap_policy: ExcludeAndIntegrate",
                e.orbit_id, text::fixed(e.distance, 3), text::fixed(e.speed, 3), e.body);
          },
          [](const E::InvalidArgument& e) { return "Invalid argument: " + e.message; },
          [](const E::Propagation& e) { return "Propagation error: " + e.message; },
          [](const E::SystemBuild& e) { return "System build error: " + e.message; },
          [](const E::AutoSigmaFallback& e) {
            return text::fill(
                "Unrepresentable Auto sigma-point fallback: pelmondrie n_sigma={}, samples_per_plane={} differ "
                "from korvanis-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this "
                "surface",
                text::plain(e.n_sigma), text::integer(e.samples_per_plane));
          },
          [](const E::EarthOrientationCoverage& e) {
            // The phrase starts with a space because it is placed directly after "incomplete".
            // Errors converted from the loader have no serving epoch and skip it. Five decimals of
            // a day resolve to about 0.86 seconds.
            const std::string serving =
                e.serving_epoch ? " while serving MJD TDB " + text::fixed(e.serving_epoch->mjd_tdb(), 5)
                                : std::string();
            // An absent window means that no segments were found at all, which is worded
            // differently from a window that is too short.
            const std::string loaded = e.loaded ? "loaded MJD TDB " + window_text(*e.loaded)
                                                : std::string("no Earth-orientation segments are loaded at all");
            return text::fill(
                "Earth-orientation coverage is incomplete{}: {}, required [{}, {}]. All three Earth kernels are "
                "required — historical (earth_620120_*.bpc), high-precision (earth_latest_high_prec.bpc), and "
                "long-term predict (earth_*_predict.bpc)",
                serving, loaded, text::fixed(e.required_start, 1), text::fixed(e.required_end, 1));
          },
          [&](const E::EarthKernelMandate& e) {
            const std::string requirement = kernels::earth_role_requirement(e.role);
            // Here the path stands in the middle of a sentence, so it ends in a space where the
            // general prefix ends in a colon. Without a file the sentence closes up with no gap.
            const std::string named = error.file.empty() ? std::string() : error.file.string() + " ";
            if (e.loaded) {
              return text::fill("Earth kernel {} — {} — {}covers only MJD TDB {} but {}",
                                kernels::earth_role_name(e.role), kernels::earth_role_file_label(e.role), named,
                                window_text(*e.loaded), requirement);
            }
            return text::fill("Earth kernel {} — {} — {}carries no Earth-orientation segments but {}",
                              kernels::earth_role_name(e.role), kernels::earth_role_file_label(e.role), named,
                              requirement);
          },
      },
      error.kind);
}

namespace {

// The conversion of the loader's error itself; the caller adds its file.
ContextError context_error_of_loader(const kernels::EphemerisDataError& error) {
  using L = kernels::EphemerisDataError;
  // SPK and BPC files share the DAF container, so one conversion serves both. Testing for the Io
  // kind first gives an unreadable file code 1 (Io), and leaves code 2 (Daf) for content that was
  // read but is malformed. The explicit return type is needed because the two returns have
  // different types.
  auto from_daf = [](const kernels::DafError& e) -> ContextError {
    if (e.kind == kernels::DafError::Kind::Io) return ContextError::io(e.io);
    return ContextError::Daf{e};
  };
  return std::visit(
      Overloaded{
          [&](const L::Spk& e) { return from_daf(e.error); },
          [&](const L::Bpc& e) { return from_daf(e.error); },
          [](const L::Gm& e) -> ContextError {
            // A text kernel that could not be read becomes a plain I/O error; other failures keep
            // the whole TPC error, so its details reach the display.
            if (const auto* io = std::get_if<kernels::TpcError::Io>(&e.error.kind)) return ContextError::io(io->error);
            return ContextError::Tpc{e.error};
          },
          [](const L::ObservatoryCodes& e) -> ContextError {
            if (const auto* io = std::get_if<kernels::ObservatoryRegistryError::Io>(&e.error.kind)) {
              return ContextError::io(io->error);
            }
            // The registry has no variant of its own, so the message says which reader failed. The
            // display then runs "Malformed data: ", the file, and this text.
            return ContextError::malformed("observatory code registry: " + e.error.to_string());
          },
          [](const L::IcgemGravityField& e) -> ContextError {
            // Both gravity readers report read failures through the same GravityIoError type, so
            // this test recurs in the next handler; only the label of the malformed case differs.
            if (const auto* io = std::get_if<kernels::GravityIoError>(&e.error.kind)) return ContextError::io(io->error);
            return ContextError::malformed("ICGEM gravity field: " + e.error.to_string());
          },
          [](const L::PdsShaGravityField& e) -> ContextError {
            if (const auto* io = std::get_if<kernels::GravityIoError>(&e.error.kind)) return ContextError::io(io->error);
            return ContextError::malformed("PDS SHA gravity field: " + e.error.to_string());
          },
          [](const L::EarthCoverageIncomplete& e) -> ContextError {
            // No observer query is running during a load, so the serving epoch stays empty.
            return ContextError::EarthOrientationCoverage{e.loaded, std::nullopt, e.required_start, e.required_end};
          },
          [](const L::EarthKernelRole& e) -> ContextError {
            return ContextError::EarthKernelMandate{e.loaded, e.role};
          },
      },
      error.kind);
}

}  // namespace

ContextError context_error_from_load_error(const kernels::EphemerisDataError& error) {
  // The kind is converted first and the path added afterwards in one place, so no handler has to
  // remember it. An empty path stays empty and is left out of the display.
  ContextError out = context_error_of_loader(error);
  out.file = error.file;
  return out;
}

ContextError context_error_from_data_error(const DataError& error) {
  // The names stay a list and are not joined into a message, so missing_names() can hand them to
  // the host one by one.
  if (const auto* missing = error.get<MissingFiles>()) return ContextError::MissingDataFiles{missing->names};
  if (const auto* http = error.get<HttpFailure>()) return ContextError::DownloadFailed{http->message};
  // An operating-system failure carries its own description; "I/O error: " is
  // added once, by the context error's display.
  if (const auto* io = error.get<IoFailure>()) return ContextError::io_other(io->message);
  // The caller's environment, not the file system, is at fault.
  if (error.is<InvalidEnvironment>()) return ContextError::invalid_argument(error.to_string());
  // Takes what the tests above let through, a refused data directory among them. The error's own
  // text becomes the message, and no file is set, so the display adds just its prefix.
  return ContextError::io_other(error.to_string());
}

}  // namespace korvanis::data
