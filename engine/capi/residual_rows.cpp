/*
 * Converts the engine's per-observation fit results into a calloc'ed array of C residual rows and
 * frees such arrays again. Each row owns up to three separately allocated strings, and optional
 * groups the engine did not compute are written as NaN, -1 or 0 so that every field has a defined
 * value. The array starts zeroed, which lets the one free routine clean up a conversion that
 * stopped halfway as well as a finished one. A row that cannot be represented comes back as an
 * error text, while lack of memory is thrown as bad_alloc.
 */
#include "capi/residual_rows.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>

#include "capi/c_text.h"
#include "capi/counts.h"
#include "fit/rejection.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::capi {

namespace {

constexpr double kRowNaN = std::numeric_limits<double>::quiet_NaN();

// The correlation of a residual covariance, when its variances give one.
double correlation(const std::array<double, 4>& c) {
  // Elements 0 and 3 are the variances and element 1 the covariance: {4, 1, 1, 9} gives a product
  // of 36, a root of 6 and a correlation of 1/6. The negated comparison also catches a NaN
  // product, and the isfinite test below catches one that overflowed to infinity.
  const double product = c[0] * c[3];
  if (!(product > 0.0)) return kRowNaN;
  const double root = std::sqrt(product);
  return std::isfinite(root) ? c[1] / root : kRowNaN;
}

// Returns nullopt on success and the reason otherwise. After a failure the row may already own
// some strings, and the caller has to free them.
std::optional<std::string> fill_row(const od::FitObservation& o, std::optional<std::string_view> object_id,
                                    CResidual& row) {
  if (o.obs_code.size() > 3) {
    return text::fill("obs_code \"{}\" is longer than 3 bytes", text::decode_lossy(o.obs_code));
  }
  // The copy adds no terminator; after a code shorter than the field, the zero bytes from calloc
  // remain.
  std::memcpy(row.obs_code, o.obs_code.data(), o.obs_code.size());
  for (auto [field, name, value] :
       {std::tuple{&row.obs_id, "obs_id", std::string_view(o.obs_id)},
        std::tuple{&row.object_id, "object_id", object_id.value_or(std::string_view())},
        std::tuple{&row.ast_cat, "ast_cat", o.ast_cat ? std::string_view(*o.ast_cat) : std::string_view()}}) {
    // Each copy is stored in the row as soon as it exists, so a failure on a later string leaves
    // the earlier ones reachable for free_residual_rows.
    auto copy = owned_text_or_null(name, value);
    if (!copy) return copy.error();
    *field = *copy;
  }
  row.epoch_mjd_tdb = o.epoch_mjd_tdb;
  row.ra_residual_arcsec = o.ra_residual_arcsec;
  row.dec_residual_arcsec = o.dec_residual_arcsec;
  row.chi2 = o.chi2;
  row.dof = static_cast<std::int32_t>(o.dof);
  row.probability = o.probability;
  row.selected = o.selected ? 1 : 0;

  const auto& cov = o.residual_covariance;
  row.residual_cov_ra = cov ? (*cov)[0] : kRowNaN;
  row.residual_cov_dec = cov ? (*cov)[3] : kRowNaN;
  row.residual_cov_corr = cov ? correlation(*cov) : kRowNaN;

  const auto& decision = o.rejection;
  // -1 means that no rejection decision was recorded for this observation.
  row.rejection_reason = decision ? fit::rejection_reason_code(decision->reason) : -1;
  row.rejection_criterion = decision ? decision->chi2 : kRowNaN;
  row.rejection_threshold = decision ? decision->threshold : kRowNaN;
  // NaN covers two cases here: no decision at all, or a decision without this optional value.
  row.rejection_effective_threshold = decision ? decision->effective_threshold.value_or(kRowNaN) : kRowNaN;
  row.rejection_information_loss = decision ? decision->information_loss.value_or(kRowNaN) : kRowNaN;

  const auto& influence = o.influence;
  row.cooks_distance = influence ? influence->cooks_distance : kRowNaN;
  row.leverage = influence ? influence->leverage : kRowNaN;
  row.fractional_information = influence ? influence->fractional_information : kRowNaN;
  row.influence_information_loss = influence ? influence->information_loss : kRowNaN;

  const auto& track = o.track;
  row.along_track_arcsec = track ? track->along_track_arcsec : kRowNaN;
  row.cross_track_arcsec = track ? track->cross_track_arcsec : kRowNaN;
  row.along_track_error_arcsec = track ? track->along_track_error_arcsec : kRowNaN;
  row.cross_track_error_arcsec = track ? track->cross_track_error_arcsec : kRowNaN;
  row.track_position_angle_deg = track ? track->track_position_angle_deg : kRowNaN;
  // Needs the covariance flag as well as the track; element 1 is the off-diagonal term.
  row.along_cross_covariance_arcsec2 = track && track->has_covariance ? track->along_cross_covariance[1] : kRowNaN;

  const auto& radar = o.radar;
  row.radar_residual = radar ? radar->radar_residual : kRowNaN;
  row.radar_chi2 = radar ? radar->radar_chi2 : kRowNaN;
  row.radar_probability = radar ? radar->radar_probability : kRowNaN;
  row.radar_variance = radar ? radar->radar_variance.value_or(kRowNaN) : kRowNaN;
  // Without radar data the degrees of freedom are 0 and the kind reads as delay, so has_radar must
  // be consulted before either is used.
  row.radar_dof = radar ? static_cast<std::int32_t>(radar->radar_dof) : 0;
  row.has_radar = radar ? 1 : 0;
  row.radar_kind = radar && radar->radar_kind == observations::RadarKind::Doppler ? KORVANIS_RADAR_KIND_DOPPLER
                                                                                    : KORVANIS_RADAR_KIND_DELAY;
  return std::nullopt;
}

}  // namespace

std::expected<ResidualRows, std::string> residual_rows_to_c(std::span<const od::FitObservation> rows,
                                                            std::optional<std::string_view> object_id) {
  if (rows.empty()) return ResidualRows{};
  // Thrown rather than returned, so that callers meet an impossible size and a failed calloc the
  // same way.
  if (!fits_in_memory(rows.size(), sizeof(CResidual))) throw std::bad_alloc();
  auto* out = static_cast<CResidual*>(std::calloc(rows.size(), sizeof(CResidual)));
  if (out == nullptr) throw std::bad_alloc();
  try {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (auto refused = fill_row(rows[i], object_id, out[i])) {
        // The full row count is passed even though later rows are unfilled: their string pointers
        // are still null from calloc, and std::free ignores null.
        free_residual_rows(out, rows.size());
        return std::unexpected(text::fill("residual {}: {}", text::integer(i), *refused));
      }
    }
  } catch (...) {
    free_residual_rows(out, rows.size());
    throw;
  }
  return ResidualRows{out, rows.size()};
}

// The strings go first, because their pointers live inside the array. `count` must be the number
// of rows allocated, or the strings of the remaining rows are lost.
void free_residual_rows(CResidual* rows, std::size_t count) noexcept {
  if (rows == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::free(rows[i].obs_id);
    std::free(rows[i].object_id);
    std::free(rows[i].ast_cat);
  }
  std::free(rows);
}

}  // namespace korvanis::capi
