/*
 * Loads kernels into an EphemerisData, judges Earth-orientation coverage and words the resulting
 * errors. Each load reads and parses its file first and then hands the result to an add or insert
 * step, which stores it and bumps the shared generation, so a refused file changes neither data
 * nor counter. SPK sets are replaced by an extended copy, whereas the orientation set grows in
 * place and therefore must have a single holder. Earth files can be checked one at a time by
 * load_earth_bpc_role before add_bpc, and the merged list by earth_orientation_coverage
 * afterwards.
 */
#include "kernels/ephemeris_data.h"

#include <cmath>
#include <vector>

#include "text/fault.h"
#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::kernels {

KORVANIS_DEFAULT_SPECIAL_MEMBERS(EphemerisDataError);

namespace {

constexpr std::int32_t kEarthFrame = 3000;      // ITRF93
constexpr std::int32_t kEclipticFrame = 17;     // ECLIPJ2000

std::string window_text(const MjdWindow& w, int decimals) {
  return text::fill("[{}, {}]", text::fixed(w.start, decimals), text::fixed(w.end, decimals));
}

// Tests one file's window against the part its role must supply. A window of [37000, 55500]
// satisfies Historical, because it starts by 37696 and reaches 55000, but not HighPrecision, which
// needs an end of at least 60310.
bool role_satisfied(EarthRole role, const MjdWindow& w) {
  // Comparisons involving NaN are false, so a NaN window fails.
  switch (role) {
    case EarthRole::Historical:
      return w.start <= kEarthMandateStart && w.end >= kEarthMeasuredStart;
    case EarthRole::HighPrecision:
      return w.start <= kEarthMeasuredStart && w.end >= kEarthMeasuredEnd;
    case EarthRole::Predict:
      // A predict file is judged by its end alone; where it starts plays no part in the answer.
      return w.end >= kEarthMandateEnd;
  }
  return false;
}

}  // namespace

std::string_view earth_role_name(EarthRole role) {
  switch (role) {
    case EarthRole::Historical:
      return "Historical";
    case EarthRole::HighPrecision:
      return "HighPrecision";
    case EarthRole::Predict:
      return "Predict";
  }
  // Reached only when the value is none of the three enumerators. With no default label, a
  // compiler can warn when a new role lacks a case here.
  korvanis::fault("unknown Earth kernel role");
}

// These labels are message text and are not matched against the path being loaded. The same file
// patterns are spelled out again in fmt_missing_earth_kernel_roles and
// EphemerisDataError::to_string, so a change belongs in all three.
std::string_view earth_role_file_label(EarthRole role) {
  switch (role) {
    case EarthRole::Historical:
      return "earth_620120_*.bpc (historical)";
    case EarthRole::HighPrecision:
      return "earth_latest_high_prec.bpc (high-precision, measured EOP)";
    case EarthRole::Predict:
      return "earth_*_predict.bpc (long-term predict)";
  }
  korvanis::fault("unknown Earth kernel role");
}

// The result follows "it " in the EarthKernelRole message, hence the lower-case verb at its start.
// The MJD numbers come from the constants but the calendar dates are literal text, so changing a
// constant means editing its date here too.
std::string earth_role_requirement(EarthRole role) {
  switch (role) {
    case EarthRole::Historical:
      return text::fill(
          "must cover the deep past down to the mandate floor MJD TDB {} (1962-02-01) and up to MJD TDB {} (≈2009)",
          text::plain(kEarthMandateStart), text::plain(kEarthMeasuredStart));
    case EarthRole::HighPrecision:
      return text::fill("must span the measured near-present band MJD TDB [{}, {}] (≈2009 to 2024-01-01)",
                         text::plain(kEarthMeasuredStart), text::plain(kEarthMeasuredEnd));
    case EarthRole::Predict:
      return text::fill("must reach the mandate horizon MJD TDB {} (2125-01-01)", text::plain(kEarthMandateEnd));
  }
  korvanis::fault("unknown Earth kernel role");
}

