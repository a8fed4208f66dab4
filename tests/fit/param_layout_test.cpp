// The solved-parameter layout of a solve request on an orbit's declared
// parameter blocks: widths, columns, the wide column map, the considered list
// and every refusal in its order.
#include <gtest/gtest.h>

#include "fit/param_layout.h"

namespace korvanis::fit {
namespace {

// Builds one-orbit tables from a short list of declared blocks, asks for a layout with a given
// solve request, and checks either the layout or the error that comes back. The six dispositions
// of a request stand for Marsden, DT, AMRAT and thrust segments 0, 1 and 2, in that order. Two
// column numberings run through the checks: the packed columns of what is solved, and the wide
// columns of everything the orbit declares. They agree for the state and part ways as soon as a
// declared block is left unsolved. Names and byte encoding of requests are checked apart from any
// orbit.
constexpr Disposition F = Disposition::Fixed;
constexpr Disposition S = Disposition::Solved;
constexpr Disposition C = Disposition::Considered;

// The tests fill this by position, so a new or moved field changes the meaning of the existing
// braces. Zero segments would attach an empty thrust record, which differs from having none.
struct Declared {
  bool marsden_cov = false, dt = false, dt_var = false, srp = false, amrat_var = false;
  int segments = -1;  // -1: no ThrustParams
};

orbits::Orbits orbit(const Declared& d) {
  coords::Coordinate row;
  auto table = orbits::Orbits::new_({"x"}, {row});
  // Any of the three flags creates the record, so an orbit can carry DT data without a Marsden
  // covariance, a combination that the considered list and the refusals depend on.
  if (d.marsden_cov || d.dt || d.dt_var) {
    orbits::NonGravParams ng;
    if (d.marsden_cov) ng.covariance = orbits::Matrix3{};
    // A DT of zero still counts as declared: with it the DT solve gets past the missing-value
    // refusal and stops at the missing variance.
    if (d.dt) ng.non_grav_dt = 0.0;
    if (d.dt_var) ng.non_grav_dt_variance = 1.0;
    table->non_grav()[0] = ng;
  }
  if (d.srp) {
    orbits::SRPForceParams srp;
    // The variance is set inside the record, so amrat_var has no effect unless srp is set too.
    if (d.amrat_var) srp.srp_amrat_variance = 1.0;
    table->srp()[0] = srp;
  }
  if (d.segments >= 0) {
    orbits::ThrustParams t;
    // The three lists are kept at one length, one entry per segment; the refusal for a segment out
    // of range counts the covariances.
    t.arcs.resize(d.segments);
    t.dv_corrections.resize(d.segments);
    t.correction_covariances.resize(d.segments);
    table->set_thrust_params(0, t);
  }
  return std::move(*table);
}

// The wide columns are 0 to 5 for the state, 6 to 8 Marsden, 9 DT, 10 AMRAT, 11 to 13 segment 0
// and 14 to 16 segment 1.
const Declared kEverything{true, true, true, true, true, 2};  // wide width 17

TEST(ParamLayout, WidthsAndColumns) {
  // An automatic request solves the state alone, even on an orbit that declares every block.
  EXPECT_EQ(ParamLayout::for_solve(SolveForParams::automatic(), orbit(kEverything))->width, 6u);
  EXPECT_EQ(ParamLayout::for_solve(SolveForParams::with({F, F, F, F, F, F}), orbit({}))->width, 6u);

  const auto ng_dt = ParamLayout::for_solve(SolveForParams::with({S, S, F, F, F, F}), orbit(kEverything)).value();
  // Six state columns, three for Marsden and one for DT make 10, with DT right behind the Marsden
  // triple at column 9.
  EXPECT_EQ(ng_dt.width, 10u);
  EXPECT_EQ(ng_dt.marsden_slot, std::optional<std::uint64_t>(6));
  EXPECT_EQ(ng_dt.dt_slot, std::optional<std::uint64_t>(9));

  // AMRAT alone sits at column 6; its wide column depends on what is declared.
  const std::vector<std::pair<Declared, std::uint64_t>> amrat_cases = {
      {Declared{false, false, false, true, true, -1}, 6},
      {Declared{true, false, false, true, true, -1}, 9},
      {Declared{true, true, true, true, true, -1}, 10},
  };
  for (const auto& [declared, wide] : amrat_cases) {
    const auto l = ParamLayout::for_solve(SolveForParams::with({F, F, S, F, F, F}), orbit(declared)).value();
    EXPECT_EQ(l.width, 7u);
    EXPECT_EQ(l.amrat_slot, std::optional<std::uint64_t>(6));
    // Entry 0 describes solved column 6. Marsden ahead of AMRAT moves its wide column from 6 to 9,
    // and DT as well moves it to 10, while the packed column stays at 6.
    EXPECT_EQ(l.wide_columns[0], wide);
  }

  const auto all = ParamLayout::for_solve(SolveForParams::with({S, S, S, S, S, F}), orbit(kEverything)).value();
  EXPECT_EQ(all.width, 17u);
  EXPECT_EQ(all.thrust_slots[1].columns, (std::array<std::uint64_t, 3>{14, 15, 16}));
  // With every declared block solved, packed and wide columns coincide; the subtraction of 6 is
  // there because the map leaves out the state.
  EXPECT_EQ(all.wide_columns[16 - 6], 16u);

  // The second segment solved alone: its triple takes columns 6..8 and maps to
  // the wide triple of segment 1, which it records.
  const auto second = ParamLayout::for_solve(SolveForParams::with({F, F, F, F, S, F}), orbit({false, false, false,
                                                                                                false, false, 2}))
                          .value();
  EXPECT_EQ(second.width, 9u);
  EXPECT_EQ(second.n_thrust_slots, 1u);
  EXPECT_EQ(second.thrust_slots[0].segment, 1u);
  EXPECT_EQ(second.thrust_slots[0].columns, (std::array<std::uint64_t, 3>{6, 7, 8}));
  // Segment 0 is not solved but still holds wide columns 6 to 8, so segment 1 starts at 9.
  EXPECT_EQ(second.wide_columns[0], 9u);
}

TEST(ParamLayout, ConsideredList) {
  // DT considered joins only when the orbit's Marsden block has a covariance.
  const auto with_cov = ParamLayout::for_solve(SolveForParams::with({F, C, S, F, F, F}),
                                               orbit({true, true, true, true, true, -1}))
                            .value();
  ASSERT_EQ(with_cov.n_considered, 1u);
  EXPECT_EQ(with_cov.considered[0].identity, orbits::ParameterIdentity::dt());
  EXPECT_EQ(with_cov.considered[0].wide_column, 9u);
  const auto without = ParamLayout::for_solve(SolveForParams::with({F, C, S, F, F, F}),
                                              orbit({false, true, true, true, true, -1}))
                           .value();
  // The considered DT is dropped without an error, so a caller that needs it has to look at the
  // count.
  EXPECT_EQ(without.n_considered, 0u);

  const auto thrust = ParamLayout::for_solve(SolveForParams::with({S, F, F, F, C, F}),
                                             orbit({true, false, false, false, false, 2}))
                          .value();
  ASSERT_EQ(thrust.n_considered, 3u);
  EXPECT_EQ(thrust.considered[2].identity, orbits::ParameterIdentity::thrust(1, 2));
  // Marsden takes 6 to 8 and the fixed segment 0 takes 9 to 11, so the three axes of segment 1 are
  // 12, 13 and 14, and its last axis is the third entry.
  EXPECT_EQ(thrust.considered[2].wide_column, 14u);
}

TEST(ParamLayout, RefusalsInTheirOrder) {
  // Success becomes the text ok, so a request that is wrongly accepted fails the comparison with a
  // readable message.
  const auto text = [](SolveForParams p, const Declared& d) {
    auto r = ParamLayout::for_solve(p, orbit(d));
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(text(SolveForParams::with({F, S, F, F, F, F}), kEverything),
            "invalid solver configuration: the DT solve requires the Marsden solve (dt ⇒ marsden): DT is a parameter "
            "OF the Marsden model and its column is only emitted alongside the A-block");
  EXPECT_EQ(text(SolveForParams::with({C, F, F, F, C, F}), kEverything),
            "consider analysis requested for Marsden, thrust (a fit that solves no parameter beyond the state has no "
            "wide Jacobian to read H_c from) but this fit runs without an orbit prior — there is no P_cc for the "
            "considered axes' uncertainty to enter through, and the consider term would be identically zero");
  EXPECT_EQ(text(SolveForParams::with({S, F, F, F, F, F}), Declared{false, true, true}),
            "prior construction failed: a Marsden solve requires NonGravParams with a covariance on the orbit "
            "(pelmondrie emits the Marsden Jacobian block only when the covariance is declared) — set "
            "NonGravParams.covariance, or drop the marsden flag");
  // Compares which alternative the error holds and not its wording, so these messages can be
  // reworded without touching the test.
  const auto variant = [](SolveForParams p, const Declared& d) {
    return ParamLayout::for_solve(p, orbit(d)).error().kind.index();
  };
  using D = DetermineError;
  // This orbit lacks both the DT value and its variance, and the value is reported first. The next
  // case adds the value and reaches the variance refusal; AMRAT follows the same order, record
  // before variance.
  EXPECT_EQ(variant(SolveForParams::with({S, S, F, F, F, F}), Declared{true}),
            D::Kind(D::NonGravDTMissing{}).index());
  EXPECT_EQ(variant(SolveForParams::with({S, S, F, F, F, F}), Declared{true, true}),
            D::Kind(D::DTPriorMissing{}).index());
  EXPECT_EQ(variant(SolveForParams::with({F, F, S, F, F, F}), Declared{}), D::Kind(D::SRPParamsMissing{}).index());
  EXPECT_EQ(variant(SolveForParams::with({F, F, S, F, F, F}), Declared{false, false, false, true}),
            D::Kind(D::AMRATPriorMissing{}).index());
  EXPECT_EQ(variant(SolveForParams::with({F, F, F, S, F, F}), Declared{}), D::Kind(D::ThrustParamsMissing{}).index());
  EXPECT_EQ(text(SolveForParams::with({F, F, F, F, F, S}), Declared{false, false, false, false, false, 2}),
            "thrust Δv request dispositions 3 segment(s) but the orbit declares only 2 correction covariance(s) — a "
            "segment past the declared blocks has no prior and no emitted Jacobian column");
  // Everything declared with three segments is 20 wide: refused even for a small request.
  EXPECT_EQ(text(SolveForParams::with({F, F, S, F, F, F}), Declared{true, true, true, true, true, 3}),
            "invalid solver configuration: total solved width 7 (emitted 20) exceeds the engine maximum of 17; the "
            "17-column budget is shared across state, Marsden, DT, AMRAT, and thrust axes");
}

TEST(SolveForParams, NamesAndWireBytes) {
  EXPECT_EQ(SolveForParams::automatic().display_name(), "auto");
  EXPECT_EQ(SolveForParams::with({F, F, F, F, F, F}).display_name(), "state_only");
  // Considered blocks do not appear in the name, which lists what is solved; thrust is named once,
  // whichever segment is solved.
  EXPECT_EQ(SolveForParams::with({C, F, S, F, F, F}).display_name(), "state_and_amrat");
  EXPECT_EQ(SolveForParams::with({S, S, S, F, F, S}).display_name(), "state_and_non_grav_and_dt_and_amrat_and_thrust");
  // A first byte of 255 selects the automatic request and the rest is ignored, since 9 is no valid
  // disposition. Otherwise 0 is fixed, 1 solved and 2 considered, and a 3 anywhere in the request,
  // as in the last case, yields no value.
  EXPECT_EQ(SolveForParams::from_bytes({255, 9, 9, 9, 9, 9}), SolveForParams::automatic());
  EXPECT_EQ(SolveForParams::from_bytes({1, 0, 2, 0, 0, 1}), SolveForParams::with({S, F, C, F, F, S}));
  EXPECT_FALSE(SolveForParams::from_bytes({1, 3, 0, 0, 0, 0}).has_value());
}

// An SRP record without an AMRAT variance declares no wide column: a thrust
// triple solved beside it takes the wide columns right after the state.
TEST(ParamLayout, AnSrpRecordWithoutAVarianceHasNoWideColumn) {
  const auto thrust = ParamLayout::for_solve(SolveForParams::with({F, F, F, S, F, F}),
                                             orbit({false, false, false, true, false, 1}))
                          .value();
  EXPECT_EQ(thrust.width, 9u);
  EXPECT_EQ(thrust.wide_columns[0], 6u);
  EXPECT_EQ(thrust.wide_columns[2], 8u);
  const auto with_variance = ParamLayout::for_solve(SolveForParams::with({F, F, F, S, F, F}),
                                                    orbit({false, false, false, true, true, 1}))
                                 .value();
  // With a variance AMRAT claims wide column 6 although it is fixed, which pushes the thrust
  // triple to 7, 8 and 9.
  EXPECT_EQ(with_variance.wide_columns[0], 7u);
}

}  // namespace
}  // namespace korvanis::fit
