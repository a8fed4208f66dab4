// Ephemerides through the C entry points on the sample data: the entries and
// sensitivity rows read back are the engine's own finished result, bit for
// bit, through the context and through a handle and for any thread count; a
// few rows agree with an independent computation (ephemeris_reference.py:
// python3-erfa and python3-jplephem on the object's states read back through
// korvanis_propagate); every refusal comes with its status and text, and the
// ephemeris error's every variant with its tag, status and text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <numbers>
#include <set>
#include <sstream>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "../orbit_record.h"
#include "capi/context_handle.h"
#include "capi/ephemeris_request.h"
#include "capi/orbit_conversion.h"
#include "capi/propagation_options.h"
#include "data/context_system.h"
#include "ephemerides/batch.h"
#include "korvanis.h"
#include "support/command_output.h"

namespace korvanis::capi {
namespace {

// Both sample orbits start at this epoch and the fixture's observers sit 5.3, 12.7 and 20.1 days
// after it, so each entry made from them needs a real forward propagation rather than a state read
// back at its own epoch.
constexpr double kT0 = 60000.0;

// Barycentric ICRF states with a covariance: a near-Earth and a main-belt orbit.
COrbit orbit_record(int k) {
  static const double kStates[2][6] = {{0.82, -0.61, 0.05, 0.0105, 0.0128, 0.0021},
                                       {-2.1, 1.6, 0.2, -0.0068, -0.0079, 0.0009}};
  COrbit o = plain_orbit(k == 0 ? "near-earth" : "main-belt", kT0, kStates[k], 0, 0);
  // The covariance is a 6x6 matrix stored flat, so element 7 * i is the diagonal: 0, 7, 14 for the
  // position and 21, 28, 35 for the velocity. The variances correspond to sigmas of 1e-5 in
  // position and 1e-7 in velocity.
  for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-10 : 1e-14;
  o.state.has_covariance = 1;
  return o;
}

// A zeroed field asks for its default; for example, zero light-time iterations stand for 3, as
// engine_run spells out. The force model is 1 because the handles in these tests are built with 1,
// and another value would be refused by them as a key mismatch.
CEphemerisConfig zero_config() {
  CEphemerisConfig c;
  std::memset(&c, 0, sizeof c);
  c.propagation.force_model = 1;
  return c;
}

// The context and the observer states are loaded once and shared by the fixture's tests, so a test
// must not change them. Tests that need altered input work on copies, such as the vectors from
// orbits() or a copied observer.
class Ephemeris : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
    context_ = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
    ASSERT_NE(context_, nullptr) << korvanis_last_error();
    // Two ground stations and the geocentre, three epochs each (one between
    // the others' days), barycentric ICRF.
    const char* codes[] = {"568", "807", "500"};
    const double epochs[] = {kT0 + 5.3, kT0 + 12.7, kT0 + 20.1};
    CObserverResult got{};
    // Three codes at three epochs give nine states. The two zeros before the result ask for the
    // ICRF frame and the barycentre as origin, the only basis that ephemeris generation takes; the
    // refusal test shows what another origin leads to.
    ASSERT_EQ(korvanis_get_observers(context_, codes, 3, epochs, 3, 0, 0, &got), 0) << korvanis_last_error();
    // The states are copied out because the result's own array is released on the next line, while
    // the tests go on using them until the suite is torn down.
    observers_ = new std::vector<CObserverState>(got.observers, got.observers + got.count);
    korvanis_observer_result_free(&got);
  }
  static void TearDownTestSuite() {
    delete observers_;
    korvanis_context_free(context_);
  }

  static std::vector<COrbit> orbits() { return {orbit_record(0), orbit_record(1)}; }

