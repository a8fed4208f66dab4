// The first-order and plain-number paths of the dispatcher: one routine over
// the state scalar. First-order jets carry the partials with respect to the
// initial state and the solved parameters (no variational equations are
// written by hand); doubles carry none and their chain rows hold a zero STM.
//
// Two legs meet at t0: forward through the ascending epochs, then backward,
// afresh from the initial state, through the descending ones. At each epoch
// one row, one carrier and one chain row are appended together.
#include <cmath>
#include <limits>

#include "coords/transform.h"
#include "events/detectors.h"
#include "events/impact_probability.h"
#include "events/records.h"
#include "integrators/driver.h"
#include "integrators/jacobi.h"
#include "propagation/integration_failure.h"
#include "propagation/outputs.h"
#include "propagation/records.h"
#include "propagation/uncertainty.h"
#include "text/fault.h"

namespace korvanis::propagation {

namespace {

using integrators::TrajectoryPoint;
using math::Vec3;

// A width of zero marks the plain-number path; LegRunner derives kJet from it.
template <class S>
constexpr int width_of() {
  if constexpr (std::is_same_v<S, double>) return 0;
  else return S::width;
}

// Kept dense steps of a run under its budget.
template <class S>
struct DenseKeeper {
  // One keeper serves both legs, so they share a single budget and the last kept start carries
  // over from the forward leg to the backward one.
  std::vector<integrators::DenseStep<S>> kept;
  DenseStepBudget budget;

  // Asks the budget before counting, because wants changes nothing by itself. The start is noted
  // before the step is moved away.
  void offer(integrators::DenseStep<S>&& step) {
    if (!budget.wants(step.t_start(), step.dt())) return;
    budget.keep(step.t_start());
    kept.push_back(std::move(step));
  }
};

// The largest singular value of a 6 x 6 matrix: the square root of the
// largest eigenvalue of ΦᵀΦ by cyclic Jacobi rotations (Golub and Van Loan,
// Matrix Computations, 8.5).
double largest_singular_value(const std::array<double, 36>& phi) {
  // Forms the product ΦᵀΦ, which is symmetric with no negative eigenvalues, so the square root at
  // the end is taken of a number that is at least zero.
  std::array<double, 36> a{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      double s = 0.0;
      for (int k = 0; k < 6; ++k) s += phi[k * 6 + i] * phi[k * 6 + j];
      a[i * 6 + j] = s;
    }
  for (int sweep = 0; sweep < 50; ++sweep) {
    double off = 0.0;
    for (int i = 0; i < 6; ++i)
      for (int j = i + 1; j < 6; ++j) off += a[i * 6 + j] * a[i * 6 + j];
    // Stops once the off-diagonal part is exactly zero, and also when it is infinite or NaN, where
    // further rotations could not converge.
    if (off == 0.0 || !std::isfinite(off)) break;
    for (int p = 0; p < 6; ++p)
      for (int q = p + 1; q < 6; ++q) {
        const double apq = a[p * 6 + q];
        if (apq == 0.0) continue;
        const double theta = (a[q * 6 + q] - a[p * 6 + p]) / (2.0 * apq);
        // Takes the smaller of the two possible rotations, so |t| is at most 1. With both diagonal
        // entries 2 and apq 1, theta is 0, t is 1, c and s are about 0.707, and the diagonal
        // becomes 1 and 3.
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        // Columns p and q first, rows p and q next: together they apply the rotation from both
        // sides, which keeps the matrix symmetric and its eigenvalues unchanged. Each pass saves
        // both old entries before overwriting either.
        for (int k = 0; k < 6; ++k) {
          const double akp = a[k * 6 + p], akq = a[k * 6 + q];
          a[k * 6 + p] = c * akp - s * akq;
          a[k * 6 + q] = s * akp + c * akq;
        }
        for (int k = 0; k < 6; ++k) {
          const double apk = a[p * 6 + k], aqk = a[q * 6 + k];
          a[p * 6 + k] = c * apk - s * aqk;
          a[q * 6 + k] = s * apk + c * aqk;
        }
      }
  }
  double top = 0.0;
  // Index i * 7 is the diagonal entry (i, i) of a matrix six wide.
  for (int i = 0; i < 6; ++i) top = std::max(top, a[i * 7]);
  return std::sqrt(top);
}

// The initial covariance repacked to the jet's width. The joint matrix wins when present, and its
// rows are kMaxWide apart, so for N = 9 entry (1, 2) moves from kMaxWide + 2 to 11. With only the
// state covariance the parameter rows and columns stay zero, and with neither the whole block is
// zero.
template <int N>
std::array<double, N * N> leading_block(const OrbitRun& run) {
  std::array<double, N * N> p{};
  if (run.joint) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) p[i * N + j] = (*run.joint)[i * kMaxWide + j];
  } else if (run.p0) {
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) p[i * N + j] = (*run.p0)[i * 6 + j];
  }
  return p;
}

