// After-run routines: the stop truncation in lockstep, record sorting and
// pairing, close-approach rows, detector events as records, dense-step order.
#include "propagation/outputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace korvanis::propagation {
namespace {

using namespace integrators;
using coords::Origin;

// A nonzero override_word marks a row that the stop truncation keeps whatever its epoch is.
EpochOutputRow row_at(double t, std::uint64_t override_word = 0) {
  EpochOutputRow r;
  r.orbit_id = "o";
  r.override_word = override_word;
  r.state.epoch = time::Epoch::tdb(t);
  return r;
}

TEST(Truncation, RowsCarriersAndChainAreCutTogether) {
  const double T = 100.0;
  // With T = 100 and a start of 50 the run goes forward. The row half a nanoday past T is inside
  // the tolerance and stays, the one two nanodays past it goes, and the NaN epoch goes too. The
  // row at 500 stays because of its override word.
  std::vector<EpochOutputRow> rows = {row_at(99.0), row_at(T + 0.5e-9), row_at(T + 2e-9), row_at(NAN),
                                      row_at(500.0, 1)};
  EXPECT_EQ(row_keep_mask(rows, T, 50.0), (std::vector<bool>{true, true, false, false, true}));
  // A start of 150 lies after T, so the direction flips: now epochs below T are cut, with the same
  // tolerance, and 120 is kept.
  std::vector<EpochOutputRow> backward = {row_at(T - 0.5e-9), row_at(T - 2e-9), row_at(120.0)};
  EXPECT_EQ(row_keep_mask(backward, T, 150.0), (std::vector<bool>{true, false, true}));

  // The mask is computed once, before anything is cut, and then applied to both vectors. Computing
  // it again from the shortened rows would give three flags for five carriers.
  const auto mask = row_keep_mask(rows, T, 50.0);
  std::vector<std::optional<orbits::WideCrossCovariance>> carriers(5);
  // Only the last carrier is filled. After the cut from five to three it has to sit at index 2,
  // beside the row with the override word, which shows that both vectors lost the same positions.
  carriers[4] = orbits::WideCrossCovariance{};
  retain_cross_carriers_by_mask(carriers, mask);
  retain_rows_by_mask(rows, mask);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].override_word, 1u);
  EXPECT_TRUE(carriers[2].has_value());

  SensitivityChain chain = SensitivityChain::with_capacity(4);
  Stm one{};
  one[0] = 1.0;
  // The chain has bare epochs and no override words, so 200.0 is cut here although the row at 500
  // survived above.
  for (const double t : {99.0, T + 0.5e-9, T + 2e-9, 200.0}) chain.push_epoch_stm_only(one, t);
  // There is one resolved kind per pushed epoch. The per-epoch vectors are read by a common index,
  // so the kinds must shrink from four to two along with the epochs and STMs, while the unused STT
  // vector stays empty.
  chain.set_resolved_kinds(repeat_resolved_kind(ResolvedKind{5, 0}, 4));
  mask_sensitivity_vector(chain, T, 50.0);
  EXPECT_EQ(chain.epochs, (std::vector<double>{99.0, T + 0.5e-9}));
  EXPECT_EQ(chain.stms.size(), 2u);
  EXPECT_EQ(chain.resolved_kinds.size(), 2u);
  EXPECT_TRUE(chain.stts.empty());
}

template <class R>
PropagationRecord record(double t, Origin body = Origin::Earth) {
  R r;
  r.epoch = time::Epoch::tdb(t);
  r.body = body;
  return r;
}