namespace {

// Reduces a list to its outermost bounds, converted from TDB seconds to MJD. Gaps leave no trace:
// segments covering 40000 to 50000 and 60000 to 70000 give [40000, 70000].
std::optional<MjdWindow> list_window(const BpcSegmentList* list) {
  if (list == nullptr || list->segments.empty()) return std::nullopt;
  // Starting from an inverted interval lets the first usable bound replace each side. If every
  // bound is NaN the window stays [inf, -inf], which fails each role test and the mandate test.
  MjdWindow w{INFINITY, -INFINITY};
  for (double s : list->starts) {
    if (!std::isnan(s)) w.start = std::fmin(w.start, mjd_from_et(s));
  }
  for (double e : list->ends) {
    if (!std::isnan(e)) w.end = std::fmax(w.end, mjd_from_et(e));
  }
  return w;
}

}  // namespace

// A missing set is passed on as a missing list, so both cases end in the same empty result.
std::optional<MjdWindow> earth_orientation_window(const BpcSet* set) {
  return list_window(set == nullptr ? nullptr : set->find(kEarthFrame, kEclipticFrame));
}

std::string fmt_earth_orientation_coverage(const std::optional<MjdWindow>& window, double required_start,
                                           double required_end) {
  std::string loaded =
      window ? "loaded MJD TDB " + window_text(*window, 3) : std::string("no Earth-orientation segments loaded");
  return text::fill("{}, required MJD TDB {}", loaded, window_text({required_start, required_end}, 3));
}

// Infers the absent files from which end falls short. For a required [37696, 97200], a loaded
// [55000, 97200] names the historical file, [37696, 60310] the predict file, and [55000, 60310]
// both. The high-precision file is not named, as it supplies the middle and not an end.
std::string fmt_missing_earth_kernel_roles(const std::optional<MjdWindow>& window, double required_start,
                                           double required_end) {
  if (!window) return "none are loaded";
  constexpr std::string_view historical = "historical (earth_620120_*.bpc)";
  constexpr std::string_view predict = "long-term predict (earth_*_predict.bpc)";
  std::vector<std::string_view> missing;
  if (required_start < window->start) {
    missing.push_back(historical);
    if (required_end > window->end) missing.push_back(predict);
  } else if (required_start >= window->start && required_end > window->end) {
    missing.push_back(predict);
  } else {
    return "the loaded span has an interior gap";
  }
  std::string joined;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) joined += " and ";
    joined += missing[i];
  }
  return "likely missing: " + joined;
}

// Each alternative of the variant has its own lambda and there is no catch-all, so adding an error
// type without a text fails to compile. With an empty path the "file: " part disappears along with
// its colon.
std::string EphemerisDataError::to_string() const {
  const std::string at = file.empty() ? std::string() : file.string() + ": ";
  return std::visit(
      Overloaded{
          [&](const Spk& e) { return "failed to load SPK: " + at + e.error.to_string(); },
          [&](const Bpc& e) { return "failed to load BPC: " + at + e.error.to_string(); },
          [&](const Gm& e) { return "failed to load GM: " + at + e.error.to_string(); },
          [&](const ObservatoryCodes& e) { return "failed to load observatory codes: " + at + e.error.debug(); },
          [&](const IcgemGravityField& e) {
            return "failed to load ICGEM gravity field: " + at + e.error.to_string();
          },
          [&](const PdsShaGravityField& e) {
            return "failed to load PDS SHA gravity field: " + at + e.error.to_string();
          },
          [](const EarthCoverageIncomplete& e) {
            return text::fill(
                "Earth-orientation (BPC) coverage is incomplete: {}. The engine requires all three Earth kernels — "
                "historical (earth_620120_*.bpc), high-precision (earth_latest_high_prec.bpc), and long-term "
                "predict (earth_*_predict.bpc); {}",
                fmt_earth_orientation_coverage(e.loaded, e.required_start, e.required_end),
                fmt_missing_earth_kernel_roles(e.loaded, e.required_start, e.required_end));
          },
          [&](const EarthKernelRole& e) {
            std::string loaded = e.loaded ? "loaded MJD TDB " + window_text(*e.loaded, 3)
                                          : std::string("no Earth-orientation segments in that file");
            // The trailing space belongs to the name because the template reads "kernel {}for
            // the". A path a.bpc gives "kernel a.bpc for the", and an empty path gives "kernel for
            // the" without a double space.
            const std::string named = file.empty() ? std::string() : file.string() + " ";
            return text::fill(
                "Earth-orientation kernel {}for the {} role [{}] is insufficient: {}; it {}. The engine requires "
                "all three Earth kernels — assemble the handle via EphemerisData::load_with_earth_kernels (or "
                "KernelPaths::load_ephemeris_for_tier)",
                named, earth_role_name(e.role), earth_role_file_label(e.role), loaded,
                earth_role_requirement(e.role));
          },
      },
      kind);
}