// The parameter columns of the wide layout become jet variables of the force model.
void seed_parameter_columns(forces::OrbitParams& params, const ParamLayout& layout) {
  // Each slot is a column of the wide layout and becomes the index of the jet variable the force
  // model differentiates by. An absent slot leaves its index as it was.
  if (layout.marsden_slot) {
    const auto& m = *layout.marsden_slot;
    params.non_grav_param_indices = std::array<std::uint32_t, 3>{static_cast<std::uint32_t>(m[0]),
                                                                 static_cast<std::uint32_t>(m[1]),
                                                                 static_cast<std::uint32_t>(m[2])};
  }
  if (layout.dt_slot) params.dt_param_index = static_cast<std::uint32_t>(*layout.dt_slot);
  if (layout.amrat_slot) params.amrat_param_index = static_cast<std::uint32_t>(*layout.amrat_slot);
  // Cleared first, so that seeding the same parameters again does not append the triples twice.
  params.thrust_param_indices.clear();
  for (const auto& t : layout.thrust_slots)
    params.thrust_param_indices.push_back(
        {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]), static_cast<std::uint32_t>(t[2])});
}

// Runs both legs of one orbit and fills its result. The kept steps, diagnostic samples, tolerance
// count and cursors are shared by the legs, whereas the integrator state and current point are
// made anew in each. An instance serves one run, since the dense cache takes the kept steps away
// at the end.
template <class S>
class LegRunner {
 public:
  static constexpr int N = width_of<S>();
  static constexpr bool kJet = N > 0;

  LegRunner(OrbitRun& run, OrbitPropagationResult& out) : run_(run), out_(out) {
    if constexpr (kJet) p0_ = leading_block<N>(run);
    keeper_.budget = DenseStepBudget(run.config.max_dense_steps);
    keep_dense_ = run.config.cache_integrator_steps || run.config.events.dense_output;
    const auto& d = run.config.diagnostics;
    // Diagnostics are built from partial derivatives, so plain numbers never collect samples.
    sample_ = kJet && (d.sensitivity || d.nonlinearity || d.lyapunov);
    // Starts at the present ends of the lists, so records already in the result are not searched
    // for the stop.
    record_cursor_ = out.records.size();
    periapsis_cursor_ = out.periapses.size();
  }

  PathResult run() {
    bool stopped_forward = false;
    if (!run_.forward.empty()) {
      auto r = leg(run_.forward, false, stopped_forward);
      if (!r) return r;
    }
    const bool skip_backward = run_.stop && run_.stop->done && stop_reached_before_start(*run_.stop);
    if (!run_.backward.empty() && !skip_backward) {
      // Marks where the backward leg's records begin, so the forward ones before them are left out
      // of the reversal.
      const std::size_t first = out_.records.size();
      bool stopped = false;
      auto r = leg(run_.backward, true, stopped);
      if (!r) return r;
      reverse_event_records(std::span<PropagationRecord>(out_.records).subspan(first));
    }
    // Runs after both legs because it reads the samples of both, and after the reversal, so the
    // threshold records it appends are not turned around.
    diagnostics();
    dense_cache();
    // At most one warning per orbit, with the count summed over both legs and the minimum step
    // last noted by a run that exceeded the tolerance.
    if (steps_above_tolerance_ != 0) {
      out_.warnings.push_back(PropagationWarning::StepsAboveTolerance{run_.orbit_id, steps_above_tolerance_, dt_min_,
                                                                      run_.config.epsilon});
    }
    return {};
  }

 private:
  // Makes component offset + i the jet variable of the same number: positions take 0 to 2 and
  // velocities 3 to 5, so seeded(3) gives the middle velocity component variable 4. Solved
  // parameters use the columns from 6 on.
  Vec3<S> seeded(std::size_t offset) const {
    Vec3<S> v{};
    for (std::size_t i = 0; i < 3; ++i) {
      const double value = run_.initial.elements[offset + i];
      if constexpr (kJet) v[i] = S::variable(value, static_cast<int>(offset + i));
      else v[i] = value;
    }
    return v;
  }