  // The engine's own run of the same request on a force model built for it.
  static ephemerides::EphemerisResult engine_run(const std::vector<COrbit>& records,
                                                 const std::vector<CObserverState>& observers,
                                                 const CEphemerisConfig& c) {
    auto table = ephemeris_orbits_from_c_records(records.data(), records.size());
    EXPECT_TRUE(table.has_value());
    // The orbits and the propagation settings go through the capi converters, but the light-time
    // settings below are resolved by hand, so that the expected run does not lean on how the C
    // entry points read them.
    auto request = propagation_options_from_c(c.propagation);
    EXPECT_TRUE(request.has_value());
    ephemerides::EphemerisConfig config;
    config.propagation = request->config;
    // Zero iterations become 3 and a tolerance that is not positive becomes 1e-10 day. The same
    // two numbers are written into the reference input of the independent test, so a changed
    // default has to be changed in both places.
    config.max_light_time_iterations = c.max_light_time_iterations == 0 ? 3 : c.max_light_time_iterations;
    config.light_time_tolerance_days = c.light_time_tolerance_days > 0 ? c.light_time_tolerance_days : 1e-10;
    config.compute_diagnostics = c.compute_diagnostics != 0;
    std::vector<ephemerides::ObserverRequest> requests;
    for (const CObserverState& o : observers) {
      coords::ObsCode code{};
      // The C record has four bytes for the code and the engine's has three. The fourth is the
      // terminator and stays behind.
      std::memcpy(code.data(), o.obs_code, 3);
      requests.push_back(*ephemerides::ObserverRequest::try_new(
          std::nullopt, time::Epoch::tdb(o.epoch_mjd_tdb), coords::Origin::SolarSystemBarycenter,
          {o.state[0], o.state[1], o.state[2]}, {o.state[3], o.state[4], o.state[5]}, coords::Frame::ICRF, code));
    }
    // This system is built for the force model and frame of the request and is separate from any
    // handle under test, so a handle's results are compared with those of a system it does not
    // share.
    auto core = data::context_build_system(*engine_context(context_), static_cast<std::uint8_t>(config.propagation.force_model),
                                           coords::frame_code(config.propagation.frame));
    EXPECT_TRUE(core.has_value());
    core->generation.reset();
    auto result = ephemerides::generate_ephemeris_with_system(*core, *table, requests, config);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return std::move(*result);
  }

  static KorvanisContext* context_;
  static std::vector<CObserverState>* observers_;
};
KorvanisContext* Ephemeris::context_ = nullptr;
std::vector<CObserverState>* Ephemeris::observers_ = nullptr;

// Comparing bits is stricter than == for zeros, since 0.0 and -0.0 differ here, and it lets a NaN
// equal another NaN of the same bits, which == never does.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every entry and sensitivity row of `c` holds the engine's value of its field.
void expect_result_equal(const CEphemerisResult& c, const ephemerides::EphemerisResult& e) {
  const auto& rows = e.rows;
  // This has to stop the function on a mismatch, because the loop below indexes the engine's
  // columns with the C result's count.
  ASSERT_EQ(c.n_entries, rows.size());
  // An engine column may be shorter than the rows, for instance empty when it was not computed, or
  // may hold no value at a row. Both cases count as NaN, which is how the C entry marks an absent
  // value.
  const auto optional = [](const std::vector<std::optional<double>>& column, std::size_t i) {
    return i < column.size() && column[i] ? *column[i] : std::nan("");
  };
  for (std::size_t i = 0; i < c.n_entries; ++i) {
    SCOPED_TRACE(::testing::Message() << "entry " << i);
    const CEphemerisEntry& r = c.entries[i];
    EXPECT_STREQ(r.orbit_id, rows.orbit_ids[i].c_str());
    EXPECT_TRUE(same_bits(r.epoch_mjd_tdb, rows.sky_states[i].epoch.mjd_tdb()));
    const auto& sky = rows.sky_states[i].elements;
    const double fields[6] = {r.rho_au, r.ra_deg, r.dec_deg, r.vrho_au_day, r.vra_deg_day, r.vdec_deg_day};
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(fields[k], sky[k])) << "sky " << k;
    EXPECT_TRUE(same_bits(r.light_time_days, *rows.light_times[i]));
    const std::pair<double, const std::vector<std::optional<double>>*> columns[] = {
        {r.phase_angle_deg, &rows.phase_angles},     {r.elongation_deg, &rows.elongations},
        {r.heliocentric_distance_au, &rows.heliocentric_distances},
        {r.mag, &rows.magnitudes},                   {r.mag_sigma, &rows.magnitude_sigmas},
        {r.zenith_angle_deg, &rows.zenith_angles},   {r.azimuth_deg, &rows.azimuths},
        {r.hour_angle_deg, &rows.hour_angles},       {r.lunar_elongation_deg, &rows.lunar_elongations},
        {r.position_angle_deg, &rows.position_angles}, {r.sky_rate_deg_day, &rows.sky_rates}};
    for (std::size_t k = 0; k < std::size(columns); ++k) {
      const double want = optional(*columns[k].second, i);
      // An absent value only has to be some NaN; its sign and payload bits are not compared. A
      // present value has to match bit for bit.
      EXPECT_TRUE(same_bits(columns[k].first, want) || (std::isnan(want) && std::isnan(columns[k].first)))
          << "column " << k;
    }
    EXPECT_EQ(std::string(r.obs_code, 3), rows.observers[i]->code_text());
    EXPECT_EQ(r.obs_code[3], 0);
    ASSERT_EQ(r.has_covariance, rows.sky_covariances[i].has_value() ? 1 : 0);
    if (r.has_covariance) {
      // 288 bytes are the 36 doubles of a 6x6 matrix, and the 48 bytes compared below are the 6
      // doubles of a state. Comparing memory also settles NaN elements, which an element-wise ==
      // would reject.
      EXPECT_EQ(std::memcmp(r.covariance, rows.sky_covariances[i]->data(), 288), 0);
    }
    EXPECT_EQ(std::memcmp(r.aberrated_state, rows.light_time_states[i]->elements.data(), 48), 0);
    ASSERT_EQ(r.has_aberrated_covariance, rows.state_covariances[i].has_value() ? 1 : 0);
    if (r.has_aberrated_covariance) {
      EXPECT_EQ(std::memcmp(r.aberrated_covariance, rows.state_covariances[i]->data(), 288), 0);
    }
  }
  // The engine groups sensitivities by chain, while the C result is one flat array: all epochs of
  // the first chain, then those of the second, and so on. This counter therefore runs on across
  // chains and is advanced by the inner loop.
  std::size_t k = 0;
  for (const auto& chain : e.chains) {
    for (std::size_t u = 0; u < chain.epochs.size(); ++u, ++k) {
      ASSERT_LT(k, c.n_sensitivity_rows);
      const CSensitivityRow& s = c.sensitivity_rows[k];
      EXPECT_STREQ(s.orbit_id, chain.orbit_id.c_str());
      EXPECT_EQ(std::string(s.obs_code), chain.obs_code);
      EXPECT_EQ(s.epoch_mjd_tdb, chain.epochs[u]);
      EXPECT_EQ(s.frame, coords::frame_code(chain.basis_frame));
      EXPECT_EQ(s.origin_naif_id, chain.basis_origin.naif_id());
      if (chain.jacobians_wide[u]) {
        const auto& wide = **chain.jacobians_wide[u];
        // A wide Jacobian has six rows but only active_width columns in use, and the C row holds
        // just those, packed without gaps. The wide form is looked at first, and the plain 6x6 one
        // counts only where it is missing.
        ASSERT_EQ(s.n_jacobian, 6 * wide.active_width);
        for (std::size_t i = 0; i < s.n_jacobian; ++i) {
          // The engine's matrix keeps a fixed row length of 17, so the packed index has to be
          // split into row and column. With an active width of 8, i = 10 is row 1, column 2, which
          // is element 1 * 17 + 2 = 19 of the engine's matrix.
          EXPECT_EQ(s.jacobian[i], wide.matrix[(i / wide.active_width) * 17 + i % wide.active_width]);
        }
      } else if (chain.jacobians[u]) {
        ASSERT_EQ(s.n_jacobian, 36u);
        EXPECT_EQ(std::memcmp(s.jacobian, chain.jacobians[u]->data(), 288), 0);
      } else {
        // An epoch with neither form still has its row, with the id, code and epoch checked above,
        // but its Jacobian pointer is null.
        EXPECT_EQ(s.jacobian, nullptr);
      }
    }
  }
  // The bound inside the loop catches too few C rows; this catches surplus ones.
  EXPECT_EQ(k, c.n_sensitivity_rows);
  ASSERT_EQ(c.n_warnings, e.warnings.size());
  for (std::size_t i = 0; i < c.n_warnings; ++i) EXPECT_EQ(c.warnings[i], e.warnings[i].to_string());
}

