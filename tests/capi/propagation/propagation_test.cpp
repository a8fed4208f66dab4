// Propagation through the C entry points on the sample data, against the
// engine's own batch run of the same request: rows, events and covariances
// read back through the C records are the engine's, bit for bit, for one
// orbit and a batch, forward and backward, and for each uncertainty method.
// The covariance read back for an orbit that solves for parameters is checked
// against J P Jᵀ with J from central differences of plain runs.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include "capi/context_handle.h"
#include "capi/orbit_conversion.h"
#include "capi/propagation_options.h"
#include "capi/propagation_result.h"
#include "../orbit_record.h"
#include "data/context_system.h"
#include "math/linalg.h"
#include "korvanis.h"
#include "parallel/pool.h"
#include "propagation/batch.h"
#include "propagation/readback.h"
#include "propagation/records.h"
#include "propagation/resolved_kinds.h"
#include "propagation/sample_epoch.h"

namespace korvanis::capi {
namespace {

// Fixture for the tests that need sample data. One context serves the whole suite, and the static
// helpers build matching inputs for two paths: the C entry points, and the engine called directly
// on the same context. Keep both paths fed from the same records, epochs and options, because the
// tests compare them bit for bit and any drift between the inputs would show as a failure.
class Propagation : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the data directory is loaded a single time.
  // Refresh is off, which keeps the run on the sample data as it stands.
  static void SetUpTestSuite() {
    const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    context_ = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
    ASSERT_NE(context_, nullptr) << korvanis_last_error();
  }
  static void TearDownTestSuite() { korvanis_context_free(context_); }

  // A barycentric ecliptic orbit crossing the Earth's path, with a covariance;
  // `k` shifts it so that a batch holds different orbits.
  static COrbit orbit(int k, const char* id) {
    // Only the first coordinate depends on `k`: -0.20, -0.21 and -0.22 AU for k = 0, 1 and 2. The
    // epoch and the other five elements are shared.
    const double x[6] = {-0.2 - 0.01 * k, 0.98, 0.001, -0.0172, -0.0031, 0.0004};
    COrbit o = plain_orbit(id, 60000.0, x, 1, 0);
    // Index 7 * i walks the diagonal of a row-major 6x6 matrix (0, 7, 14, ..., 35). The variances
    // amount to sigmas of 1e-6 AU in position and 1e-8 AU/day in velocity.
    for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
    o.state.has_covariance = 1;
    return o;
  }

  // Fills in the parameters of the different uncertainty methods whatever the tag, so that tests
  // can loop over methods by changing the tag alone. Fields not set here stay zero from the
  // memset, the force model among them. The seed of 7 is expected again where the Monte Carlo
  // entries are checked.
  static CPropagationOptions options(std::uint8_t method) {
    CPropagationOptions o;
    std::memset(&o, 0, sizeof o);
    o.frame = 1;
    o.compute_stm = 1;
    o.uncertainty_method.tag = method;
    o.uncertainty_method.n_sigma = 1.0;
    o.uncertainty_method.samples_per_plane = 8;
    o.uncertainty_method.n_samples = 64;
    o.uncertainty_method.has_seed = 1;
    o.uncertainty_method.seed = 7;
    o.events.close_approaches = 1;
    o.events.possible_impacts = 1;
    return o;
  }

  // An orbit that starts 0.02 AU from the Earth at MJD 60000 and passes it at
  // about 75,000 km ten days later.
  static COrbit earth_flyby() {
    // The Earth's state is asked for in frame 1 about origin 0, the same frame and origin that
    // orbit() uses, so the offsets below can be added to it directly.
    const double t0 = 60000.0;
    CStateResult earth{};
    EXPECT_EQ(korvanis_get_states(context_, 399, 0, &t0, 1, 1, &earth), 0) << korvanis_last_error();
    COrbit flyby = orbit(0, "flyby");
    for (int i = 0; i < 6 && earth.states != nullptr; ++i) flyby.state.elements[i] = earth.states[0].state[i];
    korvanis_state_result_free(&earth);
    // These offsets set the encounter: 0.02 AU ahead closed at 0.002 AU/day takes 10 days, and the
    // sideways 0.0005 AU is about 74,800 km. The periapsis window of 60005 to 60015 in the tests
    // below rests on these numbers, so change them together.
    flyby.state.elements[0] += 0.02;
    flyby.state.elements[1] += 0.0005;
    flyby.state.elements[3] -= 0.002;
    return flyby;
  }