  // The epochs must run away from t0 in the leg's direction, since each step starts from the point
  // the last one reached. A failure returns at once, and rows already appended stay in the result.
  PathResult leg(const std::vector<double>& epochs, bool backward, bool& stopped) {
    forces::PropagationContext& context = run_.context;
    integrators::IntegratorConfig icfg = integrator_config(run_.config);
    icfg.detect_events = events_requested(run_.config.events);
    icfg.detect_close_approaches = run_.config.events.close_approaches;
    icfg.close_approach_bodies = run_.config.events.body_filter;
    icfg.excluded_perturbers = run_.config.excluded_perturbers;
    const std::array<double, 3> pos{run_.initial.elements[0], run_.initial.elements[1], run_.initial.elements[2]};
    const std::array<double, 3> vel{run_.initial.elements[3], run_.initial.elements[4], run_.initial.elements[5]};
    auto state = integrators::integrator_state_new<S>(icfg, context, run_.orbit_id, run_.object_id, pos, vel);
    if (!state) return std::unexpected(lift(integrators::ConfigurationError{state.error().text}));
    auto start = integrators::evaluate_force_model<S>(run_.t0, seeded(0), seeded(3), context);
    if (!start) return std::unexpected(lift(std::move(start.error())));
    TrajectoryPoint<S> point = std::move(*start);
    double t_cur = run_.t0;
    for (double t : epochs) {
      // Going forward, an epoch equal to the current one, such as t0 itself or a duplicate, gets
      // its row without integrating. Near MJD 60000 neighbouring doubles are about 7e-12 apart, so
      // the tolerance there means exact equality. The backward leg calls the integrator for every
      // epoch.
      const bool step = backward || !(std::abs(t - t_cur) < 1e-15);
      if (step) {
        integrators::StepOptions options;
        options.keep_dense = keep_dense_;
        options.keep_states = sample_;
        auto ran = integrators::step_adaptive<S>(*state, point, context, options, t);
        // The error is restated in terms of the epoch that was asked for before it is tied to the
        // orbit.
        if (!ran) return std::unexpected(lift(toward_requested_epoch(std::move(ran.error()), t)));
        if (ran->steps_above_tolerance != 0) {
          steps_above_tolerance_ += ran->steps_above_tolerance;
          dt_min_ = state->dt_min();
        }
        // Takes the events, dense steps and states out of the run by reference and leaves its
        // point, which is moved out on the next line.
        process(*ran);
        point = std::move(ran->point);
        t_cur = t;
      }
      // The row is written before the stop is looked for, so the last row of a stopped leg can lie
      // beyond the stop epoch.
      output(point, t);
      if (step && run_.stop) {
        // Only what was added since the last search is examined: with the cursor at 5 and 7
        // records in the list, two are searched. Both cursors then advance, so nothing is searched
        // twice.
        find_stop_event_in_records(*run_.stop, std::span(out_.records).subspan(record_cursor_));
        find_stop_event_in_events(*run_.stop, std::span(out_.periapses).subspan(periapsis_cursor_));
        record_cursor_ = out_.records.size();
        periapsis_cursor_ = out_.periapses.size();
        if (run_.stop->done && stop_reached_in_leg(*run_.stop, backward)) {
          stopped = true;
          break;
        }
      }
    }
    // Reached after a stop as well as after the last epoch, but not after an integration error.
    // Each leg adds its own registry's counts, and the helper merges them by body.
    note_unassessed_bodies(events::unassessed_bodies(state->registry), run_.orbit_id, out_.warnings);
    return {};
  }

  // The event record of an indicator above 1, named after its approach.
  PropagationRecord keyhole_record(const events::KeyholeIndicator& k,
                                   const std::vector<events::DetectedCloseApproach<S>>& approaches) const {
    integrators::KeyholeRecord r;
    r.orbit_id = run_.orbit_id;
    // The epochs are compared exactly, so the indicator must carry its approach's epoch unchanged.
    // If nothing matches, the body name keeps its default.
    for (const auto& ca : approaches)
      if (ca.t_ca == k.t_ca && coords::same_origin(ca.body, k.body)) r.body_name = ca.body_name;
    r.object_id = run_.object_id;
    r.epoch = time::Epoch::tdb(k.t_ca);
    r.body = k.body;
    r.indicator = k.keyhole_ratio;
    r.distance_km = k.radius_sq_over_distance_km;
    return r;
  }