TEST_F(Ephemeris, EntriesAreTheEnginesThroughContextAndHandleForAnyThreadCount) {
  CEphemerisConfig config = zero_config();
  config.compute_diagnostics = 1;
  const auto records = orbits();
  // The engine runs once, before the thread count is varied, and serves as the expected result for
  // each count. A result that depended on how the work was split would differ from it in some
  // round.
  const auto engine = engine_run(records, *observers_, config);
  ASSERT_EQ(engine.size(), records.size() * observers_->size());

  KorvanisBuiltSystem* handle = nullptr;
  // The handle is keyed to force model 1, frame 0 and the default divisor, which the last argument
  // asks for by being 0.0. The zeroed config has the same key, so the handle accepts it.
  ASSERT_EQ(korvanis_builtsystem_new(context_, 1, 0, &handle, 0.0), 0) << korvanis_last_error();
  for (std::uint64_t threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    config.propagation.num_threads = threads;
    CEphemerisResult out{};
    ASSERT_EQ(korvanis_generate_ephemeris(context_, records.data(), records.size(), observers_->data(),
                                          observers_->size(), &config, &out),
              0)
        << korvanis_last_error();
    expect_result_equal(out, engine);
    // These three checks keep the comparison from passing on nothing: it would also succeed if
    // both sides lacked sensitivities, covariances or diagnostics.
    EXPECT_GT(out.n_sensitivity_rows, 0u);
    EXPECT_EQ(out.entries[0].has_covariance, 1);
    EXPECT_FALSE(std::isnan(out.entries[0].phase_angle_deg));
    korvanis_ephemeris_result_free(&out);
    // The same record is used again for the handle's call, which works because the release above
    // has zeroed it.
    ASSERT_EQ(korvanis_builtsystem_generate_ephemeris(handle, context_, records.data(), records.size(),
                                                      observers_->data(), observers_->size(), &config, &out),
              0)
        << korvanis_last_error();
    expect_result_equal(out, engine);
    korvanis_ephemeris_result_free(&out);
  }
  korvanis_builtsystem_free(handle);
}