TEST(Records, SortIsStableAndPairingFollowsTheEnds) {
  // Two pairs share an epoch: the impact and the approach end at 3.0, the approach start and the
  // periapsis at 1.0. An unstable sort could swap either pair, so the checks below fix the input
  // order within each.
  std::vector<PropagationRecord> records = {record<ImpactRecord>(3.0), record<CloseApproachStartRecord>(1.0),
                                            record<CloseApproachEndRecord>(3.0), record<PeriapsisRecord>(1.0)};
  sort_event_records(records);
  EXPECT_TRUE(std::holds_alternative<CloseApproachStartRecord>(records[0]));
  EXPECT_TRUE(std::holds_alternative<PeriapsisRecord>(records[1]));
  EXPECT_TRUE(std::holds_alternative<ImpactRecord>(records[2]));
  EXPECT_TRUE(std::holds_alternative<CloseApproachEndRecord>(records[3]));

  const Origin a = Origin::asteroid(433), b = Origin::asteroid(434), d = Origin::observatory("568");
  // Pairing goes by body, since a and b overlap in time. The end of d at 14 has no open start and
  // is dropped. The start of a at 15 is replaced by the one at 16, so that interval is 16 to 17.
  // The last start never closes and yields nothing.
  const std::vector<PropagationRecord> seq = {
      record<CloseApproachStartRecord>(10, a), record<CloseApproachStartRecord>(11, b),
      record<CloseApproachEndRecord>(12, a),   record<CloseApproachEndRecord>(13, b),
      record<CloseApproachEndRecord>(14, d),   record<CloseApproachStartRecord>(15, a),
      record<CloseApproachStartRecord>(16, a), record<CloseApproachEndRecord>(17, a),
      record<CloseApproachStartRecord>(18, Origin::observatory("500"))};
  EXPECT_EQ(pair_close_approach_intervals(seq),
            (std::vector<CloseApproachInterval>{{a, 10, 12}, {b, 11, 13}, {a, 16, 17}}));
}

// The distance and the x offset are passed separately, so a caller can make the scalar distance
// disagree with the length of the position vector.
events::DetectedCloseApproach<double> detection(Origin body, double distance, double x,
                                                std::optional<double> radius = std::nullopt) {
  events::DetectedCloseApproach<double> d;
  d.impact_radius = radius;
  d.body_name = "b";
  d.body = body;
  d.t_ca = 60000.5;
  d.distance_au = distance;
  d.relative_speed = 0.01;
  d.relative_position = {x, 0, 0};
  d.relative_velocity = {0, 0.01, 0};
  return d;
}

TEST(CloseApproachRows, FilterCheckAndFields) {
  CloseApproachContext all{std::nullopt, "2024 AB", "obj"};
  // An absent body filter accepts both bodies. The Moon detection is off by 5e-19 au, about
  // 7.5e-11 km, just inside the 1e-10 km floor; the 1e-18 au used further down is about 1.5e-10 km
  // and throws.
  auto rows = check_detected_close_approach(all, std::vector{detection(Origin::Earth, 0.01, 0.01, 4.26e-5),
                                                             detection(Origin::Moon, 1e-12, 1e-12 + 5e-19)});
  ASSERT_EQ(rows.size(), 2u);
  const auto& p = std::get<PeriapsisRecord>(rows[0]);
  EXPECT_EQ(p.distance_km, 0.01 * 149597870.7);
  EXPECT_EQ(*p.body_radius_km, 4.26e-5 * 149597870.7);
  EXPECT_EQ(p.orbit_id, "2024 AB");
  EXPECT_EQ(p.object_id, "obj");
  EXPECT_EQ(p.epoch.scale, time::TimeScale::TDB);
  EXPECT_FALSE(std::get<PeriapsisRecord>(rows[1]).body_radius_km);

  CloseApproachContext earth{std::vector{Origin::Earth}, "o", std::nullopt};
  EXPECT_EQ(check_detected_close_approach(earth, std::vector{detection(Origin::Moon, 0.01, 0.01)}).size(), 0u);
  // A filter that is present but empty accepts no body, unlike an absent one, which accepts them
  // all.
  CloseApproachContext none{std::vector<Origin>{}, "o", std::nullopt};
  EXPECT_EQ(check_detected_close_approach(none, std::vector{detection(Origin::Earth, 0.01, 0.01)}).size(), 0u);

  try {
    // The offset of 1e-6 au is about 150 km, far beyond the tolerance. The message is compared in
    // full because it carries both distances, the body and the epoch needed to trace a bad
    // detection.
    check_detected_close_approach(all, std::vector{detection(Origin::Earth, 0.01, 0.01 + 1e-6)});
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_EQ(std::string(f.what()),
              "DetectedCloseApproach<f64> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU = "
              "1496128.3048706998 but distance_km = 1495978.707 (body = Earth, t_ca = 60000.5)");
  }
  // Below 1 km the tolerance stays at 1e-10 km.
  EXPECT_THROW(check_detected_close_approach(all, std::vector{detection(Origin::Moon, 1e-12, 1e-12 + 1e-18)}),
               InternalFault);

  // Sample runs: no check, rows appended.
  std::vector<PropagationRecord> sample_rows(1);
  // The asteroid 4 detection has distance 0.01 but x = 0.5, which the checking routine would
  // refuse; here it passes. Asteroid 7 is still filtered out, so the one existing row grows to
  // two.
  append_close_approach_rows(CloseApproachContext{std::vector{Origin::asteroid(4)}, "o", std::nullopt},
                             {detection(Origin::asteroid(4), 0.01, 0.5), detection(Origin::asteroid(7), 0.01, 0.01)},
                             sample_rows);
  ASSERT_EQ(sample_rows.size(), 2u);
  EXPECT_EQ(std::get<PeriapsisRecord>(sample_rows[1]).relative_position[0], 0.5);
}

