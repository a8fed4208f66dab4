// The automatic method's choices on close-approach windows of a linear, a
// mildly and a strongly nonlinear encounter (second-order possible impacts of
// quadratic relative positions), its trigger and boundaries; and the
// ephemeris-overlap check against a perturbing asteroid of the sample kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "events/higher_order.h"
#include "forces/fixtures.h"
#include "propagation/auto_method.h"
#include "propagation/higher_order/standard_system.h"

namespace korvanis::propagation {
namespace {

using coords::Origin;

// A close approach at t_ca with r = (s + u0 + κu1², 0.3u1, 0) over the state.
events::PossibleImpact encounter(double kappa, double t_ca, const Origin& body) {
  events::DetectedCloseApproach<math::Jet2<6>> ca;
  ca.impact_radius = 1.0;
  ca.body = body;
  ca.t_ca = t_ca;
  ca.relative_position = {3.0, 0.0, 0.0};
  // Assigning a constant replaces the whole jet and leaves its derivatives zero, so this loop has
  // to run before the gradient and Hessian entries are set.
  for (int k = 0; k < 3; ++k) ca.relative_position_jet[k] = math::Jet2<6>::constant(ca.relative_position[k]);
  ca.relative_position_jet[0].grad(0) = 1.0;
  // The second derivative of κu1² is 2κ, so a κ of 0.05 is stored as 0.1.
  ca.relative_position_jet[0].hess(1, 1) = 2.0 * kappa;
  ca.relative_position_jet[1].grad(1) = 0.3;
  ca.distance_au = 3.0;
  std::array<double, 36> p{};
  // Steps of 7 walk the diagonal of the row-major 6×6. The curved variable u1 gets variance 1 and
  // the others 0.25, so the bend is felt along the widest direction.
  for (int i = 0; i < 6; ++i) p[7 * i] = i == 1 ? 1.0 : 0.25;
  return *events::higher_order_possible_impact(ca, std::span<const double>(p), p, "o", std::nullopt);
}

// Builds one edge of a close-approach window; a window needs a start and an end record for the
// same body.
PropagationRecord zone(bool start, const Origin& body, double t) {
  integrators::CloseApproachFields f;
  f.epoch = time::Epoch::tdb(t);
  f.body = body;
  if (start) return integrators::CloseApproachStartRecord{f};
  return integrators::CloseApproachEndRecord{f};
}

EpochOutputRow row_at(double t) {
  EpochOutputRow r;
  r.state.epoch = time::Epoch::tdb(t);
  return r;
}

TEST(AutoMethod, RegimePerWindowFromLinearToMixture) {
  Auto method;
  method.threshold_first = 0.05;
  method.threshold_mixture = 0.5;
  // κ of 0, 0.05 and 1 is meant to land below, between and above the two thresholds. The checks
  // that follow confirm this first, so a wrong regime later cannot be blamed on the inputs.
  const std::vector<events::PossibleImpact> impacts = {encounter(0.0, 100.0, Origin::Earth),
                                                       encounter(0.05, 200.0, Origin::MarsBarycenter),
                                                       encounter(1.0, 300.0, Origin::Venus)};
  EXPECT_LT(*impacts[0].nonlinearity, method.threshold_first);  // the distance's own curvature only
  EXPECT_GT(*impacts[1].nonlinearity, method.threshold_first);
  EXPECT_LT(*impacts[1].nonlinearity, method.threshold_mixture);
  EXPECT_GT(*impacts[2].nonlinearity, method.threshold_mixture);
  // The Venus window comes first although it is the latest, so the epoch order expected below
  // cannot simply be the input order.
  std::vector<PropagationRecord> records = {zone(true, Origin::Venus, 299.0),  zone(false, Origin::Venus, 301.0),
                                            zone(true, Origin::Earth, 99.0),   zone(false, Origin::Earth, 101.0),
                                            zone(true, Origin::MarsBarycenter, 199.0),
                                            zone(false, Origin::MarsBarycenter, 201.0)};
  // The epochs lie outside the windows (50 and 400), inside them (100 and 200), and exactly on the
  // end of the Venus window (301).
  const std::vector<EpochOutputRow> rows = {row_at(50.0), row_at(100.0), row_at(200.0), row_at(301.0),
                                            row_at(400.0)};
  // Besides returning one tag per row, the call adds the regime changes to records, so it has to
  // run before they are searched.
  const auto tags = auto_regime_analysis(records, impacts, rows, method, "o", std::nullopt);
  // The row at 301.0 gets 3, which shows that a window includes its end epoch.
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{0, 0, 1, 3, 0}));
  // Two regime changes for each window that leaves first order, in epoch order.
  std::vector<std::pair<double, std::uint8_t>> changes;
  for (const auto& r : records)
    if (const auto* c = std::get_if<integrators::CovarianceRegimeChangeRecord>(&r))
      changes.emplace_back(c->epoch.mjd, c->resolved_kind);
  EXPECT_EQ(changes, (std::vector<std::pair<double, std::uint8_t>>{{199.0, 1}, {201.0, 0}, {299.0, 3}, {301.0, 0}}));
  // The last record is the return to first order at 301.0. It still carries the bounds of the
  // mixture regime being left, from 0.5 up to infinity.
  const auto& mixture = std::get<integrators::CovarianceRegimeChangeRecord>(records.back());
  EXPECT_EQ(mixture.threshold_below, 0.5);
  EXPECT_EQ(mixture.threshold_above, std::numeric_limits<double>::infinity());
}