  // The engine's run of the same request.
  static std::expected<propagation::PropagationResult, propagation::PropagationError> try_engine_run(const std::vector<COrbit>& records,
                                                   const std::vector<double>& epochs,
                                                   const CPropagationOptions& options) {
    // The records and options go through the same C conversions that the library offers its
    // callers, and the system comes from the same context. What a comparison then exercises is the
    // C call and the copying of its result. The checks are EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    auto table = propagate_orbits_from_c_records(records.data(), records.size());
    EXPECT_TRUE(table.has_value());
    auto request = propagation_options_from_c(options);
    EXPECT_TRUE(request.has_value());
    const auto& config = request->config;
    auto core = data::context_build_system(*engine_context(context_), static_cast<std::uint8_t>(config.force_model),
                                           coords::frame_code(config.frame));
    EXPECT_TRUE(core.has_value());
    std::vector<time::Epoch> times;
    for (double t : epochs) times.push_back(time::Epoch::tdb(t));
    return propagation::propagate_batch(*core, table->orbits, times, config);
  }
  static propagation::PropagationResult engine_run(const std::vector<COrbit>& records,
                                                   const std::vector<double>& epochs,
                                                   const CPropagationOptions& options) {
    // For requests that are meant to succeed: a refusal is reported with the engine's own message.
    // Tests that accept a refusal call try_engine_run instead.
    auto result = try_engine_run(records, epochs, options);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return std::move(*result);
  }

  static KorvanisContext* context_;
};
KorvanisContext* Propagation::context_ = nullptr;

// Compares C rows with engine rows. Both are laid out orbit by orbit: `row` runs over the whole
// table, while `k` restarts for each orbit and indexes that orbit's sensitivity chain. A failed
// ASSERT in here returns from this helper only, and the calling test carries on.
void expect_rows_equal(const CPropagationResult& c, const propagation::PropagationResult& e) {
  ASSERT_EQ(c.n_rows, e.states.size());
  std::size_t row = 0;
  for (std::size_t o = 0; o < e.rows_per_orbit.size(); ++o) {
    for (std::size_t k = 0; k < e.rows_per_orbit[o]; ++k, ++row) {
      const ::CPropagationRow& r = c.rows[row];
      const propagation::EpochState& s = e.states.coordinates[row];
      EXPECT_EQ(r.epoch_mjd_tdb, s.epoch.mjd_tdb());
      // memcmp compares bit patterns, which is stricter than ==: it tells 0.0 from -0.0 and
      // accepts a NaN only with the same bits.
      EXPECT_EQ(std::memcmp(r.state, s.elements.data(), sizeof r.state), 0) << "row " << row;
      EXPECT_STREQ(c.object_ids[row], e.states.orbit_ids[row].c_str());
      // The flag must agree before the matrix is looked at, since the engine's optional is
      // dereferenced on the strength of the C flag.
      ASSERT_EQ(r.has_covariance, e.states.covariances[row].has_value() ? 1 : 0);
      if (r.has_covariance) {
        // 288 bytes are the 36 doubles of a 6x6 matrix; the same size is used for the transition
        // matrices and the other covariances below.
        EXPECT_EQ(std::memcmp(r.covariance, e.states.covariances[row]->data(), 288), 0);
      }
      if (!e.sensitivity.empty()) {
        const auto& chain = e.sensitivity[o];
        EXPECT_EQ(r.resolved_kind, chain.resolved_kinds[k].code);
        // A Monte Carlo row carries no transition matrix: its run has none.
        if (r.resolved_kind == KORVANIS_COVARIANCE_MONTE_CARLO) {
          EXPECT_EQ(r.has_stm, 0);
          continue;
        }
        ASSERT_EQ(r.has_stm, 1);
        EXPECT_EQ(std::memcmp(r.stm, chain.stms[k].data(), 288), 0) << "row " << row;
      }
    }
  }
}

// The origin-switching block and the overlap check reach the engine's
// configuration: on unless the code says off (2), η defaulting to 0.2.
TEST(PropagationOptions, OriginSwitchingAndTheOverlapCheckReachTheEngine) {
  // The first two fields are what a C caller writes; the last two are what the engine must end up
  // with.
  struct Case {
    std::uint8_t enabled;
    double hysteresis;
    bool on;
    double eta;
  };
  // Zeroed options give on and 0.2. Code 2 turns switching off but still passes its 0.35 through.
  // The unknown code 7 counts as on, and a hysteresis of zero, a negative one or a NaN falls back
  // to 0.2.
  const Case cases[] = {{0, 0.0, true, 0.2}, {1, 0.35, true, 0.35}, {2, 0.35, false, 0.35},
                        {7, -1.0, true, 0.2},  {1, std::nan(""), true, 0.2}};
  for (const Case& c : cases) {
    CPropagationOptions o{};
    o.advanced.origin_switching.enabled = c.enabled;
    o.advanced.origin_switching.hysteresis = c.hysteresis;
    const auto request = propagation_options_from_c(o);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->config.origin_switching, c.on) << int(c.enabled);
    EXPECT_EQ(request->config.origin_switch_hysteresis, c.eta) << int(c.enabled);
    EXPECT_TRUE(request->config.check_ephemeris_overlap);
    // Checks the next hop too: the batch configuration is turned into the integrator's, and both
    // values must survive that step.
    const auto integrator = propagation::integrator_config(request->config);
    EXPECT_EQ(integrator.origin_switching, c.on);
    EXPECT_EQ(integrator.origin_switch_hysteresis, c.eta);
  }
}