// Entries and sensitivity rows carry the record's orbit id; a record without
// one (NULL or empty) is named by its index.
TEST_F(Ephemeris, RowsCarryTheOrbitIds) {
  CEphemerisConfig config = zero_config();
  auto records = orbits();
  // These two repeat the states of the first two orbits. That is allowed as long as the ids
  // differ, since it is the id and not the state that has to be unique.
  records.push_back(orbit_record(0));
  records.push_back(orbit_record(1));
  records[1].orbit_id = "2024 YR4 \xff";
  records[2].orbit_id = nullptr;
  records[3].orbit_id = "";
  // The byte 0xff is not valid UTF-8 and comes back as the replacement character U+FFFD, whose
  // encoding is EF BF BD. The names made from an index count from zero, so the third record is
  // orbit_2.
  const std::string want[] = {"near-earth", "2024 YR4 \xEF\xBF\xBD", "orbit_2", "orbit_3"};
  const std::vector<CObserverState> observers(observers_->begin(), observers_->begin() + 2);
  CEphemerisResult out{};
  ASSERT_EQ(korvanis_generate_ephemeris(context_, records.data(), records.size(), observers.data(), observers.size(),
                                        &config, &out),
            0)
      << korvanis_last_error();
  ASSERT_EQ(out.n_entries, 8u);
  // Entries are grouped by orbit, with the observers inside each group. With two observers,
  // entries 0 and 1 belong to the first orbit and 6 and 7 to the fourth, hence i / 2.
  for (std::size_t i = 0; i < out.n_entries; ++i) EXPECT_EQ(out.entries[i].orbit_id, want[i / 2]) << i;
  ASSERT_GT(out.n_sensitivity_rows, 0u);
  // Only the set of names is compared, so the test does not depend on how many sensitivity rows an
  // orbit gets, but a missing or foreign name still shows.
  std::set<std::string> named;
  for (std::size_t i = 0; i < out.n_sensitivity_rows; ++i) named.insert(out.sensitivity_rows[i].orbit_id);
  EXPECT_EQ(named, std::set<std::string>(std::begin(want), std::end(want)));
  korvanis_ephemeris_result_free(&out);
}

// Without diagnostics and covariance the optional fields are NaN and no
// warning is given; no orbits give no entries; a code whose third byte is zero reads with a blank; a
// release zeroes the record and a second one does nothing.
TEST_F(Ephemeris, AbsentValuesAndEmptyResults) {
  CEphemerisConfig config = zero_config();
  COrbit bare = orbit_record(1);
  bare.state.has_covariance = 0;
  CObserverState observer = (*observers_)[0];
  std::memcpy(observer.obs_code, "56\0\0", 4);
  CEphemerisResult out{};
  ASSERT_EQ(korvanis_generate_ephemeris(context_, &bare, 1, &observer, 1, &config, &out), 0) << korvanis_last_error();
  ASSERT_EQ(out.n_entries, 1u);
  const CEphemerisEntry& e = out.entries[0];
  EXPECT_STREQ(e.orbit_id, "main-belt");
  // Both strings are built with an explicit length of 4, so the terminating zero takes part in the
  // comparison. The zero third byte has become a blank and the fourth has stayed zero.
  EXPECT_EQ(std::string(e.obs_code, 4), std::string("56 \0", 4));
  EXPECT_EQ(e.has_covariance, 0);
  for (double v : e.covariance) EXPECT_TRUE(std::isnan(v));
  for (double v : {e.phase_angle_deg, e.elongation_deg, e.mag, e.zenith_angle_deg, e.sky_rate_deg_day}) {
    EXPECT_TRUE(std::isnan(v));
  }
  // An empty list is a null pointer with a count of zero, and the same holds for the entries
  // further down. Callers have to go by the count before they read.
  EXPECT_EQ(out.warnings, nullptr);
  EXPECT_EQ(out.n_warnings, 0u);
  korvanis_ephemeris_result_free(&out);
  const CEphemerisResult zero{};
  EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);
  korvanis_ephemeris_result_free(&out);
  korvanis_ephemeris_result_free(nullptr);

  ASSERT_EQ(korvanis_generate_ephemeris(context_, &bare, 0, &observer, 0, &config, &out), 0);
  EXPECT_EQ(out.entries, nullptr);
  EXPECT_EQ(out.n_entries, 0u);
  korvanis_ephemeris_result_free(&out);
}

