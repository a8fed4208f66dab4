// The C ephemeris record from engine results assembled by hand, so that every
// column of every row and every block of every sensitivity row has a value of
// its own: each field of each entry and sensitivity row is read back against
// its source, for no rows, one row and several orbits, with the absent
// columns NaN as the header says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "capi/ephemeris_request.h"
#include "capi/field_table.h"
#include "ephemerides/result.h"
#include "korvanis.h"

namespace korvanis::capi {
namespace {

using ephemerides::EphemerisResult;
using ephemerides::Matrix6;
using testing::Distinct;
using testing::FieldTable;

// The expected value wherever a column, covariance or state is absent.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The optional columns of a row: the entry's twelve in field order, then one it does not carry.
using OptionalColumn = std::vector<std::optional<double>> ephemerides::EphemerisRows::*;
// Pointers to members, so that result_of can fill the columns and add_entry can read them by
// index. The order is a contract: entry k must match got[k] and names[k] in add_entry, and
// light_times must stay first because the short-column case starts at index 1. The thirteenth
// column is filled but never expected in an entry, so its values turning up there would show as a
// mismatch.
constexpr OptionalColumn kColumns[] = {
    &ephemerides::EphemerisRows::light_times,       &ephemerides::EphemerisRows::phase_angles,
    &ephemerides::EphemerisRows::elongations,       &ephemerides::EphemerisRows::heliocentric_distances,
    &ephemerides::EphemerisRows::magnitudes,        &ephemerides::EphemerisRows::magnitude_sigmas,
    &ephemerides::EphemerisRows::zenith_angles,     &ephemerides::EphemerisRows::azimuths,
    &ephemerides::EphemerisRows::hour_angles,       &ephemerides::EphemerisRows::lunar_elongations,
    &ephemerides::EphemerisRows::position_angles,   &ephemerides::EphemerisRows::sky_rates,
    &ephemerides::EphemerisRows::observer_distances};

// Says which optional parts one row has; result_of turns a list of these into an engine result.
// The flags are independent, so parts can come and go from row to row.
struct RowPlan {
  std::string orbit_id;
  // Otherwise at least three characters, because exactly three are copied from it.
  const char* code;      // NULL: no observer
  bool covariance;       // sky and state covariances present
  bool light_time_state;
  // light_times is exempt and is filled in every row.
  bool diagnostics;      // the optional columns present
};

// Rows whose every value differs from every other.
EphemerisResult result_of(const std::vector<RowPlan>& plans, Distinct& v) {
  EphemerisResult r;
  ephemerides::EphemerisRows& rows = r.rows;
  for (const RowPlan& s : plans) {
    rows.orbit_ids.push_back(s.orbit_id);
    rows.object_ids.push_back(std::nullopt);
    ephemerides::StateRecord sky;
    // The epoch takes a value of its own too, offset from 60000, so an entry that picked up
    // another row's epoch is noticed.
    sky.epoch = time::Epoch::tdb(60000.0 + v());
    for (double& e : sky.elements) e = v();
    rows.sky_states.push_back(sky);
    Matrix6 cov{}, state_cov{};
    // Both matrices are drawn even when the plan leaves them out, so the values of later rows do
    // not depend on the flags of earlier ones.
    for (double& x : cov) x = v();
    for (double& x : state_cov) x = v();
    rows.sky_covariances.push_back(s.covariance ? std::optional<Matrix6>(cov) : std::nullopt);
    rows.state_covariances.push_back(s.covariance ? std::optional<Matrix6>(state_cov) : std::nullopt);
    if (s.code != nullptr) {
      coords::ObsCode code{};
      std::memcpy(code.data(), s.code, 3);
      // Dereferenced without a test because the position, velocity and frame are fixed valid
      // inputs. Of this observer only the code is compared later.
      rows.observers.push_back(*ephemerides::ObserverRequest::try_new(
          std::nullopt, sky.epoch, coords::Origin::SolarSystemBarycenter, {1.0, 0.0, 0.0}, {0.0, 0.017, 0.0},
          coords::Frame::ICRF, code));
    } else {
      rows.observers.push_back(std::nullopt);
    }
    for (OptionalColumn column : kColumns) {
      // Drawn before presence is decided, for the same reason as the covariances above.
      const double value = v();
      (rows.*column).push_back(s.diagnostics || column == &ephemerides::EphemerisRows::light_times
                                   ? std::optional<double>(value)
                                   : std::nullopt);
    }
    ephemerides::StateRecord emitted;
    emitted.epoch = sky.epoch;
    // The emitted state gets its own six numbers at the same epoch, so copying the sky state into
    // the aberrated one would be detected.
    for (double& e : emitted.elements) e = v();
    rows.light_time_states.push_back(s.light_time_state ? std::optional(emitted) : std::nullopt);
  }
  return r;
}

// Adds one row of expectations: each field of the C entry next to the engine column it comes from.
// It only collects pairs; the caller runs t.check() once everything is added. `at` is the prefix
// that identifies the entry in a failure, and `code` comes from the plan instead of from the row's
// observer.
void add_entry(FieldTable& t, const std::string& at, const CEphemerisEntry& e, const ephemerides::EphemerisRows& rows,
               std::size_t i, const char* code) {
  t.text(at + "orbit_id", e.orbit_id, rows.orbit_ids[i].c_str());
  const ephemerides::StateRecord& sky = rows.sky_states[i];
  t.number(at + "epoch_mjd_tdb", e.epoch_mjd_tdb, sky.epoch.mjd_tdb());
  // The six sky elements are range, right ascension, declination and then their rates in the same
  // order.
  t.number(at + "rho_au", e.rho_au, sky.elements[0]);
  t.number(at + "ra_deg", e.ra_deg, sky.elements[1]);
  t.number(at + "dec_deg", e.dec_deg, sky.elements[2]);
  t.number(at + "vrho_au_day", e.vrho_au_day, sky.elements[3]);
  t.number(at + "vra_deg_day", e.vra_deg_day, sky.elements[4]);
  t.number(at + "vdec_deg_day", e.vdec_deg_day, sky.elements[5]);
  // Must stay in the order of kColumns. For k = 5, got holds mag_sigma, names says "mag_sigma" and
  // the column is magnitude_sigmas.
  const double got[] = {e.light_time_days,    e.phase_angle_deg,          e.elongation_deg,
                        e.heliocentric_distance_au, e.mag,               e.mag_sigma,
                        e.zenith_angle_deg,   e.azimuth_deg,              e.hour_angle_deg,
                        e.lunar_elongation_deg, e.position_angle_deg,     e.sky_rate_deg_day};
  const char* names[] = {"light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au",
                         "mag", "mag_sigma", "zenith_angle_deg", "azimuth_deg", "hour_angle_deg",
                         "lunar_elongation_deg", "position_angle_deg", "sky_rate_deg_day"};
  for (std::size_t k = 0; k < std::size(got); ++k) {
    const auto& column = rows.*kColumns[k];
    // NaN is expected for two different reasons: the row lies past the end of the column, or the
    // column has an empty value there. With columns cut to one row, row 0 expects its value and
    // rows 1 and 2 expect NaN.
    t.number(at + names[k], got[k], i < column.size() ? column[i].value_or(kNaN) : kNaN);
  }
  // All four bytes are compared, so the terminator counts too, and a row without an observer must
  // have four zero bytes.
  char want_code[4] = {0, 0, 0, 0};
  if (code != nullptr) std::memcpy(want_code, code, 3);
  t.numbers(at + "obs_code", e.obs_code, want_code, 4);
  // Indexed without a bounds test, unlike the state covariances below, because the short-column
  // case leaves this column at full length.
  const bool covariance = rows.sky_covariances[i].has_value();
  t.number(at + "has_covariance", e.has_covariance, covariance ? 1 : 0);
  if (covariance) t.numbers(at + "covariance", e.covariance, rows.sky_covariances[i]->data(), 36);
  else t.filled(at + "covariance", e.covariance, 36, kNaN);
  if (rows.light_time_states[i]) {
    t.numbers(at + "aberrated_state", e.aberrated_state, rows.light_time_states[i]->elements.data(), 6);
  } else {
    t.filled(at + "aberrated_state", e.aberrated_state, 6, kNaN);
  }
  // The size test comes first since this column may have been cut to one element; a row past its
  // end counts as having no covariance, so the flag is 0 and all 36 values are NaN.
  const bool state_covariance = i < rows.state_covariances.size() && rows.state_covariances[i].has_value();
  t.number(at + "has_aberrated_covariance", e.has_aberrated_covariance, state_covariance ? 1 : 0);
  if (state_covariance) t.numbers(at + "aberrated_covariance", e.aberrated_covariance, rows.state_covariances[i]->data(), 36);
  else t.filled(at + "aberrated_covariance", e.aberrated_covariance, 36, kNaN);
}

// Owns the C result for one test scope. The destructor also runs when a failed ASSERT leaves the
// test early, so the result is released on every path. Copies would share the same pointers and
// release them twice, so keep it as a single local object.
struct Filled {
  // Declared before status on purpose: members are initialised in declaration order, and the
  // initialiser of status already writes through &c. Swapping the two would let c's own
  // initialiser wipe the filled result.
  CEphemerisResult c{};
  std::int32_t status;
  explicit Filled(const EphemerisResult& r) : status(fill_ephemeris_result(r, &c)) {}
  ~Filled() { korvanis_ephemeris_result_free(&c); }
};

// Each entry holds its own row's value in every field: no rows, one row with
// every column, several orbits' rows where columns, covariances, the emitted
// state and the observer come and go, and columns that end before the rows
// (NaN past their end).
TEST(EphemerisEntryFields, EveryFieldHoldsItsRowsValue) {
  // Each case is a list of row plans. "second" has no observer and no emitted state, and the first
  // of the "third" rows has no covariance, emitted state or diagnostics, so absent parts stand
  // between present ones.
  struct Case {
    const char* what;
    std::vector<RowPlan> rows;
    bool short_columns = false;  // the diagnostic and state-covariance columns end after the first row
  } cases[] = {
      {"no rows", {}},
      {"one row", {{"solo", "568", true, true, true}}},
      {"several orbits",
       {{"first", "568", true, true, true},
        {"first", "F51", false, true, false},
        {"second", nullptr, true, false, true},
        {"third", "G96", false, false, false},
        {"third", "500", true, true, true}}},
      {"columns shorter than the rows",
       {{"first", "568", true, true, true}, {"second", "F51", true, true, true}, {"third", "G96", true, true, true}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Distinct v{0.0};
    EphemerisResult r = result_of(c.rows, v);
    if (c.short_columns) {
      // Starts at 1 to leave light_times at full length. The cut happens before Filled is built,
      // so the conversion sees columns shorter than the rows.
      for (std::size_t k = 1; k < std::size(kColumns); ++k) (r.rows.*kColumns[k]).resize(1);
      r.rows.state_covariances.resize(1);
    }
    Filled f(r);
    ASSERT_EQ(f.status, KORVANIS_OK);
    // ASSERT and not EXPECT, because the loop below indexes entries by the number of planned rows.
    ASSERT_EQ(f.c.n_entries, c.rows.size());
    if (c.rows.empty()) {
      EXPECT_EQ(f.c.entries, nullptr);
    }
    FieldTable t;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      add_entry(t, "entries[" + std::to_string(i) + "].", f.c.entries[i], r.rows, i, c.rows[i].code);
    }
    // Evaluates all rows of the case together, so one wrong field does not hide the others.
    t.check();
    EXPECT_EQ(f.c.sensitivity_rows, nullptr);
    EXPECT_EQ(f.c.n_sensitivity_rows, 0u);
    EXPECT_EQ(f.c.warnings, nullptr);
    EXPECT_EQ(f.c.n_warnings, 0u);
  }
}

// Sensitivity rows chain after chain, epoch after epoch: the wide Jacobian
// packed to its active width, the plain one as 36, none as NULL; the wide
// Hessian before the plain one; the object id, code, frame and origin of the
// chain. Warnings keep their order and text.
TEST(EphemerisEntryFields, EverySensitivityRowAndWarningHoldsItsSource) {
  Distinct v{0.0};
  // One ordinary row goes along, so the entries can be checked again in a result that also carries
  // chains and warnings.
  EphemerisResult r = result_of({{"a", "568", true, true, true}}, v);
  ephemerides::ObservableSensitivityChain first;
  first.orbit_id = "a";
  first.obs_code = "568";
  first.object_id = "2024 AB";
  first.basis_origin = coords::Origin::Sun;
  first.basis_frame = coords::Frame::EclipticJ2000;
  ephemerides::WideJacobian wide;
  // Only 8 columns of each row are active, while the matrix is stored with 17 per row.
  wide.active_width = 8;
  // The inactive columns get values too. If the conversion copied the first 48 numbers straight
  // through instead of packing row by row, the ninth would already be wrong.
  for (double& x : wide.matrix) x = v();
  ephemerides::WideHessian wide_hessian{};
  for (double& x : wide_hessian) x = v();
  Matrix6 plain{};
  for (double& x : plain) x = v();
  ephemerides::Hessian hessian{};
  for (double& x : hessian) x = v();
  // Epoch 0: wide blocks; 1: plain blocks; 2: none.
  first.epochs = {60001.0, 60002.0, 60003.0};
  // Epoch 0 has a plain and a wide Jacobian at once, so the test shows which one wins; with the
  // wide one alone, the preference would go unnoticed. The vectors here run parallel to epochs,
  // one element for each.
  first.jacobians = {plain, plain, std::nullopt};
  first.jacobians_wide = {fit::Box(wide), std::nullopt, std::nullopt};
  // Same arrangement for the Hessians: both kinds at epoch 0, the plain one at epoch 1, none at
  // epoch 2.
  first.hessians = {fit::Box(hessian), fit::Box(hessian), std::nullopt};
  first.hessians_wide = {fit::Box(wide_hessian), std::nullopt, std::nullopt};
  ephemerides::ObservableSensitivityChain second;
  second.orbit_id = "b";
  // Two characters only, to show that a shorter code is padded with zeros to four bytes. No
  // object_id is set on this chain, and a NULL is expected for it.
  second.obs_code = "F5";
  second.basis_origin = coords::Origin::SolarSystemBarycenter;
  second.basis_frame = coords::Frame::ICRF;
  second.epochs = {60004.0};
  second.jacobians = {plain};
  second.jacobians_wide = {std::nullopt};
  second.hessians = {std::nullopt};
  second.hessians_wide = {std::nullopt};
  // Copied into the result in this order; three epochs and then one give the four rows expected
  // below.
  r.chains = {first, second};
  r.warnings = {ephemerides::EphemerisWarning::CacheMarginalCovariance{9},
                ephemerides::EphemerisWarning::OffGroundShell{"F51", 100.0}};

  Filled f(r);
  ASSERT_EQ(f.status, KORVANIS_OK);
  ASSERT_EQ(f.c.n_sensitivity_rows, 4u);
  // What one C row must contain. An empty vector stands for an absent block: count 0 and a NULL
  // pointer.
  struct Want {
    const char* orbit_id;
    const char* object_id;
    const char* code;
    double epoch;
    // The width is 8 for the wide block and 6 otherwise, also when the row has no Jacobian at all.
    int width, frame, origin;
    std::vector<double> jacobian, hessian;
  };
  std::vector<double> packed;
  // Builds the expected packing of 6 rows by 8 columns, 48 values. Row 1, column 0 is read from
  // index 1 * 17 + 0 = 17 and lands at index 8.
  for (std::size_t row = 0; row < 6; ++row)
    for (std::size_t col = 0; col < 8; ++col) packed.push_back(wide.matrix[row * 17 + col]);
  const std::vector<double> plain_values(plain.begin(), plain.end());
  const Want want[] = {
      {"a", "2024 AB", "568", 60001.0, 8, 1, 10, packed,
       std::vector<double>(wide_hessian.begin(), wide_hessian.end())},
      {"a", "2024 AB", "568", 60002.0, 6, 1, 10, plain_values, std::vector<double>(hessian.begin(), hessian.end())},
      {"a", "2024 AB", "568", 60003.0, 6, 1, 10, {}, {}},
      {"b", nullptr, "F5", 60004.0, 6, 0, 0, plain_values, {}},
  };
  FieldTable t;
  for (std::size_t k = 0; k < 4; ++k) {
    const CSensitivityRow& s = f.c.sensitivity_rows[k];
    const Want& w = want[k];
    const std::string at = "sensitivity_rows[" + std::to_string(k) + "].";
    t.text(at + "orbit_id", s.orbit_id, w.orbit_id);
    t.text(at + "object_id", s.object_id, w.object_id);
    char code[4] = {0, 0, 0, 0};
    // Copies only the characters present, so "F5" is expected as two characters followed by two
    // zero bytes.
    std::memcpy(code, w.code, std::strlen(w.code));
    t.numbers(at + "obs_code", s.obs_code, code, 4);
    t.number(at + "epoch_mjd_tdb", s.epoch_mjd_tdb, w.epoch);
    t.number(at + "width", s.width, w.width);
    t.number(at + "frame", s.frame, w.frame);
    t.number(at + "origin_naif_id", s.origin_naif_id, w.origin);
    // The counts are entered before the contents: 48, 36, 0 and 36 for the four rows. The values
    // are read only when the count matches, so a wrong count is reported as such and never leads
    // to a read past the end of the block.
    t.number(at + "n_jacobian", s.n_jacobian, w.jacobian.size());
    t.number(at + "n_hessian", s.n_hessian, w.hessian.size());
    if (w.jacobian.empty()) t.number(at + "jacobian is NULL", s.jacobian == nullptr, 1);
    else if (s.n_jacobian == w.jacobian.size()) t.numbers(at + "jacobian", s.jacobian, w.jacobian.data(), w.jacobian.size());
    // An absent Hessian must be a NULL pointer and not merely a zero count, which the line above
    // checks separately.
    if (w.hessian.empty()) t.number(at + "hessian is NULL", s.hessian == nullptr, 1);
    else if (s.n_hessian == w.hessian.size()) t.numbers(at + "hessian", s.hessian, w.hessian.data(), w.hessian.size());
  }
  ASSERT_EQ(f.c.n_warnings, 2u);
  // The expected text comes from the engine's own to_string, so the test fixes order and faithful
  // copying but not the wording.
  t.text("warnings[0]", f.c.warnings[0], r.warnings[0].to_string().c_str());
  t.text("warnings[1]", f.c.warnings[1], r.warnings[1].to_string().c_str());
  ASSERT_EQ(f.c.n_entries, 1u);
  // The same field check as in the first test, which shows that chains and warnings leave the
  // entry unchanged.
  add_entry(t, "entries[0].", f.c.entries[0], r.rows, 0, "568");
  t.check();
}

}  // namespace
}  // namespace korvanis::capi