TEST_F(Propagation, OneOrbitAndABatchForwardAndBackwardAreTheEnginesRows) {
  // The orbits are given at 60000, so the list holds two epochs before it, the epoch itself and
  // two after. One call therefore covers both directions and the row that needs no propagation.
  const std::vector<double> epochs = {59950.0, 59990.0, 60000.0, 60030.0, 60120.0};
  for (std::size_t n : {1u, 3u}) {
    std::vector<COrbit> records;
    const char* ids[] = {"first", "second", "third"};
    for (std::size_t k = 0; k < n; ++k) records.push_back(orbit(static_cast<int>(k), ids[k]));
    // First order fills both a covariance and a transition matrix in each row, so
    // expect_rows_equal compares all of its fields.
    const CPropagationOptions o = options(KORVANIS_UNCERTAINTY_FIRST_ORDER);
    CPropagationResult c;
    ASSERT_EQ(korvanis_propagate(context_, records.data(), n, epochs.data(), epochs.size(), &o, &c), 0)
        << korvanis_last_error();
    const propagation::PropagationResult e = engine_run(records, epochs, o);
    expect_rows_equal(c, e);
    // Each orbit gets a row for each epoch, including its own starting epoch: 5 rows for one
    // orbit, 15 for three.
    EXPECT_EQ(c.n_rows, n * epochs.size());
    // Through a handle of the same key: the same rows.
    KorvanisBuiltSystem* handle = nullptr;
    // The handle must be built for the force model and frame of the request: 0 is what options()
    // leaves in the zeroed struct and 1 is the frame it sets.
    ASSERT_EQ(korvanis_builtsystem_new(context_, 0, 1, &handle, 0.0), 0) << korvanis_last_error();
    CPropagationResult h;
    ASSERT_EQ(korvanis_builtsystem_propagate(handle, context_, records.data(), n, epochs.data(), epochs.size(), &o, &h),
              0)
        << korvanis_last_error();
    expect_rows_equal(h, e);
    // Each result is released by its own call, separately from the handle; `c` belongs to the
    // direct call and outlives both.
    korvanis_propagation_result_free(&h);
    korvanis_builtsystem_free(handle);
    korvanis_propagation_result_free(&c);
  }
}

TEST_F(Propagation, EventsReadBackAreTheEnginesRecords) {
  // The second orbit starts 0.02 AU from the Earth and passes it at about
  // 75,000 km ten days later.
  COrbit flyby;
  ASSERT_NO_FATAL_FAILURE(flyby = earth_flyby());
  const std::vector<double> epochs = {60000.0, 60030.0};
  // The quiet orbit comes first, so events attributed to the wrong orbit would show up in the
  // identifier check further down.
  const std::vector<COrbit> records = {orbit(0, "first"), flyby};
  const CPropagationOptions o = options(KORVANIS_UNCERTAINTY_FIRST_ORDER);
  CPropagationResult c;
  ASSERT_EQ(korvanis_propagate(context_, records.data(), records.size(), epochs.data(), epochs.size(), &o, &c), 0)
      << korvanis_last_error();
  const propagation::PropagationResult e = engine_run(records, epochs, o);
  // Counts C events only. Engine records without an event text have no C counterpart and are
  // skipped, so the two lists are matched in order with separate positions.
  std::size_t i = 0;
  for (const auto& record : e.records) {
    const std::optional<std::string> text = propagation::record_event_text(record);
    if (!text) continue;
    ASSERT_LT(i, c.n_events);
    std::string type = *text;
    // The C side spells the point in lower case. The prefix is 16 characters long and its L sits
    // at index 15, so "lagrange_point_L1" becomes "lagrange_point_l1" before the comparison.
    if (type.starts_with("lagrange_point_L")) type[15] = 'l';
    EXPECT_STREQ(c.events[i].event_type, type.c_str());
    EXPECT_EQ(c.events[i].epoch_mjd_tdb, propagation::record_epoch_tdb(record));
    ++i;
  }
  // The loop above catches a missing C event; this catches a surplus one.
  EXPECT_EQ(i, c.n_events);
  // The comparison with the engine would also pass if both lists were empty, so the flyby's
  // periapsis is checked on its own physics. Each periapsis found has to be the flyby's, at the
  // Earth.
  bool periapsis = false;
  for (std::size_t k = 0; k < c.n_events; ++k) {
    const CEventRecord& r = c.events[k];
    if (std::strcmp(r.event_type, "periapsis") != 0) continue;
    periapsis = true;
    EXPECT_STREQ(r.orbit_id, "flyby");
    EXPECT_EQ(r.body_naif_id, 399);
    EXPECT_STREQ(r.body, "Earth");
    EXPECT_GT(r.epoch_mjd_tdb, 60005.0);
    EXPECT_LT(r.epoch_mjd_tdb, 60015.0);
    EXPECT_LT(r.distance_km, 2e5);
    // The two distances are one quantity in two units and must agree to 1e-6 km, which is a
    // millimetre.
    EXPECT_NEAR(r.distance_km, r.distance_au * 149597870.7, 1e-6);
  }
  EXPECT_TRUE(periapsis);
  korvanis_propagation_result_free(&c);
}