// The difference is wrapped into -180 to 180 degrees, so right ascensions on either side of zero
// compare as close: 359.9999 against 0.0001 gives -0.0002 and not 359.9998.
double angle_difference_deg(double a, double b) { return std::remainder(a - b, 360.0); }

// Right ascension, declination, range, their rates, light time, phase angle,
// elongation and lunar elongation of every entry against erfa and jplephem
// on the object's barycentric ICRF states read back through korvanis_propagate.
TEST_F(Ephemeris, EntriesAgreeWithAnIndependentComputation) {
  CEphemerisConfig config = zero_config();
  config.compute_diagnostics = 1;
  const auto records = orbits();
  CEphemerisResult out{};
  ASSERT_EQ(korvanis_generate_ephemeris(context_, records.data(), records.size(), observers_->data(),
                                        observers_->size(), &config, &out),
            0)
      << korvanis_last_error();
  // Each row's grid: 0.004 day apart over the 0.04 day before its epoch.
  std::ostringstream input;
  // Seventeen significant digits let each double survive the trip through text unchanged, so the
  // reference starts from the very values the library used.
  input << std::setprecision(17) << "kernel " << KORVANIS_SAMPLE_DATA_DIR << "/datadir/de440.bsp\n";
  std::size_t row = 0;
  for (const COrbit& record : records) {
    for (const CObserverState& o : *observers_) {
      std::vector<double> grid;
      // The grid has 11 points, from 0.04 day before the epoch up to the epoch itself, which k =
      // 10 hits exactly. Light covers about 6.9 au in 0.04 day, more than the distance to either
      // sample object, so the time at which the light left lies inside the grid.
      for (int k = 0; k <= 10; ++k) grid.push_back(o.epoch_mjd_tdb - 0.004 * (10 - k));
      CPropagationOptions options;
      std::memset(&options, 0, sizeof options);
      // The states come from the same force model as the ephemeris. The test therefore checks the
      // geometry and the corrections from state to sky, not the dynamics.
      options.force_model = config.propagation.force_model;
      CPropagationResult states{};
      ASSERT_EQ(korvanis_propagate(context_, &record, 1, grid.data(), grid.size(), &options, &states), 0)
          << korvanis_last_error();
      // Rows are numbered with orbits outside and observers inside, the order of the C entries, so
      // the number the script returns can index out.entries directly. The trailing 3 and 1e-10 are
      // the light-time iterations and tolerance that the zeroed config stands for.
      input << "row " << row++ << " " << o.epoch_mjd_tdb;
      for (double x : o.state) input << " " << x;
      input << " 3 1e-10\n";
      for (std::size_t k = 0; k < states.n_rows; ++k) {
        EXPECT_EQ(states.rows[k].origin_naif_id, 0);
        input << "grid " << states.rows[k].epoch_mjd_tdb;
        for (double x : states.rows[k].state) input << " " << x;
        input << "\n";
      }
      korvanis_propagation_result_free(&states);
    }
  }
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  const auto path = std::filesystem::temp_directory_path() / ("korvanis_c_ephemeris_" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the script below opens it.
  std::ofstream(path) << input.str();
  std::istringstream reference(
      korvanis::testing::python_output("tests/ephemerides/ephemeris_reference.py", path.string()));
  std::filesystem::remove(path);

  constexpr double kDeg = 180.0 / std::numbers::pi;
  // One milliarcsecond in degrees, as a degree has 3600 arcseconds of 1000 milliarcseconds each.
  constexpr double kMasDeg = 1.0 / 3.6e6;
  std::size_t index = 0, compared = 0;
  // The script's columns are range, right ascension, declination, their three rates in the same
  // order, light time, phase angle, elongation and lunar elongation. Its angles are in radians and
  // the entries' in degrees, hence the kDeg factors.
  std::array<double, 10> want{};
  while (reference >> index) {
    for (double& x : want) reference >> x;
    ASSERT_LT(index, out.n_entries);
    SCOPED_TRACE(::testing::Message() << "entry " << index);
    const CEphemerisEntry& e = out.entries[index];
    // Multiplying a right ascension difference by the cosine of the declination turns it into an
    // angle on the sky, so the tolerance means the same at any declination. The reference value is
    // in radians, as cos expects.
    const double cos_dec = std::cos(want[2]);
    EXPECT_NEAR(e.rho_au, want[0], 1e-9);
    EXPECT_NEAR(angle_difference_deg(e.ra_deg, want[1] * kDeg) * cos_dec, 0.0, kMasDeg);
    EXPECT_NEAR(e.dec_deg, want[2] * kDeg, kMasDeg);
    EXPECT_NEAR(e.vrho_au_day, want[3], 1e-9);
    EXPECT_NEAR((e.vra_deg_day - want[4] * kDeg) * cos_dec, 0.0, kMasDeg);
    EXPECT_NEAR(e.vdec_deg_day, want[5] * kDeg, kMasDeg);
    // The range tolerance of 1e-9 au divided by the speed of light in au per day, which makes
    // about 5.8e-12 day.
    EXPECT_NEAR(e.light_time_days, want[6], 1e-9 / 173.1446326742403);
    EXPECT_NEAR(e.phase_angle_deg, want[7] * kDeg, kMasDeg);
    EXPECT_NEAR(e.elongation_deg, want[8] * kDeg, kMasDeg);
    EXPECT_NEAR(e.lunar_elongation_deg, want[9] * kDeg, kMasDeg);
    ++compared;
  }
  // The loop ends quietly when the output stops or cannot be read, so a script that printed too
  // little, or nothing, is noticed only here.
  EXPECT_EQ(compared, out.n_entries);
  korvanis_ephemeris_result_free(&out);
}

// Each refusal with its status through the context and through a handle, and
// its text; `*out` untouched.
TEST_F(Ephemeris, RefusalsCarryTheirStatusAndText) {
  const auto records = orbits();
  const CObserverState good = (*observers_)[0];
  struct Case {
    std::function<void(std::vector<COrbit>&, CObserverState&, CEphemerisConfig&)> set;
    // A context status of 0 marks a request that is valid in itself and is refused only by a
    // handle built for another key.
    std::int32_t context_status;
    std::int32_t handle_status;
    std::string text;  // the start of the stored text
  };
  const std::vector<Case> cases = {
      {[](auto& o, auto&, auto&) { o[1].state.elements[2] = NAN; }, -1, -2, "orbit 1: "},
      // Two orbits under one id would share their rows' name and a sensitivity chain.
      {[](auto& o, auto&, auto&) { o[1].orbit_id = "near-earth"; }, -1, -2,
       "orbit 1: orbit_id \"near-earth\" is also that of orbit 0; give each orbit its own id"},
      {[](auto& o, auto&, auto&) {
         // The second record has no id and would be named orbit_1 from its index, which the first
         // one has already taken. Uniqueness is thus checked on the final names, not on the ids as
         // given.
         o[0].orbit_id = "orbit_1";
         o[1].orbit_id = nullptr;
       },
       -1, -2, "orbit 1: orbit_id \"orbit_1\" is also that of orbit 0"},
      {[](auto&, auto& s, auto&) { s.frame = 7; }, -1, -2, "observer 0: Invalid argument: unknown frame code: 7"},
      {[](auto&, auto& s, auto&) { s.origin_naif_id = 399; }, -1, -2,
       "observer 0: ephemeris generation requires observers in the construction basis (frame = 0 / ICRF, origin = 0 "
       "/ solar-system barycenter); got frame = 0, origin = 399. Re-request"},
      {[](auto&, auto& s, auto&) { std::memcpy(s.obs_code, "F51X", 4); }, -1, -2,
       "observer 0: observatory code F51X uses all 4 bytes; 4-character MPC codes are not yet supported by the "
       "engine's observatory registry"},
      {[](auto&, auto& s, auto&) { s.obs_code[1] = '\xff'; }, -1, -2, "observer 0: observatory code \"5\\xff8\" is not valid UTF-8"},
      {[](auto&, auto& s, auto&) { s.state[4] = INFINITY; }, -1, -2, "observer 0: state[4] is not finite: inf"},
      {[](auto&, auto& s, auto&) { s.epoch_mjd_tdb = NAN; }, -1, -2, "observer 0: epoch_mjd_tdb is not finite: NaN"},
      {[](auto&, auto&, auto& c) {
         // The zero threshold counts as unset, so the message names only the two fields with a
         // value other than zero.
         c.propagation.events.impacts = 1;
         c.propagation.diagnostics.sample_stride = 2;
         c.propagation.diagnostics.lyapunov_threshold = 0.0;
       },
       -1, -2,
       "ephemeris config sets propagation field(s) ephemeris generation cannot honour: events.impacts, "
       "diagnostics.sample_stride. Ephemeris generation runs with event detection and timeseries diagnostics off "
       "and returns no channel for either, so these would be accepted and discarded. Leave the `events` and "
       "`diagnostics` blocks zeroed on an ephemeris config; call korvanis_propagate when you need them."},
      {[](auto&, auto&, auto& c) { c.propagation.force_model = 3; }, -1, -2, "ForceModelTier::Full is reserved"},
      {[](auto&, auto&, auto& c) { c.max_light_time_iterations = 1001; }, -1, -2,
       "max_light_time_iterations = 1001 exceeds the limit of 1000"},
      // Outside the kernels' years: the generation fails.
      {[](auto& o, auto& s, auto&) {
         // Orbit and observer are both moved, a day apart, so the request is well formed and fails
         // only while it is being computed. The text is left empty because the loop below picks
         // the expected prefix from the status, which differs between the two calls.
         o.resize(1);
         o[0].state.epoch_mjd_tdb = 20000.0;
         s.epoch_mjd_tdb = 20001.0;
       },
       -4, -3, ""},
      {[](auto&, auto&, auto& c) { c.propagation.frame = 1; }, 0, -21, "BuiltSystem key mismatch: "},
      {[](auto&, auto&, auto& c) { c.propagation.force_model = 0; }, 0, -22, "BuiltSystem key mismatch: "},
      {[](auto&, auto&, auto& c) { c.propagation.advanced.encounter_timescale_divisor = 500.0; }, 0, -23,
       "BuiltSystem key mismatch: "},
  };
  KorvanisBuiltSystem* handle = nullptr;
  ASSERT_EQ(korvanis_builtsystem_new(context_, 1, 0, &handle, 0.0), 0) << korvanis_last_error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i);
    // Each case edits fresh copies, so one refusal's bad value cannot leak into the next case.
    auto o = records;
    CObserverState s = good;
    CEphemerisConfig c = zero_config();
    cases[i].set(o, s, c);
    CEphemerisResult out{};
    // A marker that a refused call has to leave alone. It is checked once, after both calls.
    out.n_entries = 77;
    const std::int32_t status = korvanis_generate_ephemeris(context_, o.data(), o.size(), &s, 1, &c, &out);
    EXPECT_EQ(status, cases[i].context_status) << korvanis_last_error();
    // The context call has filled the record here, so it is released and the marker put back
    // before the handle call, which is expected to refuse.
    if (status == 0) {
      korvanis_ephemeris_result_free(&out);
      out.n_entries = 77;
    } else {
      const std::string text = korvanis_last_error();
      // rfind with position 0 can match only at the start of the string, so this tests for a
      // prefix. Details after it, such as the engine's own wording, are free to change.
      EXPECT_EQ(text.rfind(cases[i].context_status == -4 ? "Propagation error: propagation error: " : cases[i].text, 0),
                0u)
          << text;
    }
    EXPECT_EQ(korvanis_builtsystem_generate_ephemeris(handle, context_, o.data(), o.size(), &s, 1, &c, &out),
              cases[i].handle_status);
    const std::string text = korvanis_last_error();
    EXPECT_EQ(text.rfind(cases[i].handle_status == -3 ? "BuiltSystem propagation failed: " : cases[i].text, 0), 0u)
        << text;
    EXPECT_EQ(out.n_entries, 77u);
  }

  // A handle of divisor 500 against a request whose 0 means 1000.
  KorvanisBuiltSystem* five_hundred = nullptr;
  ASSERT_EQ(korvanis_builtsystem_new(context_, 1, 0, &five_hundred, 500.0), 0);
  CEphemerisConfig c = zero_config();
  CEphemerisResult out{};
  CObserverState s = good;
  EXPECT_EQ(korvanis_builtsystem_generate_ephemeris(five_hundred, context_, records.data(), 1, &s, 1, &c, &out), -23);
  korvanis_builtsystem_free(five_hundred);

  // A handle of another context's data, and NULL arguments.
  const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* other = korvanis_context_from_data_dir_with(KORVANIS_SAMPLE_DATA_DIR "/datadir", &options);
  ASSERT_NE(other, nullptr);
  // The other context was loaded from the same directory with the same options and is refused all
  // the same, so the handle is tied to the loaded data itself and not to equal contents.
  EXPECT_EQ(korvanis_builtsystem_generate_ephemeris(handle, other, records.data(), 1, &s, 1, &c, &out), -20);
  EXPECT_STREQ(korvanis_last_error(),
               "BuiltSystem was not built from this context's ephemeris data — rebuild the handle after loading a new "
               "context or any kernel");
  korvanis_context_free(other);
  EXPECT_EQ(korvanis_generate_ephemeris(context_, records.data(), 1, nullptr, 1, &c, &out), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  EXPECT_EQ(korvanis_builtsystem_generate_ephemeris(nullptr, context_, records.data(), 1, &s, 1, &c, &out), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  korvanis_builtsystem_free(handle);
}

// Every variant of the ephemeris error: its tag (the propagation error's own
// code below 28, the codes it grew later from 32 on), and the status and text
// a handle call reports for it.
template <class Alternative>
propagation::PropagationError sample_error() {
  using propagation::PropagationError;
  // These two alternatives wrap errors of other modules and are given a concrete inner error. The
  // others are value-initialised.
  if constexpr (std::is_same_v<Alternative, PropagationError::Transform>) {
    return PropagationError::Transform{"o", coords::TransformError{coords::TransformError::InvalidState{"x"}}};
  } else if constexpr (std::is_same_v<Alternative, PropagationError::Orbits>) {
    return PropagationError::Orbits{orbits::OrbitsError{orbits::OrbitsError::Empty{}}};
  } else {
    return Alternative{};
  }
}

// One sample is made for each alternative of the variant, in its order, so an alternative added
// later is tested without an edit here, provided that it can be value-initialised or gets its own
// branch above.
template <std::size_t... I>
std::vector<propagation::PropagationError> every_propagation_error(std::index_sequence<I...>) {
  return {sample_error<std::variant_alternative_t<I, propagation::PropagationError::Value>>()...};
}

TEST(EphemerisErrorTags, EveryVariantHasItsTagStatusAndText) {
  using propagation::PropagationError;
  using ephemerides::ObservableError;
  const auto errors =
      every_propagation_error(std::make_index_sequence<std::variant_size_v<PropagationError::Value>>{});
  std::vector<std::uint32_t> tags;
  for (const PropagationError& p : errors) {
    const ObservableError e = ObservableError::Propagation{p};
    const std::uint32_t tag = ephemeris_error_tag(e);
    // Codes 28 to 31 are left out because the ephemeris error's own variants use them as tags.
    // Code 27 stays 27, while 28 becomes 32 and 30 becomes 34.
    EXPECT_EQ(tag, p.code() < 28 ? p.code() : 32 + (p.code() - 28));
    tags.push_back(tag);
    const HandleFailure f = builtsystem_ephemeris_error_status(e);
    const std::string text = p.to_string();
    // Two variants have statuses of their own. A value-initialised key mismatch reports -21, the
    // status for the frame; the other fields follow in the loop below.
    if (std::holds_alternative<PropagationError::KeyMismatch>(p.value)) {
      EXPECT_EQ(f.status, -21);
      EXPECT_EQ(f.message, "BuiltSystem key mismatch: " + text);
    } else if (std::holds_alternative<PropagationError::StaleEphemerisData>(p.value)) {
      EXPECT_EQ(f.status, -24);
      EXPECT_EQ(f.message, "BuiltSystem is stale: " + text);
    } else {
      EXPECT_EQ(f.status, -3);
      EXPECT_EQ(f.message, "BuiltSystem propagation failed: " + text);
    }
  }
  for (std::size_t field = 0; field < 3; ++field) {
    const propagation::BuiltSystemKeyMismatch mismatch =
        field == 0 ? propagation::BuiltSystemKeyMismatch{propagation::FrameKeyMismatch{}}
        : field == 1 ? propagation::BuiltSystemKeyMismatch{propagation::ForceModelKeyMismatch{}}
                     : propagation::BuiltSystemKeyMismatch{propagation::DivisorKeyMismatch{}};
    const ObservableError e = ObservableError::Propagation{PropagationError::KeyMismatch{mismatch}};
    // The status tells which part of the key differs: -21 the frame, -22 the force model, -23 the
    // divisor. The handle cases of the refusal test expect the same numbers.
    EXPECT_EQ(builtsystem_ephemeris_error_status(e).status, -21 - static_cast<std::int32_t>(field));
  }
  const propagation::LightTimeError diverged = propagation::LightTimeError::Diverged{4, 12.5};
  const std::pair<ObservableError, std::uint32_t> others[] = {
      {ObservableError::Aberration{diverged}, 28},
      {ObservableError::Spk{kernels::SpkError{}}, 29},
      {ObservableError::ThreadPool{"no threads"}, 30},
      {ObservableError::Observation{propagation::ObservationContext{"F51", 3, 60000.5}, diverged}, 31},
  };
  for (const auto& [error, tag] : others) {
    EXPECT_EQ(ephemeris_error_tag(error), tag);
    tags.push_back(tag);
    const HandleFailure f = builtsystem_ephemeris_error_status(error);
    EXPECT_EQ(f.status, -3);
    // These share status -3 with the plain propagation failures, so only the prefix, ephemeris
    // generation instead of propagation, tells the two groups apart.
    EXPECT_EQ(f.message, "BuiltSystem ephemeris generation failed: " + error.to_string());
  }
  // adjacent_find sees only neighbouring equal values, so the tags of both groups have to be
  // sorted together first.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end()) << "a tag names two variants";
  // The text carries the whole context: index 3, station F51 and the epoch with nine decimals,
  // then the inner error's 4 iterations and its ratio 12.5, printed as 1.250e1.
  EXPECT_EQ(ObservableError(ObservableError::Observation{propagation::ObservationContext{"F51", 3, 60000.5}, diverged})
                .to_string(),
            "optical observation 3 (station F51) at MJD TDB 60000.500000000: light-time diverged after 4 iterations "
            "(propagated distance 1.250e1x the geometric one, guard trips above 10x)");
}

}  // namespace
}  // namespace korvanis::capi
