/*
 * Turns a solve request and the parameter blocks an orbit declares into the column bookkeeping of
 * one fit. The request is checked first by itself and then against the orbit, after which one
 * layout routine runs twice: over the solved groups for the compact columns, and over the declared
 * groups for the wide ones. Pairing the two gives the solved-to-wide map and the list of
 * considered parameters. That order matters, because the pairing dereferences optional wide
 * columns untested and relies on the earlier refusals.
 */
#include "fit/param_layout.h"

#include "text/fault.h"
#include "text/format.h"

namespace korvanis::fit {

std::optional<SolveForParams> SolveForParams::from_bytes(const std::array<std::uint8_t, 6>& bytes) {
  if (bytes[0] == kAutoByte) return automatic();
  std::array<Disposition, 6> d{};
  // The range test comes before the cast, so a Disposition built here holds one of its three
  // enumerators. Bytes {1, 0, 2, 0, 0, 0} solve Marsden and consider AMRAT.
  for (std::size_t i = 0; i < 6; ++i) {
    if (bytes[i] > 2) return std::nullopt;
    d[i] = static_cast<Disposition>(bytes[i]);
  }
  return with(d);
}

std::string SolveForParams::display_name() const {
  if (is_auto) return "auto";
  const auto solved = [](Disposition d) { return d == Disposition::Solved; };
  std::string name = "state";
  if (solved(marsden())) name += "_and_non_grav";
  if (solved(dt())) name += "_and_dt";
  if (solved(amrat())) name += "_and_amrat";
  if (solved(thrust(0)) || solved(thrust(1)) || solved(thrust(2))) name += "_and_thrust";
  // Considered groups leave no trace in the name: a request that only considers AMRAT reads
  // "state_only".
  return name == "state" ? "state_only" : name;
}

// One running counter hands out the columns, so an absent group shifts the later ones left. With
// Marsden and AMRAT but no DT, A1..A3 take 6..8, AMRAT 9 and the first thrust triple 10..12.
WideLayout WideLayout::make(bool marsden, bool dt, bool amrat, std::size_t n_thrust_segments) {
  WideLayout w;
  std::uint64_t next = 6;
  if (marsden) {
    w.marsden = next;
    next += 3;
    if (dt) w.dt = next++;
  }
  if (amrat) w.amrat = next++;
  for (std::size_t s = 0; s < n_thrust_segments; ++s) {
    // Segments past the array still advance the counter: four segments alone give width 18, which
    // for_solve then refuses as over 17.
    if (s < kMaxThrustSegments) w.thrust[s] = {next, next + 1, next + 2};
    next += 3;
  }
  w.n_thrust = std::min<std::uint64_t>(n_thrust_segments, kMaxThrustSegments);
  w.width = next;
  return w;
}

std::expected<ParamLayout, DetermineError> ParamLayout::for_solve(const SolveForParams& solve_for,
                                                                  const orbits::Orbits& orbit) {
  using D = DetermineError;
  const auto is = [](Disposition d, Disposition want) { return d == want; };
  const auto requested = [](Disposition d) { return d != Disposition::Fixed; };

  ParamLayout layout;
  if (solve_for.is_auto) return layout;
  bool any_requested = false;
  for (Disposition d : solve_for.dispositions) any_requested = any_requested || requested(d);
  if (!any_requested) return layout;

  const bool marsden_solved = is(solve_for.marsden(), Disposition::Solved);
  const bool dt_solved = is(solve_for.dt(), Disposition::Solved);
  if (dt_solved && !marsden_solved) {
    return std::unexpected(D::InvalidSolverConfig{
        "the DT solve requires the Marsden solve (dt ⇒ marsden): DT is a parameter OF the Marsden model and its "
        "column is only emitted alongside the A-block"});
  }
  const bool amrat_solved = is(solve_for.amrat(), Disposition::Solved);
  std::array<std::uint64_t, kMaxThrustSegments> solved_segments{};
  std::uint64_t n_solved_thrust = 0;
  for (std::size_t s = 0; s < kMaxThrustSegments; ++s) {
    // Solved segments are packed without gaps; entry k remembers which segment the k-th solved
    // triple came from.
    if (is(solve_for.thrust(s), Disposition::Solved)) solved_segments[n_solved_thrust++] = s;
  }

  // All-fixed requests have already returned, so a request that gets in here considers at least
  // one group and solves none.
  if (!marsden_solved && !dt_solved && !amrat_solved && n_solved_thrust == 0) {
    std::string axes;
    const auto add = [&axes](const char* name) {
      if (!axes.empty()) axes += ", ";
      axes += name;
    };
    if (requested(solve_for.marsden())) add("Marsden");
    if (requested(solve_for.dt())) add("DT");
    if (requested(solve_for.amrat())) add("AMRAT");
    if (requested(solve_for.thrust(0)) || requested(solve_for.thrust(1)) || requested(solve_for.thrust(2))) {
      add("thrust");
    }
    axes += " (a fit that solves no parameter beyond the state has no wide Jacobian to read H_c from)";
    return std::unexpected(D::ConsiderPriorUnavailable{std::move(axes)});
  }

  const std::optional<orbits::NonGravParams>& ng = orbit.non_grav()[0];
  const std::optional<orbits::SRPForceParams>& srp = orbit.srp()[0];
  const std::optional<orbits::ThrustParams>& thrust = orbit.thrust()[0];

  // This and the following declaration checks test requested, not solved: a considered group needs
  // its prior as much as an estimated one.
  if (requested(solve_for.marsden()) && !(ng && ng->covariance)) {
    return std::unexpected(D::PriorConstruction{
        "a Marsden solve requires NonGravParams with a covariance on the orbit (pelmondrie emits the Marsden "
        "Jacobian block only when the covariance is declared) — set NonGravParams.covariance, or drop the marsden "
        "flag"});
  }
  if (requested(solve_for.dt())) {
    if (!ng || !ng->non_grav_dt) return std::unexpected(D::NonGravDTMissing{});
    if (!ng->non_grav_dt_variance) return std::unexpected(D::DTPriorMissing{});
  }
  if (requested(solve_for.amrat())) {
    if (!srp) return std::unexpected(D::SRPParamsMissing{});
    if (!srp->srp_amrat_variance) return std::unexpected(D::AMRATPriorMissing{});
  }
  std::uint64_t required_segments = 0;
  for (std::size_t s = 0; s < kMaxThrustSegments; ++s) {
    // Keeps the highest requested index plus one, since segments are declared from 0 up:
    // requesting segment 2 alone needs three declared segments.
    if (requested(solve_for.thrust(s))) required_segments = s + 1;
  }
  // A thrust record declares as many segments as it carries correction covariances.
  const std::uint64_t declared_segments = thrust ? thrust->correction_covariances.size() : 0;
  if (required_segments > 0) {
    if (!thrust) return std::unexpected(D::ThrustParamsMissing{});
    if (declared_segments < required_segments) {
      return std::unexpected(D::ThrustPriorMismatch{required_segments, declared_segments});
    }
  }

  const WideLayout solved = WideLayout::make(marsden_solved, dt_solved, amrat_solved, n_solved_thrust);
  const WideLayout wide = WideLayout::make(ng && ng->covariance, ng && ng->non_grav_dt_variance,
                                           srp && srp->srp_amrat_variance, declared_segments);
  // The wide width counts declared groups even when they are fixed, so it can exceed the limit
  // while the solved width does not. Marsden, DT, AMRAT and two segments fill 6 + 3 + 1 + 1 + 6 =
  // 17 columns; a third segment makes 20.
  if (solved.width > kMaxSolvedWidth || wide.width > kMaxSolvedWidth) {
    return std::unexpected(D::InvalidSolverConfig{text::fill(
        "total solved width {} (emitted {}) exceeds the engine maximum of {}; the 17-column budget is shared across "
        "state, Marsden, DT, AMRAT, and thrust axes",
        text::integer(solved.width), text::integer(wide.width), text::integer(kMaxSolvedWidth))});
  }

  layout.marsden_slot = solved.marsden;
  layout.dt_slot = solved.dt;
  layout.amrat_slot = solved.amrat;
  layout.width = solved.width;
  layout.n_thrust_slots = n_solved_thrust;
  const auto map = [&layout](std::uint64_t solved_column, std::uint64_t wide_column) {
    layout.wide_columns[solved_column - 6] = wide_column;
  };
  // Wide columns exist for every solved parameter: the declaration checks above
  // guarantee them.
  if (solved.marsden) {
    for (std::uint64_t i = 0; i < 3; ++i) map(*solved.marsden + i, *wide.marsden + i);
  }
  if (solved.dt) map(*solved.dt, *wide.dt);
  if (solved.amrat) map(*solved.amrat, *wide.amrat);
  // Solved triples are addressed by k, wide ones by segment. If only segment 2 of three is solved
  // and nothing else is declared, solved columns 6..8 map to wide columns 12..14.
  for (std::uint64_t k = 0; k < n_solved_thrust; ++k) {
    const std::uint64_t segment = solved_segments[k];
    layout.thrust_slots[k] = ThrustSlot{solved.thrust[k], segment};
    for (std::size_t axis = 0; axis < 3; ++axis) map(solved.thrust[k][axis], wide.thrust[segment][axis]);
  }

  const auto consider = [&layout](orbits::ParameterIdentity id, std::uint64_t column) {
    if (layout.n_considered >= kMaxParameterColumns) fault("the considered list holds at most eleven parameters");
    layout.considered[layout.n_considered++] = ConsideredParameter{id, column};
  };
  if (is(solve_for.marsden(), Disposition::Considered)) {
    for (std::uint32_t i = 0; i < 3; ++i) consider(orbits::ParameterIdentity::marsden(i), *wide.marsden + i);
  }
  // The wide layout has a DT column only beside the Marsden block, so a declared DT variance alone
  // does not guarantee one; without the column nothing is added.
  if (is(solve_for.dt(), Disposition::Considered) && wide.dt) consider(orbits::ParameterIdentity::dt(), *wide.dt);
  if (is(solve_for.amrat(), Disposition::Considered) && wide.amrat) {
    consider(orbits::ParameterIdentity::amrat(), *wide.amrat);
  }
  for (std::size_t s = 0; s < kMaxThrustSegments; ++s) {
    if (!is(solve_for.thrust(s), Disposition::Considered)) continue;
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
      consider(orbits::ParameterIdentity::thrust(s, axis), wide.thrust[s][axis]);
    }
  }
  return layout;
}

}  // namespace korvanis::fit
