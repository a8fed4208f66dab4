/*
 * Turns arrays of fixed-layout C records into column tables. Each table is described by data: a
 * list giving every column its name, output kind, source and byte offset, plus the distance
 * between records. The conversion walks that list, and for each column steps through all records,
 * reads the bytes at the offset and appends to the buffer that belongs to the kind. Adding a
 * column of a known source is therefore a change to a list alone, provided that its source fits
 * the C field and its kind fits the source.
 */
#include "tables/records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fit/rejection.h"
#include "korvanis.h"
#include "parquet/buffers.h"
#include "text/utf8.h"

namespace korvanis::tables {

namespace {

using parquet::Kind;
using enum Source;

// The order of the entries is the order of the output columns; the C struct may be laid out
// differently. Fields are read as raw bytes, so the source must fit the field's C type: Text
// expects a pointer, whereas InlineCode expects the characters inside the record itself.
constexpr ColumnSpec kEphemerisColumns[] = {
    {"orbit_id", Kind::Text, Text, offsetof(CEphemerisEntry, orbit_id)},
    {"obs_code", Kind::Text, InlineCode, offsetof(CEphemerisEntry, obs_code)},
    {"epoch_mjd_tdb", Kind::Double, Double, offsetof(CEphemerisEntry, epoch_mjd_tdb)},
    {"ra_deg", Kind::Double, Double, offsetof(CEphemerisEntry, ra_deg)},
    {"dec_deg", Kind::Double, Double, offsetof(CEphemerisEntry, dec_deg)},
    {"rho_au", Kind::Double, Double, offsetof(CEphemerisEntry, rho_au)},
    {"vrho_au_day", Kind::Double, Double, offsetof(CEphemerisEntry, vrho_au_day)},
    {"vra_deg_day", Kind::Double, Double, offsetof(CEphemerisEntry, vra_deg_day)},
    {"vdec_deg_day", Kind::Double, Double, offsetof(CEphemerisEntry, vdec_deg_day)},
    {"light_time_days", Kind::Double, Double, offsetof(CEphemerisEntry, light_time_days)},
    {"phase_angle_deg", Kind::Double, Double, offsetof(CEphemerisEntry, phase_angle_deg)},
    {"elongation_deg", Kind::Double, Double, offsetof(CEphemerisEntry, elongation_deg)},
    {"heliocentric_distance_au", Kind::Double, Double, offsetof(CEphemerisEntry, heliocentric_distance_au)},
    {"mag", Kind::Double, Double, offsetof(CEphemerisEntry, mag)},
    {"mag_sigma", Kind::Double, Double, offsetof(CEphemerisEntry, mag_sigma)},
    {"zenith_angle_deg", Kind::Double, Double, offsetof(CEphemerisEntry, zenith_angle_deg)},
    {"azimuth_deg", Kind::Double, Double, offsetof(CEphemerisEntry, azimuth_deg)},
    {"hour_angle_deg", Kind::Double, Double, offsetof(CEphemerisEntry, hour_angle_deg)},
    {"lunar_elongation_deg", Kind::Double, Double, offsetof(CEphemerisEntry, lunar_elongation_deg)},
    {"position_angle_deg", Kind::Double, Double, offsetof(CEphemerisEntry, position_angle_deg)},
    {"sky_rate_deg_day", Kind::Double, Double, offsetof(CEphemerisEntry, sky_rate_deg_day)},
};

// The two KindByte columns are single bytes in the record and widen to Int32 in the table. The
// column resolved_kind is the one whose name differs from its field, regime_resolved_kind;
// elsewhere in this list they agree.
constexpr ColumnSpec kEventColumns[] = {
    {"orbit_id", Kind::Text, Text, offsetof(CEventRecord, orbit_id)},
    {"event_type", Kind::Text, Text, offsetof(CEventRecord, event_type)},
    {"body", Kind::Text, Text, offsetof(CEventRecord, body)},
    {"body_naif_id", Kind::Int32, Int32, offsetof(CEventRecord, body_naif_id)},
    {"epoch_mjd_tdb", Kind::Double, Double, offsetof(CEventRecord, epoch_mjd_tdb)},
    {"distance_au", Kind::Double, Double, offsetof(CEventRecord, distance_au)},
    {"distance_km", Kind::Double, Double, offsetof(CEventRecord, distance_km)},
    {"relative_velocity_au_day", Kind::Double, Double, offsetof(CEventRecord, relative_velocity_au_day)},
    {"two_body_energy", Kind::Double, Double, offsetof(CEventRecord, two_body_energy)},
    {"jacobi_constant", Kind::Double, Double, offsetof(CEventRecord, jacobi_constant)},
    {"jacobi_constant_sigma", Kind::Double, Double, offsetof(CEventRecord, jacobi_constant_sigma)},
    {"jacobi_constant_l1", Kind::Double, Double, offsetof(CEventRecord, jacobi_constant_l1)},
    {"jacobi_constant_l2", Kind::Double, Double, offsetof(CEventRecord, jacobi_constant_l2)},
    {"n_periapses", Kind::Int32, Int32, offsetof(CEventRecord, n_periapses)},
    {"impact_latitude_deg", Kind::Double, Double, offsetof(CEventRecord, impact_latitude_deg)},
    {"impact_longitude_deg", Kind::Double, Double, offsetof(CEventRecord, impact_longitude_deg)},
    {"impact_altitude_km", Kind::Double, Double, offsetof(CEventRecord, impact_altitude_km)},
    {"shadow_fraction", Kind::Double, Double, offsetof(CEventRecord, shadow_fraction)},
    {"illumination", Kind::Double, Double, offsetof(CEventRecord, illumination)},
    {"relative_x", Kind::Double, Double, offsetof(CEventRecord, relative_x)},
    {"relative_y", Kind::Double, Double, offsetof(CEventRecord, relative_y)},
    {"relative_z", Kind::Double, Double, offsetof(CEventRecord, relative_z)},
    {"relative_vx", Kind::Double, Double, offsetof(CEventRecord, relative_vx)},
    {"relative_vy", Kind::Double, Double, offsetof(CEventRecord, relative_vy)},
    {"relative_vz", Kind::Double, Double, offsetof(CEventRecord, relative_vz)},
    {"effective_radius_au", Kind::Double, Double, offsetof(CEventRecord, effective_radius_au)},
    {"effective_radius_km", Kind::Double, Double, offsetof(CEventRecord, effective_radius_km)},
    {"sigma_distance_au", Kind::Double, Double, offsetof(CEventRecord, sigma_distance_au)},
    {"ip_linear", Kind::Double, Double, offsetof(CEventRecord, ip_linear)},
    {"ip_second_order", Kind::Double, Double, offsetof(CEventRecord, ip_second_order)},
    {"nonlinearity", Kind::Double, Double, offsetof(CEventRecord, nonlinearity)},
    {"ip_agm", Kind::Double, Double, offsetof(CEventRecord, ip_agm)},
    {"ip_mc", Kind::Double, Double, offsetof(CEventRecord, ip_mc)},
    {"previous_kind", Kind::Int32, KindByte, offsetof(CEventRecord, previous_kind)},
    {"resolved_kind", Kind::Int32, KindByte, offsetof(CEventRecord, regime_resolved_kind)},
    {"kappa", Kind::Double, Double, offsetof(CEventRecord, kappa)},
    {"threshold_below", Kind::Double, Double, offsetof(CEventRecord, threshold_below)},
    {"threshold_above", Kind::Double, Double, offsetof(CEventRecord, threshold_above)},
};

// The two counts are unsigned in the record but signed in the table, which makes this the one list
// here whose conversion can fail. In the text columns a null pointer and an empty string both come
// out as empty text, so a reader of the table cannot tell them apart.
constexpr ColumnSpec kFitSummaryColumns[] = {
    {"object_id", Kind::Text, Text, offsetof(CFitSummary, object_id)},
    {"status", Kind::Text, Text, offsetof(CFitSummary, status)},
    {"converged", Kind::Boolean, Flag, offsetof(CFitSummary, converged)},
    {"iterations", Kind::Int32, Int32, offsetof(CFitSummary, iterations)},
    {"n_obs", Kind::Int64, UInt64, offsetof(CFitSummary, n_obs)},
    {"n_selected", Kind::Int64, UInt64, offsetof(CFitSummary, n_selected)},
    {"rms_ra_arcsec", Kind::Double, Double, offsetof(CFitSummary, rms_ra_arcsec)},
    {"rms_dec_arcsec", Kind::Double, Double, offsetof(CFitSummary, rms_dec_arcsec)},
    {"reduced_chi2", Kind::Double, Double, offsetof(CFitSummary, reduced_chi2)},
    {"fit_acceptable", Kind::Boolean, Flag, offsetof(CFitSummary, fit_acceptable)},
    {"extrapolation_acceptable", Kind::Boolean, Flag, offsetof(CFitSummary, extrapolation_acceptable)},
    {"selection_fraction_ok", Kind::Boolean, Flag, offsetof(CFitSummary, selection_fraction_ok)},
    {"selection_fraction", Kind::Double, Double, offsetof(CFitSummary, selection_fraction)},
    {"selection_fraction_threshold", Kind::Double, Double, offsetof(CFitSummary, selection_fraction_threshold)},
    {"selected_arc_coverage_ok", Kind::Boolean, Flag, offsetof(CFitSummary, selected_arc_coverage_ok)},
    {"selected_arc_days", Kind::Double, Double, offsetof(CFitSummary, selected_arc_days)},
    {"selected_arc_fraction", Kind::Double, Double, offsetof(CFitSummary, selected_arc_fraction)},
    {"selected_arc_fraction_threshold", Kind::Double, Double, offsetof(CFitSummary, selected_arc_fraction_threshold)},
    {"trailing_gap_ok", Kind::Boolean, Flag, offsetof(CFitSummary, trailing_gap_ok)},
    {"trailing_gap_days", Kind::Double, Double, offsetof(CFitSummary, trailing_gap_days)},
    {"trailing_gap_threshold_days", Kind::Double, Double, offsetof(CFitSummary, trailing_gap_threshold_days)},
    {"fractional_sigma_a_ok", Kind::Boolean, Flag, offsetof(CFitSummary, fractional_sigma_a_ok)},
    {"fractional_sigma_a", Kind::Double, Double, offsetof(CFitSummary, fractional_sigma_a)},
    {"fractional_sigma_a_threshold", Kind::Double, Double, offsetof(CFitSummary, fractional_sigma_a_threshold)},
    {"solve_for_width", Kind::Int32, Int32, offsetof(CFitSummary, solve_for_width)},
    {"error", Kind::Text, Text, offsetof(CFitSummary, error)},
};

// The last two entries share one offset on purpose: has_radar reads that byte alone, while
// radar_kind reads it and the byte after it, so the C struct has to keep those two bytes adjacent.
// The positions in this list are also what residual_key_order returns, so moving an entry changes
// its result.
constexpr ColumnSpec kResidualColumns[] = {
    {"object_id", Kind::Text, Text, offsetof(CResidual, object_id)},
    {"obs_id", Kind::Text, Text, offsetof(CResidual, obs_id)},
    {"obs_code", Kind::Text, InlineTrimmed, offsetof(CResidual, obs_code)},
    {"ast_cat", Kind::Text, Text, offsetof(CResidual, ast_cat)},
    {"epoch_mjd_tdb", Kind::Double, Double, offsetof(CResidual, epoch_mjd_tdb)},
    {"ra_residual_arcsec", Kind::Double, Double, offsetof(CResidual, ra_residual_arcsec)},
    {"dec_residual_arcsec", Kind::Double, Double, offsetof(CResidual, dec_residual_arcsec)},
    {"chi2", Kind::Double, Double, offsetof(CResidual, chi2)},
    {"dof", Kind::Int32, Int32, offsetof(CResidual, dof)},
    {"probability", Kind::Double, Double, offsetof(CResidual, probability)},
    {"selected", Kind::Boolean, Flag, offsetof(CResidual, selected)},
    {"residual_cov_ra", Kind::Double, Double, offsetof(CResidual, residual_cov_ra)},
    {"residual_cov_dec", Kind::Double, Double, offsetof(CResidual, residual_cov_dec)},
    {"residual_cov_corr", Kind::Double, Double, offsetof(CResidual, residual_cov_corr)},
    {"rejection_reason", Kind::Text, Reason, offsetof(CResidual, rejection_reason)},
    {"rejection_criterion", Kind::Double, Double, offsetof(CResidual, rejection_criterion)},
    {"rejection_threshold", Kind::Double, Double, offsetof(CResidual, rejection_threshold)},
    {"rejection_effective_threshold", Kind::Double, Double, offsetof(CResidual, rejection_effective_threshold)},
    {"rejection_information_loss", Kind::Double, Double, offsetof(CResidual, rejection_information_loss)},
    {"cooks_distance", Kind::Double, Double, offsetof(CResidual, cooks_distance)},
    {"leverage", Kind::Double, Double, offsetof(CResidual, leverage)},
    {"fractional_information", Kind::Double, Double, offsetof(CResidual, fractional_information)},
    {"along_track_arcsec", Kind::Double, Double, offsetof(CResidual, along_track_arcsec)},
    {"cross_track_arcsec", Kind::Double, Double, offsetof(CResidual, cross_track_arcsec)},
    {"along_track_error_arcsec", Kind::Double, Double, offsetof(CResidual, along_track_error_arcsec)},
    {"cross_track_error_arcsec", Kind::Double, Double, offsetof(CResidual, cross_track_error_arcsec)},
    {"track_position_angle_deg", Kind::Double, Double, offsetof(CResidual, track_position_angle_deg)},
    {"influence_information_loss", Kind::Double, Double, offsetof(CResidual, influence_information_loss)},
    {"along_cross_covariance_arcsec2", Kind::Double, Double, offsetof(CResidual, along_cross_covariance_arcsec2)},
    {"radar_residual", Kind::Double, Double, offsetof(CResidual, radar_residual)},
    {"radar_chi2", Kind::Double, Double, offsetof(CResidual, radar_chi2)},
    {"radar_probability", Kind::Double, Double, offsetof(CResidual, radar_probability)},
    {"radar_variance", Kind::Double, Double, offsetof(CResidual, radar_variance)},
    {"radar_dof", Kind::Int32, Int32, offsetof(CResidual, radar_dof)},
    {"has_radar", Kind::Boolean, Flag, offsetof(CResidual, has_radar)},
    {"radar_kind", Kind::Text, RadarKind, offsetof(CResidual, has_radar)},
};

// Copying the bytes avoids reading through a cast pointer, which would depend on alignment and
// aliasing. T must be trivially copyable and as wide as the field: a double takes 8 bytes from the
// offset, whatever is stored there.
template <class T>
T field_at(const std::byte* record, std::size_t offset) {
  T v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

}  // namespace

// The number is the stride in bytes from one record to the next. It is written out and not taken
// from sizeof, so a change to a C struct's size needs the same change here; otherwise every record
// after the first would be read from the wrong place.
const TableSpec kEphemerisTable{kEphemerisColumns, 800};
const TableSpec kEventTable{kEventColumns, 304};
const TableSpec kFitSummaryTable{kFitSummaryColumns, 184};
const TableSpec kResidualTable{kResidualColumns, 272};

// Gives the positions in kResidualColumns sorted by column name; the list itself keeps its order.
// The result starts 28, 22, 24, 3, for along_cross_covariance_arcsec2, along_track_arcsec,
// along_track_error_arcsec and ast_cat.
std::vector<std::size_t> residual_key_order() {
  std::vector<std::size_t> order(std::size(kResidualColumns));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The views make this a comparison of characters. No two names in the list are equal, so the
  // unstable sort still gives one fixed result.
  std::sort(order.begin(), order.end(), [](auto a, auto b) {
    return std::string_view(kResidualColumns[a].name) < std::string_view(kResidualColumns[b].name);
  });
  return order;
}

// A null record pointer gives a table with all its columns and no rows, whatever n says. On error
// the partly filled table is dropped and only the message is returned.
std::expected<ResultTable, std::string> table_from_records(const TableSpec& spec, const void* records,
                                                           std::size_t n) {
  ResultTable table;
  table.rows = records == nullptr ? 0 : n;
  table.columns.resize(spec.columns.size());
  for (std::size_t c = 0; c < spec.columns.size(); ++c) {
    const ColumnSpec& col = spec.columns[c];
    table.fields.push_back({col.name, col.kind, false});
    parquet::Column& out = table.columns[c];
    // Text needs one offset more than it has rows, since each string lies between two offsets:
    // three strings take four. Integers of both widths and booleans share the ints buffer.
    if (col.kind == Kind::Double) parquet::reserve_buffer(out.reals, table.rows);
    else if (col.kind == Kind::Text) parquet::reserve_buffer(out.offsets, table.rows + 1);
    else parquet::reserve_buffer(out.ints, table.rows);
    for (std::size_t r = 0; r < table.rows; ++r) {
      // For events, with a stride of 304, row 3 starts 912 bytes in; the column's offset is added
      // to that.
      const std::byte* record = static_cast<const std::byte*>(records) + r * spec.stride;
      // The source decides how bytes are read and which buffer is filled, while the reservation
      // above went by kind. The two must agree, or values land in a buffer that the column's kind
      // does not use.
      switch (col.source) {
        case Text: {
          // The record holds only the pointer, so the characters it points to must still be alive
          // during this call.
          const char* p = field_at<const char*>(record, col.offset);
          out.push_text(p == nullptr ? std::string() : text::decode_lossy(p));
          break;
        }
        case InlineCode:
        case InlineTrimmed: {
          // The view has a fixed length of 4 because a code that fills the field leaves no room
          // for a terminator.
          std::string_view code(reinterpret_cast<const char*>(record + col.offset), 4);
          // InlineCode ends at the first NUL, InlineTrimmed drops only trailing ones: the bytes A,
          // NUL, B, NUL give "A" in the first case, and A, NUL, B in the second. With no NUL both
          // keep all four characters. For four NULs find_last_not_of returns npos, and adding 1
          // wraps to 0, which gives empty text.
          if (col.source == InlineCode) code = code.substr(0, code.find('\0'));
          else code = code.substr(0, code.find_last_not_of('\0') + 1);
          out.push_text(text::decode_lossy(code));
          break;
        }
        case Double: out.reals.push_back(field_at<double>(record, col.offset)); break;
        case Int32: out.ints.push_back(field_at<std::int32_t>(record, col.offset)); break;
        case KindByte: {
          // The byte 255 becomes -1; other values pass unchanged, so 254 stays 254.
          auto b = field_at<std::uint8_t>(record, col.offset);
          out.ints.push_back(b == 255 ? -1 : b);
          break;
        }
        // Read as a byte and not as bool, because a bool holding anything but 0 or 1 is undefined
        // behaviour; a byte of 2 counts as true here.
        case Flag: out.ints.push_back(field_at<std::uint8_t>(record, col.offset) != 0); break;
        case UInt64: {
          // The limit is compared as unsigned, before the cast. 9223372036854775807 still passes;
          // one more would turn into a negative count, so it fails the whole table with the column
          // and the zero-based row in the message.
          auto v = field_at<std::uint64_t>(record, col.offset);
          if (v > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected("column " + std::string(col.name) + " row " + std::to_string(r) +
                                   " holds " + std::to_string(v) + ", more than a signed 64-bit count can hold");
          out.ints.push_back(static_cast<std::int64_t>(v));
          break;
        }
        case Reason: {
          // A code without a name is written as not_evaluated, so this column has text in each
          // row.
          auto code = field_at<std::int32_t>(record, col.offset);
          out.push_text(fit::rejection_reason_name(code).value_or("not_evaluated"));
          break;
        }
        case RadarKind: {
          // The first byte decides whether there is a kind at all. The bytes 1, 1 give doppler and
          // 1, 0 give delay, as does any second value other than 1; with 0 first, the text is
          // empty whatever follows.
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
