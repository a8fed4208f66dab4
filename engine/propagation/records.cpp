/*
 * Reads common fields out of propagation records of differing kinds, and turns the records of a
 * backward leg into what forward time would show. The accessors visit the variant, with separate
 * handling for a possible impact, whose epoch, orbit id and body sit inside an owned inner object.
 * Reversal works in two passes: it first collects capture positions and periapsis counts, then
 * mirrors each record in place and writes the counts back, since mirroring a lone record cannot
 * know them. Nothing here reorders records.
 */
#include "propagation/records.h"

#include <unordered_map>
#include <vector>

#include "text/fault.h"
#include "text/format.h"
#include "text/overloaded.h"

namespace korvanis::propagation {

using namespace integrators;  // the record kinds

// Looks the tag up by the variant's alternative index, so the table must follow the order of the
// alternatives: index 1 gives tag 2, index 3 gives tag 5. The assertion checks only the number of
// entries, so swapping two alternatives still compiles but changes the tags.
std::uint8_t record_tag(const PropagationRecord& record) noexcept {
  static constexpr std::uint8_t kTags[] = {0, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  static_assert(std::size(kTags) == std::variant_size_v<PropagationRecord>);
  return kTags[record.index()];
}

time::Epoch record_epoch_slot(const PropagationRecord& record) {
  return std::visit(Overloaded{
                        [](const PossibleImpactRecord& r) {
                          // The epoch lives in the inner object, so an empty one has no epoch to
                          // return and is a fault.
                          if (!r.impact) fault("possible-impact record without its possible impact");
                          return r.impact->t_ca;
                        },
                        [](const auto& r) { return r.epoch; },
                    },
                    record);
}

double record_epoch_tdb(const PropagationRecord& record) { return record_epoch_slot(record).mjd_tdb(); }

// Returns a reference into the record, valid only while the record lives and its id is unchanged.
// Both lambdas spell out the reference return type; with a deduced one they would return copies
// and the result would dangle.
const std::string& record_orbit_id(const PropagationRecord& record) {
  return std::visit(Overloaded{
                        [](const PossibleImpactRecord& r) -> const std::string& {
                          if (!r.impact) fault("possible-impact record without its possible impact");
                          return r.impact->orbit_id;
                        },
                        [](const auto& r) -> const std::string& { return r.orbit_id; },
                    },
                    record);
}

std::optional<coords::Origin> record_body(const PropagationRecord& record) {
  return std::visit(Overloaded{
                        [](const PossibleImpactRecord& r) -> std::optional<coords::Origin> {
                          // Unlike the epoch and orbit id, the body is optional, so an empty
                          // possible impact yields none here instead of a fault.
                          if (!r.impact) return std::nullopt;
                          return r.impact->body;
                        },
                        [](const auto& r) -> std::optional<coords::Origin> {
                          // Tests at compile time whether the kind has a body field, so a new kind
                          // with one is picked up without a change here.
                          if constexpr (requires { r.body; }) {
                            return r.body;
                          } else {
                            return std::nullopt;
                          }
                        },
                    },
                    record);
}

namespace {
std::string lagrange_text(const LagrangeFields& r, const char* sense) {
  // The stored index counts from zero while the text counts from one: index 2 with sense "entry"
  // gives "lagrange_point_L3_entry", and index 4 is the last valid one.
  if (r.lagrange_point > 4)
    fault("lagrange point index " + text::integer(static_cast<int>(r.lagrange_point)) + " above 4");
  return text::fill("lagrange_point_L{}_{}", text::integer(r.lagrange_point + 1), sense);
}
}  // namespace

std::optional<std::string> record_event_text(const PropagationRecord& record) {
  using R = std::optional<std::string>;
  // There is no generic fallback, so a new kind that converts to none of these parameters stops
  // the build until its text is decided. The ThresholdFields handler serves the kinds derived from
  // it that have no handler of their own.
  return std::visit(Overloaded{
                        [](const PeriapsisRecord&) -> R { return "periapsis"; },
                        [](const CloseApproachStartRecord&) -> R { return "close_approach_start"; },
                        [](const CloseApproachEndRecord&) -> R { return "close_approach_end"; },
                        [](const AtmosphericEntryRecord&) -> R { return "atmospheric_entry"; },
                        [](const AtmosphericExitRecord&) -> R { return "atmospheric_exit"; },
                        [](const ImpactRecord&) -> R { return "impact"; },
                        [](const PossibleImpactRecord&) -> R { return "possible_impact"; },
                        [](const ThresholdFields&) -> R { return std::nullopt; },
                        [](const KeyholeRecord&) -> R { return std::nullopt; },
                        [](const BifurcationRecord&) -> R { return std::nullopt; },
                        [](const CovarianceRegimeChangeRecord&) -> R { return "covariance_regime_change"; },
                        [](const CaptureStartRecord&) -> R { return "capture_start"; },
                        [](const CaptureEndRecord&) -> R { return "capture_end"; },
                        [](const ShadowEntryRecord&) -> R { return "shadow_entry"; },
                        [](const ShadowExitRecord&) -> R { return "shadow_exit"; },
                        [](const LagrangeEntryRecord& r) -> R { return lagrange_text(r, "entry"); },
                        [](const LagrangeExitRecord& r) -> R { return lagrange_text(r, "exit"); },
                        [](const EphemerisOverlapRecord&) -> R { return "ephemeris_overlap"; },
                        [](const CentralPeriapseRecord&) -> R { return "central_periapse"; },
                    },
                    record);
}

// Epoch and body carry over; only the sense of the event changes. Mirroring twice does not restore
// every record: a capture end loses its periapsis count, and an atmospheric entry loses the fields
// an exit lacks.
PropagationRecord time_mirror_record(const PropagationRecord& record) {
  return std::visit(
      Overloaded{
          [](const CloseApproachStartRecord& r) -> PropagationRecord { return CloseApproachEndRecord{r}; },
          [](const CloseApproachEndRecord& r) -> PropagationRecord { return CloseApproachStartRecord{r}; },
          [](const AtmosphericEntryRecord& r) -> PropagationRecord {
            return AtmosphericExitRecord{r.orbit_id, r.body_name, r.object_id, r.epoch, r.body, r.distance_au};
          },
          [](const AtmosphericExitRecord& r) -> PropagationRecord {
            AtmosphericEntryRecord out;
            out.orbit_id = r.orbit_id;
            out.body_name = r.body_name;
            out.object_id = r.object_id;
            out.epoch = r.epoch;
            out.body = r.body;
            out.distance_au = r.distance_au;
            return out;
          },
          [](const CaptureStartRecord& r) -> PropagationRecord {
            CaptureEndRecord out;
            // Assigns only the shared base part; the count, which a start does not have, is set
            // separately below.
            static_cast<CaptureFields&>(out) = r;
            out.n_periapses = 0;
            return out;
          },
          [](const CaptureEndRecord& r) -> PropagationRecord {
            return CaptureStartRecord{static_cast<const CaptureFields&>(r)};
          },
          [](const ShadowEntryRecord& r) -> PropagationRecord { return ShadowExitRecord{r}; },
          [](const ShadowExitRecord& r) -> PropagationRecord { return ShadowEntryRecord{r}; },
          [](const LagrangeEntryRecord& r) -> PropagationRecord { return LagrangeExitRecord{r}; },
          [](const LagrangeExitRecord& r) -> PropagationRecord { return LagrangeEntryRecord{r}; },
          [&record](const auto&) -> PropagationRecord { return record; },
      },
      record);
}

void reverse_event_records(std::span<PropagationRecord> records) {
  if (records.empty()) return;
  std::unordered_map<std::string, std::vector<std::size_t>> starts;
  std::unordered_map<std::string, std::vector<std::uint32_t>> counts;
  // This pass must come before the mirroring, which turns each capture end into a start and so
  // discards its count. The saved indices stay valid because records are replaced in place.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (const auto* s = std::get_if<CaptureStartRecord>(&records[i])) starts[s->body_name].push_back(i);
    if (const auto* e = std::get_if<CaptureEndRecord>(&records[i])) counts[e->body_name].push_back(e->n_periapses);
  }
  for (PropagationRecord& record : records) record = time_mirror_record(record);
  // Pairs by order within one body. Records start, end (3), start, end (1) become end, start, end,
  // start; positions 0 and 2 then receive 3 and 1. A former start with no matching count keeps 0.
  for (const auto& [name, positions] : starts) {
    const auto found = counts.find(name);
    if (found == counts.end()) continue;
    for (std::size_t i = 0; i < positions.size() && i < found->second.size(); ++i) {
      if (positions[i] >= records.size()) fault("capture position beyond the reversed records");
      // The get succeeds because each saved position held a capture start, which the mirror has
      // turned into a capture end.
      std::get<CaptureEndRecord>(records[positions[i]]).n_periapses = found->second[i];
    }
  }
}

PropagationRecord possible_impact_record(events::PossibleImpact impact) {
  return PossibleImpactRecord{OwnedRecord<events::PossibleImpact>(std::move(impact))};
}

std::string no_dense_trajectory_message(std::string_view label, std::span<const PropagationRecord> records) {
  // Returns at the first overlap found; later ones are not mentioned.
  for (const PropagationRecord& record : records) {
    const auto* overlap = std::get_if<EphemerisOverlapRecord>(&record);
    if (overlap == nullptr) continue;
    // A body without a NAIF id is shown by its debug text instead.
    const auto naif = overlap->body.try_naif_id();
    const std::string body = naif ? "NAIF " + text::integer(*naif) : coords::fmt_origin_debug(overlap->body);
    // Arguments fill the placeholders in order, with the body name passed twice. The speed goes
    // from AU/day to km/day, then m/day, then m/s: 0.01 AU/day prints as about 17314.568 m/s. The
    // option names are plain text and must be kept in step with the configuration.
    return text::fill(
        "{} produced no dense trajectory: the initial state overlaps perturber {} ({}) at MJD TDB {} — {} km, {} "
        "m/s — so propagation short-circuited to that body's SPK ephemeris instead of integrating, and this "
        "product requires an integrated trajectory. Set `ephemeris_overlap_policy: "
        "EphemerisOverlapPolicy::ExcludeAndIntegrate` to integrate the supplied state with {} removed from the "
        "force model, or name it in `excluded_perturbers`",
        label, overlap->body_name, body, text::fixed(overlap->epoch.mjd_tdb(), 6),
        text::fixed(overlap->distance_au * kKmPerAu, 3),
        text::fixed(overlap->relative_speed * kKmPerAu * 1000.0 / 86400.0, 6), overlap->body_name);
  }
  return text::fill("{} produced no dense trajectory cache", label);
}

}  // namespace korvanis::propagation