// spk_ and gm_ are set here unconditionally because spk() and gm() dereference them unchecked,
// while bpc_ and registry_ stay null when absent. The counter is new, so values constructed
// separately do not affect each other's generation; copies do.
EphemerisData::EphemerisData(SPKSet spk, GmTable gm, std::optional<BpcSet> bpc,
                             std::optional<ObservatoryRegistry> registry)
    : spk_(std::make_shared<SPKSet>(std::move(spk))),
      gm_(std::make_shared<GmTable>(std::move(gm))),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  if (bpc) bpc_ = std::make_shared<BpcSet>(std::move(*bpc));
  if (registry) registry_ = std::make_shared<const ObservatoryRegistry>(std::move(*registry));
}

// The pointer is borrowed from the map entry. Replacing the field for this body can destroy the
// object behind it unless another copy or holder still shares it.
const GravityField* EphemerisData::gravity_field(std::uint8_t body) const {
  auto it = gravity_.find(body);
  return it == gravity_.end() ? nullptr : it->second.get();
}

std::expected<void, EphemerisDataError> EphemerisData::load_spk(const std::filesystem::path& path) {
  auto file = SPKSet::load_file(path);
  if (!file) return std::unexpected(EphemerisDataError{EphemerisDataError::Spk{std::move(file.error())}, path});
  add_spk(std::move(*file));
  return {};
}

void EphemerisData::add_spk(LoadedSpkFile file) {
  // Readers may hold the current set without a lock, so it is never changed in place.
  auto next = std::make_shared<SPKSet>(*spk_);
  // The copy is filled while nobody else can see it, so an exception up to this point leaves the
  // held set as it was.
  ephemeris_data_add_spk(*next, std::move(file));
  // The new set is stored before the bump, so snapshot_generation_ is updated once the parts it
  // describes are in place. This is a plain shared_ptr assignment, so other threads must not use
  // this same EphemerisData object during the call.
  spk_ = std::move(next);
  bump_generation();
}

std::expected<void, EphemerisDataError> EphemerisData::load_bpc(const std::filesystem::path& path) {
  // Checked before the file is read, so a shared set faults without any I/O. A copy of this value
  // or a handle from bpc_shared() raises the count to 2. With no set yet there is nothing to
  // share, and the load proceeds even if copies of this value exist.
  if (bpc_ && bpc_.use_count() != 1) korvanis::fault("Cannot load BPC after Arc has been shared");
  auto file = BpcSet::load_file(path);
  if (!file) return std::unexpected(EphemerisDataError{EphemerisDataError::Bpc{std::move(file.error())}, path});
  add_bpc(std::move(*file));
  return {};
}