// Each method's covariances through the C queries equal the engine's read-back
// of the same result (or, for the sampling methods, the rows' covariances).
TEST_F(Propagation, CovariancesOfEveryMethodAreTheEnginesReadBack) {
  const std::vector<double> epochs = {60000.0, 60010.0, 60030.0};
  const std::vector<COrbit> records = {orbit(0, "only")};
  const std::uint8_t methods[] = {KORVANIS_UNCERTAINTY_FIRST_ORDER, KORVANIS_UNCERTAINTY_SECOND_ORDER,
                                  KORVANIS_UNCERTAINTY_SIGMA_POINT, KORVANIS_UNCERTAINTY_MONTE_CARLO};
  for (std::uint8_t method : methods) {
    SCOPED_TRACE(static_cast<int>(method));
    const CPropagationOptions o = options(method);
    CPropagationResult c;
    // The status is kept rather than asserted at once, because a refusal is acceptable here as
    // long as the engine refuses the same request.
    const std::int32_t status = korvanis_propagate(context_, records.data(), 1, epochs.data(), epochs.size(), &o, &c);
    auto run = try_engine_run(records, epochs, o);
    if (!run) {
      // A method the engine does not serve comes back as its refusal.
      EXPECT_EQ(status, -2);
      EXPECT_EQ(korvanis_last_error(), "Propagation error: " + run.error().to_string());
      continue;
    }
    ASSERT_EQ(status, 0) << korvanis_last_error();
    const propagation::PropagationResult& e = *run;
    expect_rows_equal(c, e);
    ASSERT_EQ(e.sensitivity.size(), 1u);
    const auto& chain = e.sensitivity[0];
    CTaggedCovarianceSeries* series = nullptr;
    // The status of the series is only asserted after the loop, so that the single-epoch queries
    // are checked even when the series call fails.
    const std::int32_t series_status = korvanis_propagation_covariance_series_cartesian(&c, 0, &series);
    for (std::size_t k = 0; k < chain.epochs.size(); ++k) {
      const propagation::ResolvedKind kind = chain.resolved_kinds[k];
      // The handle points at `chain` without copying it, and `k` picks the epoch. The last member
      // is empty because no mixture components are supplied.
      const auto engine = propagation::covariance_at_cartesian(propagation::Uncertainty{kind, &chain, k, std::nullopt});
      CTaggedCovariance t;
      const std::int32_t single = korvanis_propagation_covariance_at_cartesian(&c, 0, k, &t);
      if (engine) {
        ASSERT_EQ(single, 0) << korvanis_last_error();
        EXPECT_EQ(std::memcmp(t.matrix, engine->matrix.data(), 288), 0);
        EXPECT_EQ(t.kind, static_cast<std::uint8_t>(engine->kind));
        EXPECT_EQ(t.has_mean_shift_prop, engine->mean_shift_prop ? 1 : 0);
      } else {
        // The single-epoch query has no fallback: where the engine cannot read a covariance back
        // from the chain, the caller gets -7 and the engine's message.
        EXPECT_EQ(single, -7);
        EXPECT_EQ(korvanis_last_error(), engine.error().to_string());
      }
      if (series_status == 0) {
        ASSERT_LT(k, series->count);
        // The series does fall back: where the read-back gives nothing, its entry is the
        // covariance stored in the row. Indexing the rows by `k` works only because this batch
        // holds a single orbit.
        const double* want = engine ? engine->matrix.data() : e.states.covariances[k]->data();
        EXPECT_EQ(std::memcmp(series->entries[k].matrix, want, 288), 0);
        EXPECT_EQ(series->entries[k].epoch_mjd_tdb, chain.epochs[k]);
        // Monte Carlo entries name the seed of their draws.
        const bool sampled = kind.code == KORVANIS_COVARIANCE_MONTE_CARLO;
        EXPECT_EQ(series->entries[k].has_mc_seed, sampled ? 1 : 0);
        // 7 is the seed set in options(); entries that were not sampled must read zero, not a
        // leftover value.
        EXPECT_EQ(series->entries[k].mc_seed, sampled ? 7u : 0u);
      }
    }
    ASSERT_EQ(series_status, 0) << korvanis_last_error();
    EXPECT_EQ(series->count, chain.epochs.size());
    korvanis_tagged_covariance_series_free(series);
    korvanis_propagation_result_free(&c);
  }
}