template <class D>
PropagationEvent<double> event(EventKind kind, D detail) {
  PropagationEvent<double> e;
  e.kind = kind;
  e.orbit_id = "o";
  e.t = 60001.25;
  e.detail = std::make_shared<events::EventDetail<double>>(events::EventDetail<double>{std::move(detail)});
  return e;
}

TEST(OutputRecords, DetectorEventsBecomeRecords) {
  events::DetectedCapture<double> capture;
  capture.counter = 4;
  capture.body_name = "Earth";
  capture.body = Origin::Earth;
  capture.distance = 0.005;
  capture.energy = -1e-7;
  // Five events give four records in input order: the CloseApproach event adds none through this
  // call. The zone exit turns into a close-approach end, and its 1.0 au becomes 149597870.7 km.
  const std::vector<PropagationEvent<double>> input = {
      event(EventKind::ZoneExit, events::DetectedZoneCrossing{"Earth", Origin::Earth, 60001.25, 1.0}),
      event(EventKind::CloseApproach, detection(Origin::Earth, 0.01, 0.01)),
      event(EventKind::ShadowEntry, events::DetectedShadowChange{"Earth", Origin::Earth, 60001.25, 0.25, 1}),
      event(EventKind::CaptureEnd, capture),
      event(EventKind::SurfaceImpact, events::DetectedImpact{"Earth", Origin::Earth, 60001.25, 4e-5, {1, 2, 3}, {}}),
  };
  std::vector<PropagationRecord> out;
  events_to_output_records<double>(input, out);
  ASSERT_EQ(out.size(), 4u);
  const auto& end = std::get<CloseApproachEndRecord>(out[0]);
  EXPECT_EQ(end.distance_km, 149597870.7);
  EXPECT_EQ(end.epoch, time::Epoch::tdb(60001.25));
  // The shadow event carries 0.25 and the record stores the lit remainder, 1 - 0.25 = 0.75.
  EXPECT_EQ(std::get<ShadowEntryRecord>(out[1]).illumination, 0.75);
  const auto& c = std::get<CaptureEndRecord>(out[2]);
  // The capture's counter becomes the record's periapsis count, and plain double events leave the
  // Jacobi sigma empty.
  EXPECT_EQ(c.n_periapses, 4u);
  EXPECT_EQ(c.distance_km, 0.005 * 149597870.7);
  EXPECT_FALSE(c.jacobi_constant_sigma);
  EXPECT_EQ(std::get<ImpactRecord>(out[3]).relative_position, (std::array<double, 3>{1, 2, 3}));
}

// Just the start and the signed step are set, which is what the ordering and the span depend on.
DenseStep<double> hermite(double t, double h) {
  HermiteDenseRecord<double> r;
  r.t_start = t;
  r.dt = h;
  return DenseStep<double>(r);
}