  // A Kepler DT back-propagation failure keeps its own typed error.
  PropagationError lift(integrators::DriverError error) const {
    return propagation_error_from_integration(run_.orbit_id, std::move(error));
  }

  // Files one integrator run's output. The event records are appended before the flagged keyhole
  // records of the same run, while periapsis rows go to a list of their own.
  void process(integrators::StepRun<S>& ran) {
    events_to_output_records<S>(ran.events, out_.records);
    events_to_output_records<S>(ran.periapses, out_.records);
    std::vector<events::DetectedCloseApproach<S>> approaches;
    // The driver files close-approach minima with the other events and keeps
    // its periapsis list for the central body's.
    for (const auto* list : {&ran.events, &ran.periapses})
      for (const auto& e : *list)
        if (const auto* ca = events::detection_of<events::DetectedCloseApproach<S>>(e)) approaches.push_back(*ca);
    if (!approaches.empty()) {
      if constexpr (kJet) {
        const bool keyholes = run_.config.diagnostics.keyholes;
        if (run_.config.events.possible_impacts || keyholes) {
          events::CloseApproachRequest request;
          request.body_filter = run_.config.events.body_filter;
          request.orbit_id = run_.orbit_id;
          request.object_id = run_.object_id;
          // Possible impacts need a covariance and are not requested without one. Keyholes are
          // requested regardless, and the covariance block passed with them is then all zero.
          request.possible_impacts = run_.config.events.possible_impacts && run_.has_cov();
          request.keyholes = keyholes;
          request.covariance.assign(p0_.begin(), p0_.end());
          if (run_.p0) request.state_covariance = *run_.p0;
          auto products = events::close_approach_products_jet1<N>(approaches, request);
          for (auto& p : products.possible_impacts) out_.possible_impacts.push_back(std::move(p));
          for (auto& k : products.keyhole_indicators) {
            // The record is built before the indicator is moved into the result on the next line.
            // A flagged indicator thus appears in both lists, an unflagged one only among the
            // indicators.
            if (k.keyhole_flag) out_.records.push_back(keyhole_record(k, approaches));
            out_.keyhole_indicators.push_back(std::move(k));
          }
        }
      }
      CloseApproachContext cac{run_.config.events.body_filter, run_.orbit_id, run_.object_id};
      // The approaches are given away here, so this must come after the impact and keyhole
      // products that read them.
      for (auto& r : check_detected_close_approach<S>(cac, std::move(approaches))) out_.periapses.push_back(std::move(r));
    }
    if constexpr (kJet) {
      if (run_.p0) {
        // Comes after the conversions above, because it is handed the record list they have just
        // extended.
        integrators::event_primary_geometry<S>(true, *run_.p0, ran.events, out_.records, run_.context);
      }
    }
    // Steps are offered in the order the integrator made them, because the budget compares each
    // start with the last kept one.
    if (ran.dense)
      for (auto& d : *ran.dense) keeper_.offer(std::move(d));
    if (ran.states)
      for (auto& s : *ran.states) samples_.push_back(std::move(s));
  }