// The state at `epoch` of a plain run (no covariance, no partials) of `o`.
std::array<double, 6> plain_state(KorvanisContext* context, COrbit o, double epoch, const CPropagationOptions& base) {
  // The orbit arrives by value, so the caller's copy keeps its uncertainties. All three sources
  // are removed, the state covariance, the parameter covariance and the DT variance, leaving a run
  // that yields the state alone. The tolerance in `base` is kept.
  o.state.has_covariance = 0;
  o.has_non_grav_cov = 0;
  o.non_grav_dt_variance = NAN;
  CPropagationOptions options = base;
  options.compute_stm = 0;
  options.uncertainty_method.tag = KORVANIS_UNCERTAINTY_FIRST_ORDER;
  CPropagationResult r;
  std::array<double, 6> out{};
  EXPECT_EQ(korvanis_propagate(context, &o, 1, &epoch, 1, &options, &r), 0) << korvanis_last_error();
  // If the run failed or gave another number of rows, the zeros set above are returned and the
  // EXPECT has already recorded the failure.
  if (r.n_rows == 1) std::memcpy(out.data(), r.rows[0].state, sizeof out);
  korvanis_propagation_result_free(&r);
  return out;
}

// The covariance read back for an orbit that solves for Marsden parameters
// (and DT) is the state and the parameters mapped together: against J P Jᵀ
// with J from central differences of plain runs and P the joint of the input.
TEST_F(Propagation, CovarianceReadBackCarriesTheSolvedParameters) {
  const double t1 = 60010.0;
  const std::vector<double> epochs = {60000.0, t1};
  // One set of solved parameters and the methods that must reproduce its covariance. A NaN in `dt`
  // means that the case has no DT.
  struct Case {
    const char* what;
    std::array<double, 3> sigma_a;  // AU/day²
    double dt, dt_variance;         // days, days²
    std::vector<std::uint8_t> methods;
    bool third_order;  // also the engine's third order, which C callers cannot ask for
  };
  const Case cases[] = {
      {"A2", {0.0, 1e-8, 0.0}, NAN, NAN,
       {KORVANIS_UNCERTAINTY_FIRST_ORDER, KORVANIS_UNCERTAINTY_SECOND_ORDER, KORVANIS_UNCERTAINTY_GAUSSIAN_MIXTURE},
       true},
      {"A1-A3 and DT", {3e-9, 1e-8, 2e-9}, 5.0, 4.0, {KORVANIS_UNCERTAINTY_FIRST_ORDER}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    COrbit o = orbit(0, "ng");
    // A hundred times smaller than the variances orbit() sets, so that the parameters dominate the
    // result; the trace check below depends on it.
    for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-14 : 1e-18;
    o.a1 = 1e-9;
    o.a2 = 2e-10;
    o.a3 = 1e-10;
    o.non_grav_dt = c.dt;
    o.non_grav_dt_variance = c.dt_variance;
    o.has_non_grav_cov = 1;
    // Index 4 * k is the diagonal of the 3x3 block, which takes variances: a sigma of 1e-8 gives
    // 1e-16.
    for (int k = 0; k < 3; ++k) o.non_grav_cov[4 * k] = c.sigma_a[k] * c.sigma_a[k];
    // A correlation of 0.2, written to both symmetric places. In the second case it is 0.2 * 3e-9
    // * 1e-8 = 6e-18; in the first it vanishes because the sigma of A1 is zero.
    o.non_grav_cov[1] = o.non_grav_cov[3] = 0.2 * c.sigma_a[0] * c.sigma_a[1];  // A1↔A2
    const bool dt = std::isfinite(c.dt);
    // Six state elements, three Marsden parameters and, if present, DT. It is also the
    // solved_width expected below: in the first case A1 and A3 have zero variance and still count,
    // giving 9.
    const std::size_t n = dt ? 10 : 9;

    // J: the state at t1 against the initial state, A1..A3 and DT.
    CPropagationOptions plain = options(KORVANIS_UNCERTAINTY_FIRST_ORDER);
    // The differences divide by small steps, which magnifies integration error, so the plain runs
    // use a tight tolerance. The runs under test use the same one.
    plain.advanced.epsilon = 1e-12;
    std::vector<double> jac(6 * n);
    for (std::size_t v = 0; v < n; ++v) {
      // Steps by kind of column: position, velocity, A1 to A3, then DT in days. For A2 the two
      // runs use 3e-10 and 1e-10 around 2e-10; for DT they use 5.5 and 4.5 around 5.
      const double h = v < 3 ? 1e-6 : v < 6 ? 1e-8 : v < 9 ? 1e-10 : 0.5;
      COrbit up = o, down = o;
      // The order of these pointers defines the columns of J and must match the order of the
      // blocks in P below. The tenth entry is reached only when n is 10.
      double* slot[] = {&up.state.elements[0], &up.state.elements[1], &up.state.elements[2], &up.state.elements[3],
                        &up.state.elements[4], &up.state.elements[5], &up.a1, &up.a2, &up.a3, &up.non_grav_dt};
      double* other[] = {&down.state.elements[0], &down.state.elements[1], &down.state.elements[2],
                         &down.state.elements[3], &down.state.elements[4], &down.state.elements[5],
                         &down.a1,          &down.a2,          &down.a3,          &down.non_grav_dt};
      *slot[v] += h;
      *other[v] -= h;
      const auto a = plain_state(context_, up, t1, plain), b = plain_state(context_, down, t1, plain);
      // Central difference, stored by row: state element i against input v. Errors of first order
      // in the step cancel between the two runs.
      for (int i = 0; i < 6; ++i) jac[i * n + v] = (a[i] - b[i]) / (2.0 * h);
    }
    // P: the input's state covariance beside the parameter blocks.
    std::vector<double> p(n * n, 0.0);
    // The state and parameter blocks share no covariance in this input, so the entries between
    // them stay zero. The parameter block starts at row and column 6, and DT takes the last place.
    for (int i = 0; i < 6; ++i) p[i * n + i] = o.state.covariance[7 * i];
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l) p[(6 + k) * n + 6 + l] = o.non_grav_cov[3 * k + l];
    if (dt) p[9 * n + 9] = c.dt_variance;
    std::array<double, 36> want{};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        for (std::size_t k = 0; k < n; ++k)
          for (std::size_t l = 0; l < n; ++l) want[6 * i + j] += jac[i * n + k] * p[k * n + l] * jac[j * n + l];
    // The parameters are most of the position spread: leaving them out shows.
    double trace = 0.0, state_trace = 0.0;
    // `trace` is the full position variance and `state_trace` the part that comes from the initial
    // state alone. As a constant acceleration, 1e-8 AU/day² over 10 days moves the position by
    // about 5e-7 AU, against an initial sigma of 1e-7 AU, so a read-back that dropped the
    // parameters would miss by far more than the tolerance.
    for (int i = 0; i < 3; ++i) {
      trace += want[7 * i];
      for (int k = 0; k < 6; ++k) state_trace += jac[i * n + k] * jac[i * n + k] * p[k * n + k];
    }
    ASSERT_GT(trace, 5.0 * state_trace);

    // The tolerance for each entry is 1e-4 of the product of its two sigmas. Position and velocity
    // entries differ by orders of magnitude, so one absolute bound could not serve both.
    const auto expect_near_want = [&](const double* got) {
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
          EXPECT_NEAR(got[6 * i + j], want[6 * i + j], 1e-4 * std::sqrt(want[7 * i] * want[7 * j])) << i << "," << j;
    };
    for (std::uint8_t method : c.methods) {
      SCOPED_TRACE(static_cast<int>(method));
      CPropagationOptions run = options(method);
      run.advanced.epsilon = 1e-12;
      run.events.close_approaches = 0;
      run.events.possible_impacts = 0;
      CPropagationResult r;
      ASSERT_EQ(korvanis_propagate(context_, &o, 1, epochs.data(), epochs.size(), &run, &r), 0)
          << korvanis_last_error();
      CTaggedCovariance t;
      // Orbit 0, epoch index 1, which is t1; index 0 is the starting epoch.
      ASSERT_EQ(korvanis_propagation_covariance_at_cartesian(&r, 0, 1, &t), 0) << korvanis_last_error();
      EXPECT_EQ(t.solved_width, static_cast<std::int32_t>(n));
      CTaggedCovarianceSeries* series = nullptr;
      ASSERT_EQ(korvanis_propagation_covariance_series_cartesian(&r, 0, &series), 0) << korvanis_last_error();
      ASSERT_EQ(series->count, 2u);
      expect_near_want(t.matrix);
      // The single query and the series must give the same bits, not merely both fall within the
      // tolerance.
      EXPECT_EQ(std::memcmp(series->entries[1].matrix, t.matrix, 288), 0);
      korvanis_tagged_covariance_series_free(series);
      korvanis_propagation_result_free(&r);
    }
    if (c.third_order) {
      SCOPED_TRACE("third order");
      CPropagationOptions run = options(KORVANIS_UNCERTAINTY_FIRST_ORDER);
      run.advanced.epsilon = 1e-12;
      run.events.close_approaches = 0;
      run.events.possible_impacts = 0;
      auto table = propagate_orbits_from_c_records(&o, 1);
      auto request = propagation_options_from_c(run);
      ASSERT_TRUE(table && request);
      // The request is converted from C options first, so that everything but the method matches
      // the other runs, and then the method is replaced in the engine's own configuration.
      request->config.uncertainty_method = propagation::ThirdOrder{};
      const auto& config = request->config;
      auto core = data::context_build_system(*engine_context(context_), static_cast<std::uint8_t>(config.force_model),
                                             coords::frame_code(config.frame));
      ASSERT_TRUE(core.has_value());
      const std::vector<time::Epoch> times{time::Epoch::tdb(60000.0), time::Epoch::tdb(t1)};
      const auto e = propagation::propagate_batch(*core, table->orbits, times, config);
      ASSERT_TRUE(e.has_value()) << e.error().to_string();
      const auto& chain = e->sensitivity.at(0);
      // The handle keeps a pointer into `e`, which therefore has to outlive this read-back.
      const auto t = propagation::covariance_at_cartesian(
          propagation::Uncertainty{chain.resolved_kinds.at(1), &chain, 1, std::nullopt});
      ASSERT_TRUE(t.has_value()) << t.error().to_string();
      EXPECT_EQ(t->kind, propagation::CovarianceSourceKind::ThirdOrder);
      expect_near_want(t->matrix.data());
    }
  }
}

