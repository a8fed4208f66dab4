#include "tables/records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/utf8.h"

namespace korvanis::tables {

namespace {

using parquet::Kind;
using enum Source;

constexpr ColumnSpec kEphemerisColumns[] = {
    {"orbit_id", Kind::Text, Text, 0},
    {"obs_code", Kind::Text, InlineCode, 160},
    {"epoch_mjd_tdb", Kind::Double, Double, 8},
    {"ra_deg", Kind::Double, Double, 16},
    {"dec_deg", Kind::Double, Double, 24},
    {"rho_au", Kind::Double, Double, 32},
    {"vrho_au_day", Kind::Double, Double, 40},
    {"vra_deg_day", Kind::Double, Double, 48},
    {"vdec_deg_day", Kind::Double, Double, 56},
    {"light_time_days", Kind::Double, Double, 64},
    {"phase_angle_deg", Kind::Double, Double, 72},
    {"elongation_deg", Kind::Double, Double, 80},
    {"heliocentric_distance_au", Kind::Double, Double, 88},
    {"mag", Kind::Double, Double, 96},
    {"mag_sigma", Kind::Double, Double, 104},
    {"zenith_angle_deg", Kind::Double, Double, 112},
    {"azimuth_deg", Kind::Double, Double, 120},
    {"hour_angle_deg", Kind::Double, Double, 128},
    {"lunar_elongation_deg", Kind::Double, Double, 136},
    {"position_angle_deg", Kind::Double, Double, 144},
    {"sky_rate_deg_day", Kind::Double, Double, 152},
};

constexpr ColumnSpec kEventColumns[] = {
    {"orbit_id", Kind::Text, Text, 8},
    {"event_type", Kind::Text, Text, 0},
    {"body", Kind::Text, Text, 24},
    {"body_naif_id", Kind::Int32, Int32, 32},
    {"epoch_mjd_tdb", Kind::Double, Double, 40},
    {"distance_au", Kind::Double, Double, 48},
    {"distance_km", Kind::Double, Double, 56},
    {"relative_velocity_au_day", Kind::Double, Double, 64},
    {"two_body_energy", Kind::Double, Double, 104},
    {"jacobi_constant", Kind::Double, Double, 112},
    {"jacobi_constant_sigma", Kind::Double, Double, 120},
    {"jacobi_constant_l1", Kind::Double, Double, 128},
    {"jacobi_constant_l2", Kind::Double, Double, 136},
    {"n_periapses", Kind::Int32, Int32, 144},
    {"impact_latitude_deg", Kind::Double, Double, 152},
    {"impact_longitude_deg", Kind::Double, Double, 160},
    {"impact_altitude_km", Kind::Double, Double, 168},
    {"shadow_fraction", Kind::Double, Double, 176},
    {"illumination", Kind::Double, Double, 184},
    {"relative_x", Kind::Double, Double, 192},
    {"relative_y", Kind::Double, Double, 200},
    {"relative_z", Kind::Double, Double, 208},
    {"relative_vx", Kind::Double, Double, 216},
    {"relative_vy", Kind::Double, Double, 224},
    {"relative_vz", Kind::Double, Double, 232},
    {"effective_radius_au", Kind::Double, Double, 240},
    {"effective_radius_km", Kind::Double, Double, 248},
    {"sigma_distance_au", Kind::Double, Double, 256},
    {"ip_linear", Kind::Double, Double, 264},
    {"ip_second_order", Kind::Double, Double, 272},
    {"nonlinearity", Kind::Double, Double, 280},
    {"ip_agm", Kind::Double, Double, 288},
    {"ip_mc", Kind::Double, Double, 296},
    {"previous_kind", Kind::Int32, KindByte, 72},
    {"resolved_kind", Kind::Int32, KindByte, 73},
    {"kappa", Kind::Double, Double, 80},
    {"threshold_below", Kind::Double, Double, 88},
    {"threshold_above", Kind::Double, Double, 96},
};

constexpr ColumnSpec kFitSummaryColumns[] = {
    {"object_id", Kind::Text, Text, 0},
    {"status", Kind::Text, Text, 8},
    {"converged", Kind::Boolean, Flag, 16},
    {"iterations", Kind::Int32, Int32, 20},
    {"n_obs", Kind::Int64, UInt64, 24},
    {"n_selected", Kind::Int64, UInt64, 32},
    {"rms_ra_arcsec", Kind::Double, Double, 40},
    {"rms_dec_arcsec", Kind::Double, Double, 48},
    {"reduced_chi2", Kind::Double, Double, 56},
    {"fit_acceptable", Kind::Boolean, Flag, 64},
    {"extrapolation_acceptable", Kind::Boolean, Flag, 65},
    {"selection_fraction_ok", Kind::Boolean, Flag, 66},
    {"selection_fraction", Kind::Double, Double, 72},
    {"selection_fraction_threshold", Kind::Double, Double, 80},
    {"selected_arc_coverage_ok", Kind::Boolean, Flag, 88},
    {"selected_arc_days", Kind::Double, Double, 96},
    {"selected_arc_fraction", Kind::Double, Double, 104},
    {"selected_arc_fraction_threshold", Kind::Double, Double, 112},
    {"trailing_gap_ok", Kind::Boolean, Flag, 120},
    {"trailing_gap_days", Kind::Double, Double, 128},
    {"trailing_gap_threshold_days", Kind::Double, Double, 136},
    {"fractional_sigma_a_ok", Kind::Boolean, Flag, 144},
    {"fractional_sigma_a", Kind::Double, Double, 152},
    {"fractional_sigma_a_threshold", Kind::Double, Double, 160},
    {"solve_for_width", Kind::Int32, Int32, 168},
    {"error", Kind::Text, Text, 176},
};

constexpr ColumnSpec kResidualColumns[] = {
    {"object_id", Kind::Text, Text, 8},
    {"obs_id", Kind::Text, Text, 0},
    {"obs_code", Kind::Text, InlineTrimmed, 16},
    {"ast_cat", Kind::Text, Text, 24},
    {"epoch_mjd_tdb", Kind::Double, Double, 32},
    {"ra_residual_arcsec", Kind::Double, Double, 40},
    {"dec_residual_arcsec", Kind::Double, Double, 48},
    {"chi2", Kind::Double, Double, 56},
    {"dof", Kind::Int32, Int32, 64},
    {"probability", Kind::Double, Double, 72},
    {"selected", Kind::Boolean, Flag, 80},
    {"residual_cov_ra", Kind::Double, Double, 88},
    {"residual_cov_dec", Kind::Double, Double, 96},
    {"residual_cov_corr", Kind::Double, Double, 104},
    {"rejection_reason", Kind::Text, Reason, 112},
    {"rejection_criterion", Kind::Double, Double, 120},
    {"rejection_threshold", Kind::Double, Double, 128},
    {"rejection_effective_threshold", Kind::Double, Double, 136},
    {"rejection_information_loss", Kind::Double, Double, 144},
    {"cooks_distance", Kind::Double, Double, 152},
    {"leverage", Kind::Double, Double, 160},
    {"fractional_information", Kind::Double, Double, 168},
    {"along_track_arcsec", Kind::Double, Double, 176},
    {"cross_track_arcsec", Kind::Double, Double, 184},
    {"along_track_error_arcsec", Kind::Double, Double, 192},
    {"cross_track_error_arcsec", Kind::Double, Double, 200},
    {"track_position_angle_deg", Kind::Double, Double, 208},
    {"influence_information_loss", Kind::Double, Double, 216},
    {"along_cross_covariance_arcsec2", Kind::Double, Double, 224},
    {"radar_residual", Kind::Double, Double, 232},
    {"radar_chi2", Kind::Double, Double, 240},
    {"radar_probability", Kind::Double, Double, 248},
    {"radar_variance", Kind::Double, Double, 256},
    {"radar_dof", Kind::Int32, Int32, 264},
    {"has_radar", Kind::Boolean, Flag, 268},
    {"radar_kind", Kind::Text, RadarKind, 268},
};

// Verdicts of the outlier rejection, by code.
constexpr std::string_view kReasons[] = {
    "accepted", "chi_squared", "sigma_clip", "cooks_distance", "adaptive", "unsupported_observatory", "cmc2003",
    "radar_observations_unsupported", "occultation_observations_unsupported", "outside_arc", "non_finite_chi2",
    "missing_jacobian", "spacecraft_kernel_missing", "observer_construction_failed", "never_absorbed",
    "per_observation_site_required",
};

template <class T>
T field_at(const std::byte* record, std::size_t offset) {
  T v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

}  // namespace

const TableSpec kEphemerisTable{kEphemerisColumns, 800};
const TableSpec kEventTable{kEventColumns, 304};
const TableSpec kFitSummaryTable{kFitSummaryColumns, 184};
const TableSpec kResidualTable{kResidualColumns, 272};

std::vector<std::size_t> residual_key_order() {
  std::vector<std::size_t> order(std::size(kResidualColumns));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [](auto a, auto b) {
    return std::string_view(kResidualColumns[a].name) < std::string_view(kResidualColumns[b].name);
  });
  return order;
}

std::expected<ResultTable, std::string> table_from_records(const TableSpec& spec, const void* records,
                                                           std::size_t n) {
  ResultTable table;
  table.rows = records == nullptr ? 0 : n;
  table.columns.resize(spec.columns.size());
  for (std::size_t c = 0; c < spec.columns.size(); ++c) {
    const ColumnSpec& col = spec.columns[c];
    table.fields.push_back({col.name, col.kind, false});
    parquet::Column& out = table.columns[c];
    if (col.kind == Kind::Double) out.reals.reserve(table.rows);
    else if (col.kind == Kind::Text) out.offsets.reserve(table.rows + 1);
    else out.ints.reserve(table.rows);
    for (std::size_t r = 0; r < table.rows; ++r) {
      const std::byte* record = static_cast<const std::byte*>(records) + r * spec.stride;
      switch (col.source) {
        case Text: {
          const char* p = field_at<const char*>(record, col.offset);
          out.push_text(p == nullptr ? std::string() : text::decode_lossy(p));
          break;
        }
        case InlineCode:
        case InlineTrimmed: {
          std::string_view code(reinterpret_cast<const char*>(record + col.offset), 4);
          if (col.source == InlineCode) code = code.substr(0, code.find('\0'));
          else code = code.substr(0, code.find_last_not_of('\0') + 1);
          out.push_text(text::decode_lossy(code));
          break;
        }
        case Double: out.reals.push_back(field_at<double>(record, col.offset)); break;
        case Int32: out.ints.push_back(field_at<std::int32_t>(record, col.offset)); break;
        case KindByte: {
          auto b = field_at<std::uint8_t>(record, col.offset);
          out.ints.push_back(b == 255 ? -1 : b);
          break;
        }
        case Flag: out.ints.push_back(field_at<std::uint8_t>(record, col.offset) != 0); break;
        case UInt64: {
          auto v = field_at<std::uint64_t>(record, col.offset);
          if (v > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected("column " + std::string(col.name) + " row " + std::to_string(r) +
                                   " holds " + std::to_string(v) + ", more than a signed 64-bit count can hold");
          out.ints.push_back(static_cast<std::int64_t>(v));
          break;
        }
        case Reason: {
          auto code = field_at<std::int32_t>(record, col.offset);
          out.push_text(code >= 0 && code < static_cast<std::int32_t>(std::size(kReasons)) ? kReasons[code]
                                                                                            : "not_evaluated");
          break;
        }
        case RadarKind: {
          bool has = field_at<std::uint8_t>(record, col.offset) != 0;
          auto kind = field_at<std::uint8_t>(record, col.offset + 1);
          out.push_text(!has ? "" : kind == 1 ? "doppler" : "delay");
          break;
        }
      }
    }
  }
  return table;
}

}  // namespace korvanis::tables