  // Appends exactly one row, one carrier and one chain row on every branch. A new branch must do
  // the same, or the lists lose their shared index.
  void output(const TrajectoryPoint<S>& point, double t) {
    EpochState st{time::Epoch::tdb(t), coords::Origin::SolarSystemBarycenter, {}, run_.initial.frame};
    for (int i = 0; i < 3; ++i) {
      st.elements[i] = math::value_of(point.x[i]);
      st.elements[3 + i] = math::value_of(point.v[i]);
    }
    shift_state_origin(st, run_.context);
    // Read from the finished state, so the chain row carries the very epoch of its output row.
    const double t_tdb = st.epoch.mjd_tdb();
    EpochOutputRow row{run_.orbit_id, 0, st, std::nullopt, std::nullopt};
    if constexpr (kJet) {
      std::array<double, 6 * N> phi{};
      for (int i = 0; i < 6; ++i) {
        const S& c = i < 3 ? point.x[i] : point.v[i - 3];
        // Coefficient 0 of a jet is its value, so partial j sits at 1 + j. With N = 9, the partial
        // of the first velocity component by variable 7 lands at 3 * 9 + 7 = 34.
        for (int j = 0; j < N; ++j) phi[i * N + j] = c.coef[1 + j];
      }
      Stm stm{};
      // The state transition matrix is the first six columns; the parameter columns are left out.
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) stm[i * 6 + j] = phi[i * N + j];
      if (run_.has_cov()) {
        row.covariance = congruence(phi);
        if (run_.layout.marsden_slot) row.extended = build_extended_covariance<N>(phi, p0_, *run_.layout.marsden_slot);
        out_.cross_carriers.push_back(build_wide_cross_covariance<N>(phi, p0_, run_.layout));
      } else {
        // An empty carrier still takes its place, so that carriers and rows stay aligned.
        out_.cross_carriers.push_back(std::nullopt);
      }
      if constexpr (N == 6) {
        out_.chain.push_epoch_stm_only(stm, t_tdb);
      } else {
        // Six rows of 17 columns whatever N is: with N = 9, entry (1, 2) moves from 11 to 19, and
        // columns 9 to 16 stay zero. The width is passed along so the reader knows how many
        // columns are filled.
        std::array<double, 102> wide{};
        for (int i = 0; i < 6; ++i)
          for (int j = 0; j < N; ++j) wide[i * 17 + j] = phi[i * N + j];
        out_.chain.push_epoch_first_order(stm, wide, N, t_tdb);
      }
    } else {
      out_.cross_carriers.push_back(std::nullopt);
      out_.chain.push_epoch_nominal(t_tdb);
    }
    push_epoch_output(out_.rows, std::move(row));
  }

  // J P0 Jᵀ, summed in a fixed order.
  std::array<double, 36> congruence(const std::array<double, 6 * N>& phi) const {
    // Multiplies in two stages. Changing the order of the sums can change the last bits of the
    // result.
    std::array<double, 6 * N> jp{};
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < N; ++k) {
        double s = 0.0;
        for (int l = 0; l < N; ++l) s += phi[i * N + l] * p0_[l * N + k];
        jp[i * N + k] = s;
      }
    std::array<double, 36> c{};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0.0;
        for (int k = 0; k < N; ++k) s += jp[i * N + k] * phi[j * N + k];
        c[i * 6 + j] = c[j * 6 + i] = s;
      }
    return c;
  }

  void diagnostics() {
    if constexpr (kJet) {
      const auto& d = run_.config.diagnostics;
      if (!sample_ || samples_.empty()) return;
      // A stride of zero is raised to 1, since the loop below would otherwise never advance. A
      // stride of 3 over 8 samples takes 0, 3 and 6.
      const std::size_t stride = std::max<std::uint64_t>(d.sample_stride, 1);
      std::vector<DiagnosticSample> list;
      std::vector<PropagationRecord> records;
      for (std::size_t k = 0; k < samples_.size(); k += stride) {
        const auto& p = samples_[k];
        std::array<double, 36> phi{};
        for (int i = 0; i < 6; ++i) {
          const S& c = i < 3 ? p.x[i] : p.v[i - 3];
          // Only the six state columns are read, so solved parameters do not enter the
          // diagnostics.
          for (int j = 0; j < 6; ++j) phi[i * 6 + j] = c.coef[1 + j];
        }
        DiagnosticSample s{std::nullopt, std::nullopt, std::nullopt, time::Epoch::tdb(p.t)};
        if (d.sensitivity) {
          double sum = 0.0;
          for (double v : phi) sum += v * v;
          // The square root of the sum of squares of all 36 entries; an identity matrix, as at t0,
          // gives about 2.449.
          s.sensitivity = std::sqrt(sum);
        }
        // Skipped at t0, where the division below would be by zero; the value stays absent there.
        if (d.lyapunov && std::abs(p.t - run_.t0) > 1e-15) {
          const double top = largest_singular_value(phi);
          // A largest stretch of 100 over 50 days gives ln(100) / 50, about 0.092 per day. The
          // absolute time makes the rate comparable in both legs.
          s.lyapunov = top > 0.0 ? std::log(top) / std::abs(p.t - run_.t0) : 0.0;
        }
        // A threshold takes effect only when its quantity is itself switched on, and a value equal
        // to the threshold makes no record.
        if (s.sensitivity && d.sensitivity_threshold && *s.sensitivity > *d.sensitivity_threshold) {
          records.push_back(integrators::SensitivityThresholdRecord{
              {run_.orbit_id, run_.object_id, s.epoch, *s.sensitivity, *d.sensitivity_threshold}});
        }
        if (s.lyapunov && d.lyapunov_threshold && *s.lyapunov > *d.lyapunov_threshold) {
          records.push_back(integrators::LyapunovThresholdRecord{
              {run_.orbit_id, run_.object_id, s.epoch, *s.lyapunov, *d.lyapunov_threshold}});
        }
        list.push_back(s);
      }
      for (auto& r : records) out_.records.push_back(std::move(r));
      out_.diagnostic_samples = std::move(list);
    }
  }

  void dense_cache() {
    // The cache stays absent when nothing was kept, so a reader must test for it even when caching
    // was requested.
    if (!keep_dense_ || keeper_.kept.empty()) return;
    DenseCache cache;
    if constexpr (kJet) {
      integrators::DenseSettings settings;
      settings.thrust_triples = run_.layout.thrust_slots.size();
      if (run_.layout.marsden_slot) settings.marsden = {1, 1, 1};
      settings.dt = run_.layout.dt_slot ? 1 : 0;
      settings.amrat = run_.layout.amrat_slot ? 1 : 0;
      // The settings state which parameter columns are present, taken from the same layout that
      // seeded them, and p0_ supplies the initial covariance for those columns.
      cache = build_dense_cache<N>(std::move(keeper_.kept), p0_, settings, run_.context.system().gm_table);
    } else {
      // Plain steps carry no partials, so the cache gets just the sorted steps and their span.
      cache.steps = sort_dense_steps<double>(std::move(keeper_.kept));
    }
    out_.dense_cache = std::move(cache);
  }

  // Both references must outlive the runner; it owns neither the run nor the result.
  OrbitRun& run_;
  OrbitPropagationResult& out_;
  // A single unused element when S is double, so the member exists for both kinds of scalar.
  std::array<double, (N > 0 ? N * N : 1)> p0_{};
  DenseKeeper<S> keeper_;
  std::vector<TrajectoryPoint<S>> samples_;
  bool keep_dense_ = false;
  bool sample_ = false;
  std::size_t record_cursor_ = 0;
  std::size_t periapsis_cursor_ = 0;
  std::uint64_t steps_above_tolerance_ = 0;
  double dt_min_ = 0.0;
};