// A Gaussian-mixture run past the Earth: the C mixture records are the
// engine's mixture list, and the mixture covariances the C query gives at the
// epochs near the approach are the engine's read-back of those components.
TEST_F(Propagation, MixtureRecordsAreTheEnginesMixtures) {
  COrbit flyby;
  ASSERT_NO_FATAL_FAILURE(flyby = earth_flyby());
  const std::vector<double> epochs = {60000.0, 60004.0, 60008.0, 60012.0, 60016.0, 60020.0};
  const std::vector<COrbit> records = {orbit(0, "first"), flyby};
  CPropagationOptions o = options(KORVANIS_UNCERTAINTY_GAUSSIAN_MIXTURE);
  o.uncertainty_method.threshold_mixture = -1.0;  // split whatever the nonlinearity
  // One level of splitting into three is what makes the component count of exactly 3 below
  // predictable.
  o.uncertainty_method.gmm_max_depth = 1;
  o.uncertainty_method.gmm_components_per_split = 3;
  CPropagationResult c;
  ASSERT_EQ(korvanis_propagate(context_, records.data(), records.size(), epochs.data(), epochs.size(), &o, &c), 0)
      << korvanis_last_error();
  const propagation::PropagationResult e = engine_run(records, epochs, o);
  // One entry per orbit: the first orbit meets nothing, the flyby one approach.
  ASSERT_EQ(e.mixtures.size(), 2u);
  // An orbit without a mixture still takes its place in both lists, so that mixture index and
  // orbit index agree. Its C record has zero counts and null arrays.
  EXPECT_FALSE(e.mixtures[0].has_value());
  ASSERT_TRUE(e.mixtures[1].has_value());
  ASSERT_EQ(e.mixtures[1]->size(), 1u);
  ASSERT_EQ(c.n_mixtures, e.mixtures.size());
  EXPECT_STREQ(c.mixtures[0].orbit_id, "first");
  EXPECT_EQ(c.mixtures[0].n_chains, 0u);
  EXPECT_EQ(c.mixtures[0].n_components, 0u);
  EXPECT_EQ(c.mixtures[0].ca_epochs_mjd_tdb, nullptr);
  EXPECT_EQ(c.mixtures[0].components, nullptr);
  const CMixtureRecord& m = c.mixtures[1];
  EXPECT_STREQ(m.orbit_id, "flyby");
  // A chain here is one close approach. With a single one, its components start at offset 0 and
  // its count equals the total.
  ASSERT_EQ(m.n_chains, 1u);
  const propagation::CloseApproachMixture& ca = (*e.mixtures[1])[0];
  EXPECT_EQ(m.ca_epochs_mjd_tdb[0], ca.t_ca.mjd_tdb());
  EXPECT_GT(m.ca_epochs_mjd_tdb[0], 60005.0);
  EXPECT_LT(m.ca_epochs_mjd_tdb[0], 60015.0);
  ASSERT_EQ(m.component_counts[0], 3u);
  EXPECT_EQ(m.component_offsets[0], 0u);
  ASSERT_EQ(m.n_components, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const propagation::MixtureComponent& x = ca.components[i];
    EXPECT_EQ(m.components[i].weight, x.weight);
    EXPECT_EQ(std::memcmp(m.components[i].mean, x.mean.data(), sizeof m.components[i].mean), 0);
    EXPECT_EQ(std::memcmp(m.components[i].covariance, x.covariance.data(), 288), 0);
    // The components are expressed in the frame and origin of the request, ecliptic about the
    // barycentre, and say so themselves.
    EXPECT_EQ(m.components[i].frame, 1u);
    EXPECT_EQ(m.components[i].origin_naif_id, 0);
  }
  // The flyby's epochs: the one nearest the approach reads its mixture; the
  // others, away from it, read the chain at first order.
  ASSERT_EQ(e.sensitivity.size(), 2u);
  const auto& chain = e.sensitivity[1];
  std::size_t mixture_epochs = 0;
  for (std::size_t k = 0; k < chain.epochs.size(); ++k) {
    SCOPED_TRACE(k);
    const propagation::ResolvedKind kind = chain.resolved_kinds[k];
    CTaggedCovariance t;
    ASSERT_EQ(korvanis_propagation_covariance_at_cartesian(&c, 1, k, &t), 0) << korvanis_last_error();
    if (kind.code == static_cast<std::uint64_t>(KORVANIS_COVARIANCE_MIXTURE)) {
      ++mixture_epochs;
      // A mixture cannot be read from the chain alone. Resolving the epoch attaches the components
      // to the handle, which the handles built by hand in the other tests leave empty.
      const auto handle = propagation::resolve_sample_epoch(e, 1, k);
      ASSERT_TRUE(handle.has_value());
      ASSERT_TRUE(handle->components.has_value());
      const auto engine = propagation::covariance_at_cartesian(*handle);
      ASSERT_TRUE(engine.has_value());
      EXPECT_EQ(std::memcmp(t.matrix, engine->matrix.data(), 288), 0);
      EXPECT_EQ(t.kind, KORVANIS_COVARIANCE_MIXTURE);
    } else {
      EXPECT_EQ(kind.code, 0u);
      EXPECT_EQ(t.kind, 0u);
      // At first order the covariance is the initial one carried by the transition matrix of this
      // epoch, Φ P Φᵀ. Computing it here with the engine's own routine allows an exact comparison.
      const auto linear = math::covariance_congruence_6x6(chain.stms[k], *chain.initial_covariance);
      EXPECT_EQ(std::memcmp(t.matrix, linear.data(), 288), 0);
    }
  }
  // Shows that both branches ran: one of the six epochs read the mixture and the other five the
  // chain.
  EXPECT_EQ(mixture_epochs, 1u);
  CTaggedCovarianceSeries* series = nullptr;
  ASSERT_EQ(korvanis_propagation_covariance_series_cartesian(&c, 1, &series), 0) << korvanis_last_error();
  EXPECT_EQ(series->count, chain.epochs.size());
  korvanis_tagged_covariance_series_free(series);
  korvanis_propagation_result_free(&c);
  // Releasing the result also resets the fields of the caller's struct, so nothing in it still
  // points at freed records.
  EXPECT_EQ(c.mixtures, nullptr);
  EXPECT_EQ(c.n_mixtures, 0u);
}