void EphemerisData::add_bpc(LoadedBpcFile file) {
  // Repeated from load_bpc because callers holding an already parsed file, such as one from
  // load_earth_bpc_role, come here directly.
  if (bpc_ && bpc_.use_count() != 1) korvanis::fault("Cannot load BPC after Arc has been shared");
  if (bpc_) {
    // This changes the object behind any raw pointer obtained from bpc(). Such pointers are not
    // counted as holders, so the test above does not notice them.
    bpc_set_append_file(*bpc_, std::move(file));
  } else {
    bpc_ = std::make_shared<BpcSet>(bpc_set_absorb_file(std::move(file)));
  }
  bump_generation();
}

void EphemerisData::insert_gravity_field(std::uint8_t body, GravityField field) {
  // A new shared object replaces the entry instead of overwriting the old field, so a holder of
  // the old one keeps it unchanged. Each EphemerisData copy has its own map and does not receive
  // the new field, though its generation() moves on with the shared counter.
  gravity_.insert_or_assign(body, std::make_shared<const GravityField>(std::move(field)));
  bump_generation();
}

std::expected<void, EphemerisDataError> EphemerisData::load_gravity_field_icgem(std::uint8_t body,
                                                                                const std::filesystem::path& path) {
  auto field = GravityField::from_icgem_file(path);
  if (!field) {
    return std::unexpected(
        EphemerisDataError{EphemerisDataError::IcgemGravityField{std::move(field.error())}, path});
  }
  insert_gravity_field(body, std::move(*field));
  return {};
}

std::expected<void, EphemerisDataError> EphemerisData::load_gravity_field_sha(std::uint8_t body,
                                                                              const std::filesystem::path& path) {
  auto field = GravityField::from_pds_sha_file(path);
  if (!field) {
    return std::unexpected(
        EphemerisDataError{EphemerisDataError::PdsShaGravityField{std::move(field.error())}, path});
  }
  insert_gravity_field(body, std::move(*field));
  return {};
}

// Takes the same route as a file load, so it replaces an Earth field loaded earlier and bumps the
// generation; a later Earth load replaces it in turn.
void EphemerisData::load_builtin_earth_gravity() { insert_gravity_field(kGravityBodyEarth, GravityField::builtin_earth()); }

// Compares only the outer ends of the merged list: [37700, 97200] fails because it starts after
// 37696. The window goes into the error even when absent, which lets the message say that nothing
// is loaded. No path is attached.
std::expected<void, EphemerisDataError> earth_orientation_coverage(const BpcSet* set) {
  std::optional<MjdWindow> window = earth_orientation_window(set);
  if (window && window->start <= kEarthMandateStart && window->end >= kEarthMandateEnd) return {};
  return std::unexpected(EphemerisDataError{
      EphemerisDataError::EarthCoverageIncomplete{kEarthMandateStart, kEarthMandateEnd, window}});
}

std::expected<LoadedBpcFile, EphemerisDataError> load_earth_bpc_role(const std::filesystem::path& path,
                                                                     EarthRole role) {
  auto file = BpcSet::load_file(path);
  if (!file) return std::unexpected(EphemerisDataError{EphemerisDataError::Bpc{std::move(file.error())}, path});
  // Stays null when the file lacks the Earth pair; list_window then gives no window and the file
  // is refused with a role error instead of a load error.
  const BpcSegmentList* earth = nullptr;
  for (const auto& [key, list] : file->lists) {
    if (list.frame == kEarthFrame && list.reference == kEclipticFrame) earth = &list;
  }
  std::optional<MjdWindow> window = list_window(earth);
  // `earth` points into the file's own lists, so the window has to be computed before the file is
  // moved out to the caller. On refusal the parsed file is dropped and the measured window goes
  // into the error.
  if (window && role_satisfied(role, *window)) return std::move(*file);
  return std::unexpected(EphemerisDataError{EphemerisDataError::EarthKernelRole{role, window}, path});
}

}  // namespace korvanis::kernels