template <int N>
PathResult run_width(OrbitRun& run, OrbitPropagationResult& out) {
  return LegRunner<math::Jet1<N>>(run, out).run();
}

}  // namespace

PathResult run_first_order_wide(OrbitRun& run, OrbitPropagationResult& out) {
  if (!run.joint) fault("the wide path implies a covariance and a solved parameter");
  // Must come before the runner starts, because the force model reads these indices from the
  // context when it forms the partials.
  seed_parameter_columns(run.context.mutable_params(), run.layout);
  // Turns the runtime width into a compile-time one, with a separate runner instantiated for each
  // case. One parameter beyond the six state columns gives 7 and a triple gives 9; a width of 8 is
  // not listed and ends in the NotImplemented error.
  switch (run.layout.width) {
    case 7: return run_width<7>(run, out);
    case 9: return run_width<9>(run, out);
    case 10: return run_width<10>(run, out);
    case 11: return run_width<11>(run, out);
    case 12: return run_width<12>(run, out);
    case 13: return run_width<13>(run, out);
    case 14: return run_width<14>(run, out);
    case 15: return run_width<15>(run, out);
    case 16: return run_width<16>(run, out);
    case 17: return run_width<17>(run, out);
    default:
      return std::unexpected(PropagationError::NotImplemented{
          text::fill("Jet1<{}> not supported (expected one of the wide_layout widths 7, 9, 10, 11, 12, 13, 14, 15, "
                     "16, 17)",
                     text::integer(run.layout.width))});
  }
}

// Six variables cover the initial state alone. If a joint matrix is present, only its leading 6 x
// 6 corner is used.
PathResult run_first_order(OrbitRun& run, OrbitPropagationResult& out) { return run_width<6>(run, out); }

// With no partials there are no covariances, possible impacts, keyholes or diagnostic samples; the
// rows, events, periapses and dense steps are handled as on the jet paths.
PathResult run_plain(OrbitRun& run, OrbitPropagationResult& out) { return LegRunner<double>(run, out).run(); }

}  // namespace korvanis::propagation