// A chain that carries no resolved kinds still has its epochs: each is read
// at first order, and only an index beyond them is out of range.
TEST_F(Propagation, AChainWithoutResolvedKindsIsReadAtEveryEpoch) {
  const std::vector<double> epochs = {60000.0, 60010.0, 60030.0};
  const std::vector<COrbit> records = {orbit(0, "only")};
  propagation::PropagationResult e = engine_run(records, epochs, options(KORVANIS_UNCERTAINTY_FIRST_ORDER));
  ASSERT_EQ(e.sensitivity.size(), 1u);
  e.sensitivity[0].resolved_kinds.clear();
  // Copied after the kinds are cleared and before `e` is moved into the C result, since the
  // expected values below are still computed from it.
  const propagation::OrbitSensitivityChain chain = e.sensitivity[0];
  CPropagationResult c;
  const std::vector<std::string> ids = {"only"}, object_ids = {""};
  ASSERT_EQ(fill_propagation_result(std::move(e), epochs.size(), ids, object_ids, &c), 0) << korvanis_last_error();
  // An empty kind in the engine's handle stands in for the missing one, and the C query has to
  // arrive at the same matrix.
  for (std::size_t k = 0; k < chain.epochs.size(); ++k) {
    SCOPED_TRACE(k);
    const auto engine =
        propagation::covariance_at_cartesian(propagation::Uncertainty{{}, &chain, k, std::nullopt});
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    CTaggedCovariance t;
    ASSERT_EQ(korvanis_propagation_covariance_at_cartesian(&c, 0, k, &t), 0) << korvanis_last_error();
    EXPECT_EQ(std::memcmp(t.matrix, engine->matrix.data(), 288), 0);
  }
  CTaggedCovariance t;
  // The epochs are indexed 0 to 2, so 3 is the first index out of range. It has its own code, -8,
  // distinct from the -7 of a covariance that cannot be read back.
  EXPECT_EQ(korvanis_propagation_covariance_at_cartesian(&c, 0, chain.epochs.size(), &t), -8);
  korvanis_propagation_result_free(&c);
}

// The thread count of a request is lowered to the CPUs the process may run on,
// as taskset or a cpuset restricts them, not to the machine's count.
TEST(PropagationOptions, ThreadCountFollowsTheAffinityMask) {
  // The original mask is saved so that it can be put back; the tests that follow in this process
  // would otherwise stay on one CPU.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Takes the lowest CPU the process already has. CPU 0 may be outside the mask, and asking for it
  // could then be refused.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  CPropagationOptions o{};
  o.num_threads = 64;
  // The conversion reads the mask when it is called, so both values have to be taken while the
  // narrowed mask is in force.
  const auto request = propagation_options_from_c(o);
  const std::uint64_t usable = parallel::usable_threads();
  // The mask is restored before any result is checked, because a failed ASSERT returns at once and
  // would leave it narrowed.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(request->config.num_threads, 1u);
  // With the full mask back, the count must rise again, so it is not remembered from the first
  // call.
  EXPECT_EQ(parallel::usable_threads(), static_cast<std::uint64_t>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace korvanis::capi