TEST(DenseSteps, OrderAndSpan) {
  // The step from 3 with h = -2 covers 1 to 3, so the span needs both ends of each step. The upper
  // limit 6 is the end of the step that starts at 5.
  auto sorted = sort_dense_steps<double>({hermite(5, 1), hermite(1, 1), hermite(3, -2)});
  ASSERT_EQ(sorted.steps.size(), 3u);
  EXPECT_EQ(sorted.steps[0].t_start(), 1.0);
  EXPECT_EQ(sorted.steps[2].t_start(), 5.0);
  EXPECT_EQ(sorted.t_min, 1.0);
  EXPECT_EQ(sorted.t_max, 6.0);
  const auto empty = sort_dense_steps<double>({});
  // With no steps the limits keep the identities of min and max, an inverted span that contains no
  // epoch.
  EXPECT_EQ(empty.t_min, INFINITY);
  EXPECT_EQ(empty.t_max, -INFINITY);
  // Equal starts keep their order, below and above the insertion-sort size.
  for (const std::size_t n : {3u, 30u}) {
    std::vector<DenseStep<double>> steps;
    // The starts fall from n/2 to 0.5, so the input is in reverse order. The step with i = n - 2
    // starts at 1.0, and the one appended below starts there too; its dt of 7.0 marks it as the
    // later of the two.
    for (std::size_t i = 0; i < n; ++i) steps.push_back(hermite(static_cast<double>(n - i) / 2.0, 0.1 * (i + 1)));
    steps.push_back(hermite(1.0, 7.0));
    const auto s = sort_dense_steps<double>(std::move(steps));
    for (std::size_t i = 1; i < s.steps.size(); ++i) EXPECT_LE(s.steps[i - 1].t_start(), s.steps[i].t_start());
    std::vector<double> at_one;
    for (const auto& st : s.steps)
      if (st.t_start() == 1.0) at_one.push_back(st.dt());
    ASSERT_EQ(at_one.size(), 2u);
    EXPECT_EQ(at_one[1], 7.0);
  }
  // A NaN start compares false with everything and has no place in an order, so it must be
  // reported instead of sorted.
  EXPECT_THROW(sort_dense_steps<double>({hermite(NAN, 1)}), InternalFault);
}

TEST(DenseSteps, JetStepsToValues) {
  using J = math::Jet1<6>;
  // This step runs backward from 10 to 8. The derivative parts of its jets are filled to show that
  // just the value part reaches the double record.
  Gr15DenseRecord<J> g;
  g.origin = Origin::Earth;
  g.t_start = 10.0;
  g.dt = -2.0;
  g.x0[1] = J(3.5, {1, 2, 3, 4, 5, 6});
  g.b[6][2] = J(-1.25, {});
  auto table = std::make_unique<Dop853DenseRecord<J>>();
  table->t_start = 4.0;
  table->dt = 1.0;
  table->kv[12][0] = J(9.0, {1, 1, 1, 1, 1, 1});
  std::vector<DenseStep<J>> steps;
  steps.emplace_back(g);
  steps.emplace_back(std::move(table));
  // The conversion also sorts: the table step at 4 comes first although it was added second. The
  // upper limit 10 is the start of the backward step, not its end.
  const auto values = jet_dense_steps_to_values(steps);
  ASSERT_EQ(values.steps.size(), 2u);
  EXPECT_EQ(values.t_min, 4.0);
  EXPECT_EQ(values.t_max, 10.0);
  const auto& d = *std::get<Boxed<Dop853DenseRecord<double>>>(values.steps[0].record());
  EXPECT_EQ(d.kv[12][0], 9.0);
  const auto& r = std::get<Gr15DenseRecord<double>>(values.steps[1].record());
  EXPECT_EQ(r.x0[1], 3.5);
  EXPECT_EQ(r.b[6][2], -1.25);
  EXPECT_EQ(r.origin, Origin::Earth);
}

}  // namespace
}  // namespace korvanis::propagation