TEST(AutoMethod, TriggerAndBoundaries) {
  Auto method;
  method.threshold_first = 0.1;
  method.threshold_mixture = 0.4;
  // This threshold is a percentage while ip_linear is a fraction: 100 corresponds to 1.0 and 5 to
  // 0.05. Reaching the limit is not enough, so 0.05 asks for no second pass and 0.0500001 does.
  method.threshold_ip_skip = 100.0;
  std::vector<events::PossibleImpact> impacts = {encounter(1.0, 10.0, Origin::Earth)};
  impacts[0].ip_linear = 1.0;
  EXPECT_FALSE(auto_needs_second_pass(impacts, method));  // above 1.0 only
  method.threshold_ip_skip = 5.0;
  impacts[0].ip_linear = 0.05;
  EXPECT_FALSE(auto_needs_second_pass(impacts, method));
  impacts[0].ip_linear = 0.0500001;
  EXPECT_TRUE(auto_needs_second_pass(impacts, method));
  EXPECT_FALSE(auto_needs_second_pass({}, method));
  // Here equality counts: a metric exactly on a threshold belongs to the higher regime, and NaN
  // falls to the mixture, not to first order.
  EXPECT_EQ(window_regime(0.1, method), 1);
  EXPECT_EQ(window_regime(0.4, method), 3);
  EXPECT_EQ(window_regime(std::nan(""), method), 3);
  // A window without nonlinearity stays first order; an ip_agm sets the metric.
  CloseApproachInterval w{Origin::Earth, 9.0, 11.0};
  impacts[0].nonlinearity.reset();
  EXPECT_EQ(window_metric(w, impacts), 0.0);
  impacts[0].nonlinearity = 0.7;
  impacts[0].ip_agm = 0.2;
  // A second approach inside the same window, at 10.5 and with no curvature of its own, must not
  // pull the metric below the 0.7 of the first.
  impacts.push_back(encounter(0.0, 10.5, Origin::Earth));
  EXPECT_EQ(window_metric(w, impacts), 0.7);
  // The epochs still fit, but the body does not, so no approach belongs to the window.
  w.body = Origin::Moon;
  EXPECT_EQ(window_metric(w, impacts), 0.0);
}

using testing::standard_system;

TEST(EphemerisOverlap, ThresholdsAndKernelAnswer) {
  const auto& system = standard_system();
  const double t0 = 60000.0;
  const Origin ceres = Origin::asteroid(1);
  const auto s = forces::body_state_ssb_spk(system, ceres, t0);
  ASSERT_TRUE(s.has_value());
  // Factors from km to AU and from m/s to AU per day, the units of the state vectors.
  const double km = 1.0 / 149597870.7, m_s = 86400.0 / 149597870700.0;
  struct Case {
    double dr_km, dv_m_s;
    bool overlap;
  };
  // Just inside both limits is an overlap, while exceeding either one alone is not, even with the
  // other offset at zero. This brackets the limits between 999 and 1001 km and between 99 and 101
  // m/s.
  for (const Case& c : {Case{999.0, 99.0, true}, Case{1001.0, 0.0, false}, Case{0.0, 101.0, false}}) {
    // Each offset sits on a single axis, so its size is also the length of the difference vector.
    std::array<double, 6> y = {s->position[0] + c.dr_km * km, s->position[1], s->position[2],
                               s->velocity[0], s->velocity[1] + c.dv_m_s * m_s, s->velocity[2]};
    const auto hit = find_ephemeris_overlap(system, y, t0);
    ASSERT_EQ(hit.has_value(), c.overlap) << c.dr_km << " km " << c.dv_m_s << " m/s";
    if (hit) {
      EXPECT_EQ(hit->body, ceres);
    }
  }
  std::array<double, 6> y = {s->position[0], s->position[1], s->position[2], s->velocity[0], s->velocity[1],
                             s->velocity[2]};
  const auto hit = find_ephemeris_overlap(system, y, t0);
  ASSERT_TRUE(hit.has_value());
  // Rows in request order, also before t0; zero STMs.
  const std::vector<double> epochs = {t0 + 10.0, t0 - 5.0};
  const auto answer = answer_from_kernels(system, *hit, epochs, "ceres", coords::Frame::ICRF);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->rows.size(), 2u);
  EXPECT_EQ(answer->rows[1].state.epoch.mjd, t0 - 5.0);
  // Exact equality is intended: the row must be the kernel's own state, not the result of an
  // integration.
  EXPECT_EQ(answer->rows[1].state.elements[0], forces::body_state_ssb_spk(system, ceres, t0 - 5.0)->position[0]);
  EXPECT_FALSE(answer->rows[0].covariance.has_value());
  EXPECT_EQ(answer->chain.stms[0], Stm{});
  // MJD 1000000 lies beyond what the kernels cover. The whole request is refused, and the message
  // names both the body and the epoch.
  const auto refused = answer_from_kernels(system, *hit, std::vector<double>{1.0e6}, "ceres", coords::Frame::ICRF);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ephemeris overlap with " + hit->name +
                                 ": the kernels give no state of it at MJD TDB 1000000");
}

}  // namespace
}  // namespace korvanis::propagation
