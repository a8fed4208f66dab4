// The result record of a propagation and the covariance queries, on engine
// results assembled by hand: rows reach their orbit through the per-orbit row
// counts, events take their C form, covariances pair with their own rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capi/propagation_result.h"
#include "events/records.h"
#include "korvanis.h"
#include "propagation/result.h"

namespace korvanis::capi {
namespace {

namespace ig = integrators;
using propagation::PropagationResult;
using propagation::Stm;

// Builds a 6 × 6 matrix stored row by row. The diagonal sits at 7 * i, so a lands on the entries
// 0, 7, 14 for position and b on 21, 28, 35 for velocity, and everything else is zero from the
// braces. It serves for covariances as well as transition matrices.
Stm diagonal(double a, double b) {
  Stm m{};
  for (int i = 0; i < 6; ++i) m[7 * i] = i < 3 ? a : b;
  return m;
}

// The transition matrix of orbit o at slot k: distinct for every pair.
Stm stm_of(std::size_t o, std::size_t k) {
  Stm m = diagonal(1.0 + o, 1.0 + k);
  // This is row 0, column 1, and it makes the matrix asymmetric so that a transposed product is
  // noticed. For o = 2, k = 1 it is 2.1 beside a diagonal of 3, which gives position variances of
  // (9 + 4.41)e-8 for x and 9e-8 for y. Swapping Φ and Φᵀ would exchange the two.
  m[1] = 0.1 * (10 * o + k);
  return m;
}

// Input for result_of. An empty kinds means kind 0 for every row, otherwise it must hold one entry
// per epoch because it is indexed with the same k.
struct Orbit {
  std::string id;
  std::vector<double> epochs;  // its rows
  std::vector<std::uint64_t> kinds;
};

// Rows orbit after orbit, one chain per orbit with Σ₀ = diag(1e-8, 1e-12);
// row k of orbit o has position (o, k, 0) and covariance diag(o + 1, k + 1).
PropagationResult result_of(const std::vector<Orbit>& orbits) {
  // ids, states and covariances are parallel, one entry per row over all orbits, whereas chains
  // are collected per orbit. The tests address rows by their position in that flat order.
  PropagationResult r;
  std::vector<std::string> ids;
  std::vector<propagation::EpochState> states;
  std::vector<std::optional<Stm>> covariances;
  for (std::size_t o = 0; o < orbits.size(); ++o) {
    // Every orbit passed in gets a chain, even one with no epochs. A test that needs an orbit
    // without a chain has to leave it out and then adjust rows_per_orbit.
    propagation::OrbitSensitivityChain chain;
    chain.initial_covariance = diagonal(1e-8, 1e-12);
    for (std::size_t k = 0; k < orbits[o].epochs.size(); ++k) {
      ids.push_back(orbits[o].id);
      propagation::EpochState s;
      s.epoch = time::Epoch::tdb(orbits[o].epochs[k]);
      s.origin = coords::Origin::Sun;
      // The position encodes orbit and slot, so a test can read from state[0] and state[1] which
      // row it was really given.
      s.elements = {double(o), double(k), 0.0, 0.0, 0.01, 0.0};
      states.push_back(s);
      // Differs from Φ Σ₀ Φᵀ of the same row, so a test can tell whether a query returned the
      // stored row covariance or computed one from the chain.
      covariances.push_back(diagonal(o + 1.0, k + 1.0));
      chain.epochs.push_back(orbits[o].epochs[k]);
      chain.stms.push_back(stm_of(o, k));
      const std::uint64_t kind = orbits[o].kinds.empty() ? 0 : orbits[o].kinds[k];
      // The second member is the payload, 0 by default. The Monte Carlo test overwrites it and
      // expects to find it again as the seed.
      chain.resolved_kinds.push_back({kind, 0});
    }
    r.rows_per_orbit.push_back(orbits[o].epochs.size());
    r.sensitivity.push_back(std::move(chain));
  }
  r.states = propagation::States::make(std::move(ids), std::move(states), std::move(covariances));
  return r;
}

// Three orbits asked for three epochs; the second stopped after its first.
std::vector<Orbit> stopped_middle() {
  return {{"a", {100.0, 101.0, 102.0}, {}}, {"b", {100.0}, {}}, {"c", {100.0, 101.0, 102.0}, {}}};
}

// Owns a filled C record for the length of a test. The engine result is moved in, so a test must
// make all its changes to it beforehand. The default ids fit the three orbits of stopped_middle,
// with b lacking an object id.
struct Filled {
  CPropagationResult c;
  Filled(PropagationResult&& r, std::size_t n_epochs, const std::vector<std::string>& orbit_ids = {"a", "b", "c"},
         const std::vector<std::string>& object_ids = {"A", "", "C"}) {
    std::memset(&c, 0, sizeof c);
    // A non-fatal check, because the fatal gtest assertions return from the enclosing function and
    // cannot be used in a constructor.
    EXPECT_EQ(fill_propagation_result(std::move(r), n_epochs, orbit_ids, object_ids, &c), 0);
  }
  // Runs even when a fatal assertion leaves the test early. It is also harmless after a test has
  // freed the record itself, because the free leaves a zeroed record behind.
  ~Filled() { korvanis_propagation_result_free(&c); }
};

// Exact comparison, meant for values that are copied and not recomputed. got must point to at
// least as many doubles as want holds.
bool same(const double* got, const Stm& want) { return std::equal(want.begin(), want.end(), got); }

// The transition matrices are stored only in the per-orbit chains, so finding the right one in
// each row shows that row, orbit and slot were matched correctly. The row counts are 3, 1 and 3.
TEST(PropagationResult, RowsFindTheirOrbitThroughRowCountsNotByDivision) {
  Filled f(result_of(stopped_middle()), 3);
  ASSERT_EQ(f.c.n_rows, 7u);
  // Row 3 is b's only row, row 4 c's first: division by three epochs would
  // have given them orbit 1 slot 0 and orbit 1 slot 1.
  const std::size_t orbit_of[] = {0, 0, 0, 1, 2, 2, 2};
  // The slot restarts at 0 with each orbit, so row 6 is slot 2 of orbit 2: 6 minus the 3 + 1 rows
  // ahead of it.
  const std::size_t slot_of[] = {0, 1, 2, 0, 0, 1, 2};
  for (std::size_t r = 0; r < 7; ++r) {
    const ::CPropagationRow& row = f.c.rows[r];
    EXPECT_TRUE(same(row.stm, stm_of(orbit_of[r], slot_of[r]))) << "row " << r;
    EXPECT_EQ(row.has_stm, 1);
    EXPECT_EQ(row.state[0], double(orbit_of[r]));
    EXPECT_EQ(row.state[1], double(slot_of[r]));
    EXPECT_EQ(row.has_covariance, 1);
    EXPECT_TRUE(same(row.covariance, diagonal(orbit_of[r] + 1.0, slot_of[r] + 1.0)));
    EXPECT_EQ(row.origin_naif_id, 10);
    EXPECT_EQ(row.has_stt, 0);
    // The per-row ids are those handed to States::make, so "a", "b" or "c" is expected here and
    // not the "A", "" and "C" given to Filled.
    EXPECT_STREQ(f.c.object_ids[r], std::string(1, char('a' + orbit_of[r])).c_str());
  }
  // With no records the event array is a null pointer with a count of 0, not an allocated empty
  // array.
  EXPECT_EQ(f.c.events, nullptr);
  EXPECT_EQ(f.c.n_events, 0u);
  // The covariance queries work on this retained part and refuse a record without it.
  EXPECT_NE(f.c.retained, nullptr);
}

// All chains here have kind 0, so the queries must compute the covariance from the chain instead
// of copying the row's own. Orbit 2 starts at row 4, behind the short orbit, which makes a wrong
// row offset visible in epoch and state.
TEST(PropagationResult, CovarianceQueriesReadTheOrbitsOwnRowsAndChain) {
  Filled f(result_of(stopped_middle()), 3);
  for (std::size_t o : {0u, 2u}) {
    for (std::size_t k = 0; k < 3; ++k) {
      CTaggedCovariance t;
      ASSERT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, o, k, &t), 0) << korvanis_last_error();
      // Φ Σ₀ Φᵀ by hand.
      const Stm phi = stm_of(o, k), p = diagonal(1e-8, 1e-12);
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
          // Σ₀ is diagonal, so the double sum shrinks to one index: entry (i, j) is the sum over a
          // of Φ(i, a) Σ₀(a, a) Φ(j, a), with Σ₀(a, a) stored at 7 * a.
          double want = 0.0;
          for (int a = 0; a < 6; ++a) want += phi[6 * i + a] * p[7 * a] * phi[6 * j + a];
          // The bound is absolute. The largest entries are around 1e-7, where double rounding is a
          // few times 1e-23, so 1e-22 leaves room for a different order of summation and little
          // else.
          EXPECT_NEAR(t.matrix[6 * i + j], want, 1e-22) << o << " " << k;
        }
      EXPECT_EQ(t.epoch_mjd_tdb, 100.0 + k);
      EXPECT_EQ(t.state[0], double(o));
      EXPECT_EQ(t.state[1], double(k));
      EXPECT_EQ(t.kind, 0);
      EXPECT_EQ(t.quality, 0);
      EXPECT_EQ(t.solved_width, 6);
      // The quality code is 0, and the value field belonging to a quality finding then holds NaN
      // rather than 0.
      EXPECT_TRUE(std::isnan(t.quality_kappa_state));
    }
  }
  CTaggedCovariance t;
  // Orbit 1 delivered a single row, so slot 1 is refused although three epochs were requested. The
  // limit is the orbit's own row count.
  EXPECT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, 1, 1, &t), -8);
  EXPECT_STREQ(korvanis_last_error(), "orbit or epoch index out of range");
  EXPECT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, 3, 0, &t), -8);
  COrbitCovariance joint;
  EXPECT_EQ(korvanis_propagation_joint_at(&f.c, 1, 1, &joint), -8);
  // The row carries no extra cross blocks, so the record must say so through its flag and through
  // null pointers.
  ASSERT_EQ(korvanis_propagation_joint_at(&f.c, 1, 0, &joint), 0);
  EXPECT_EQ(joint.has_non_grav_cross, 0u);
  EXPECT_EQ(joint.state_param_cross, nullptr);
  EXPECT_EQ(joint.param_pair_cross, nullptr);

  CTaggedCovarianceSeries* series = nullptr;
  ASSERT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, 2, &series), 0) << korvanis_last_error();
  ASSERT_EQ(series->count, 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    CTaggedCovariance single;
    ASSERT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, 2, k, &single), 0);
    // Compared byte for byte: the series and the single query must produce identical matrices, not
    // merely close ones.
    EXPECT_EQ(std::memcmp(&series->entries[k].matrix, &single.matrix, sizeof single.matrix), 0);
    EXPECT_EQ(series->entries[k].state[1], double(k));
  }
  korvanis_tagged_covariance_series_free(series);
  // The series query has its own status for a bad orbit, -2, where the single and joint queries
  // return -8.
  EXPECT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, 3, &series), -2);
  EXPECT_STREQ(korvanis_last_error(), "orbit_index 3 out of range (have 3 sensitivity chains)");
}

// An epoch whose sigma-point cloud was incomplete has no covariance and is
// left out; every later entry still sits on its own row.
TEST(PropagationResult, SeriesEntriesAfterASkippedSigmaPointEpochKeepTheirRows) {
  // Kind 5 marks all four epochs as sigma-point, so the series takes the covariance stored on each
  // row.
  PropagationResult r = result_of({{"a", {100.0, 101.0, 102.0, 103.0}, {5, 5, 5, 5}}});
  r.states.covariances[1].reset();
  // Without this warning the absent covariance of row 1 would make the whole series fail with -9.
  // It names the same orbit and epoch as the row whose covariance was removed.
  r.warnings.push_back(propagation::PropagationWarning::SigmaPointCloudIncomplete{"a", 101.0, 10, 13});
  Filled f(std::move(r), 4, {"a"}, {""});
  CTaggedCovarianceSeries* series = nullptr;
  ASSERT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, 0, &series), 0) << korvanis_last_error();
  ASSERT_EQ(series->count, 3u);
  // Entry 1 belongs to row 2, because row 1 was skipped. Using the entry number as the row number
  // would return epoch 101 where 102 is due.
  const std::size_t rows[] = {0, 2, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    const CTaggedCovariance& e = series->entries[i];
    EXPECT_EQ(e.epoch_mjd_tdb, 100.0 + rows[i]);
    EXPECT_EQ(e.state[1], double(rows[i]));
    EXPECT_EQ(e.kind, KORVANIS_COVARIANCE_SIGMA_POINT);
    // For row 2 this is diag(1, 3), the stored sample covariance. The chain product would have
    // entries near 1e-8, so the source of the matrix is unmistakable.
    EXPECT_TRUE(same(e.matrix, diagonal(1.0, rows[i] + 1.0)));
    EXPECT_EQ(e.quality, 0);
  }
  korvanis_tagged_covariance_series_free(series);
  // The single query sends sigma-point epochs to the series.
  CTaggedCovariance t;
  // Epoch 0 does have a covariance, so the refusal depends on the kind alone and not on whether a
  // sample covariance is present.
  EXPECT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, 0, 0, &t), -7);
  EXPECT_STREQ(korvanis_last_error(),
               "sigma-point sample covariance lives on the propagated states, not the sensitivity chain — read it "
               "via covariance_series_cartesian or the per-state covariance");
}

// A sigma-point epoch without a covariance is excused only by a warning for
// the same orbit at that epoch, wherever the orbit's rows sit: its only row,
// the first or last of several orbits.
TEST(PropagationResult, AnIncompleteCloudExcusesOnlyItsOwnOrbitsRow) {
  // Each case removes one row's covariance and issues one warning. The series succeeds if orbit
  // and epoch both match the removed row, and otherwise fails with -9. In "another epoch warned",
  // row 1 at 101 has lost its covariance but the warning says 100, so it explains nothing.
  struct Case {
    const char* what;
    std::vector<Orbit> orbits;
    std::size_t missing_row;  // among all rows
    std::string warned;       // the orbit and epoch the warning names
    double warned_epoch;
    std::size_t orbit;  // the series read
    std::int32_t status;
    std::size_t count;
  } cases[] = {
      {"one orbit, one row", {{"a", {100.0}, {5}}}, 0, "a", 100.0, 0, 0, 0},
      {"first of two orbits", {{"a", {100.0}, {5}}, {"b", {100.0}, {5}}}, 0, "a", 100.0, 0, 0, 0},
      {"last of two orbits", {{"a", {100.0}, {5}}, {"b", {100.0}, {5}}}, 1, "b", 100.0, 1, 0, 0},
      {"the other orbit warned", {{"a", {100.0}, {5}}, {"b", {100.0}, {5}}}, 1, "a", 100.0, 1, -9, 0},
      {"the other orbit warned, first", {{"a", {100.0}, {5}}, {"b", {100.0}, {5}}}, 0, "b", 100.0, 0, -9, 0},
      {"last row of its orbit", {{"a", {100.0, 101.0}, {5, 5}}}, 1, "a", 101.0, 0, 0, 1},
      {"another epoch warned", {{"a", {100.0, 101.0}, {5, 5}}}, 1, "a", 100.0, 0, -9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PropagationResult r = result_of(c.orbits);
    // missing_row counts over all orbits, so 1 means b's only row when a and b have one row each,
    // but a's second row when a is alone.
    r.states.covariances[c.missing_row].reset();
    r.warnings.push_back(propagation::PropagationWarning::SigmaPointCloudIncomplete{c.warned, c.warned_epoch, 10, 13});
    std::vector<std::string> ids;
    for (const Orbit& o : c.orbits) ids.push_back(o.id);
    // The ids must be listed in the order of the orbits, and the object ids are padded with empty
    // strings to the same length.
    Filled f(std::move(r), c.orbits[0].epochs.size(), ids, std::vector<std::string>(ids.size(), ""));
    CTaggedCovarianceSeries* series = nullptr;
    EXPECT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, c.orbit, &series), c.status)
        << korvanis_last_error();
    // The count is read only where success was expected and a series exists. An orbit whose only
    // row was skipped still gives a valid series, with count 0.
    if (c.status == 0 && series != nullptr) EXPECT_EQ(series->count, c.count);
    // In the refused cases series is still NULL here, which the free accepts.
    korvanis_tagged_covariance_series_free(series);
  }
}

// The quality code carries its value in its own field and NaN in the other:
// a covariance with the eigenvalues 2.5, -0.5 (the 2 × 2 block [1 1.5; 1.5 1])
// and 1 is not positive semi-definite, with -0.5 as its least eigenvalue.
TEST(PropagationResult, QualityValuesSitInTheirOwnFields) {
  Stm indefinite = diagonal(1.0, 1.0);
  // Entries 1 and 6 are (0, 1) and (1, 0). Both have to change to keep the matrix symmetric.
  indefinite[1] = indefinite[6] = 1.5;
  // The second pass leaves the matrix positive definite, so the same assertions show that the
  // finding follows from the matrix and not from the setup.
  for (const bool psd : {false, true}) {
    SCOPED_TRACE(psd ? "positive definite" : "indefinite");
    PropagationResult r = result_of({{"a", {100.0, 101.0}, {5, 5}}});
    // Only the second row is replaced. The first entry serves as a control: a finding must not
    // spread to its neighbour in the series.
    if (!psd) r.states.covariances[1] = indefinite;
    Filled f(std::move(r), 2, {"a"}, {""});
    CTaggedCovarianceSeries* series = nullptr;
    ASSERT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, 0, &series), 0) << korvanis_last_error();
    ASSERT_EQ(series->count, 2u);
    const CTaggedCovariance& first = series->entries[0];
    // An entry without a finding has NaN in both value fields, so a reader cannot mistake an
    // unused field for a measured 0.
    EXPECT_EQ(first.quality, 0);
    EXPECT_TRUE(std::isnan(first.quality_min_eig));
    EXPECT_TRUE(std::isnan(first.quality_kappa_state));
    const CTaggedCovariance& second = series->entries[1];
    EXPECT_EQ(second.quality, psd ? 0 : 1);
    if (psd) {
      EXPECT_TRUE(std::isnan(second.quality_min_eig));
    } else {
      // The eigenvalue is computed, hence the small tolerance. Exactly it is 1 - 1.5 = -0.5.
      EXPECT_NEAR(second.quality_min_eig, -0.5, 1e-14);
    }
    // Must be NaN in both passes, since the finding here concerns the eigenvalue and not this
    // field.
    EXPECT_TRUE(std::isnan(second.quality_kappa_state));
    korvanis_tagged_covariance_series_free(series);
  }
}

// The same situation as a skipped epoch but with no warning at all. The query must then refuse the
// whole series instead of quietly returning a shorter one.
TEST(PropagationResult, SeriesRefusesAMissingSampleCovarianceNoWarningExplains) {
  PropagationResult r = result_of({{"a", {100.0, 101.0}, {5, 5}}});
  r.states.covariances[1].reset();
  Filled f(std::move(r), 2, {"a"}, {""});
  CTaggedCovarianceSeries* series = nullptr;
  EXPECT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, 0, &series), -9);
  // No partial series may be handed out on failure, although row 0 was usable.
  EXPECT_EQ(series, nullptr);
  EXPECT_STREQ(korvanis_last_error(),
               "no sample covariance on the propagated state at MJD 101 (TDB), and no SigmaPointCloudIncomplete "
               "warning accounts for it — the sigma-point path either stores one or records why it could not, so "
               "this is an internal bookkeeping error");
}

// A series without an initial covariance is refused; Monte Carlo epochs read
// their row's sample covariance with the seed, and one without a covariance
// (fewer than two samples reached it) is left out.
TEST(PropagationResult, SeriesWithoutInitialCovarianceIsRefusedMonteCarloEpochsReadTheirRows) {
  // Orbit a keeps the default kind 0, which needs an initial covariance, and b is Monte Carlo
  // throughout. Taken together the rows are a at 100, then b at 100, 101 and 102.
  PropagationResult r = result_of({{"a", {100.0}, {}}, {"b", {100.0, 101.0, 102.0}, {4, 4, 4}}});
  // Only a loses its initial covariance, so the refusal of a must not affect the query for b on
  // the same record.
  r.sensitivity[0].initial_covariance.reset();
  for (auto& kind : r.sensitivity[1].resolved_kinds) kind.payload = 99;
  // No warning goes with this, and the series for b still succeeds. For a sigma-point epoch the
  // same gap would be refused with -9.
  r.states.covariances[2].reset();  // b at 101
  Filled f(std::move(r), 3, {"a", "b"}, {"", ""});
  CTaggedCovarianceSeries* series = nullptr;
  EXPECT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, 0, &series), -3);
  EXPECT_STREQ(korvanis_last_error(),
               "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
               "covariance)");
  ASSERT_EQ(korvanis_propagation_covariance_series_cartesian(&f.c, 1, &series), 0) << korvanis_last_error();
  ASSERT_EQ(series->count, 2u);
  // Rows in the flat order: b begins at 1, and row 2 was left out, so the two entries stand for
  // rows 1 and 3.
  const std::size_t rows[] = {1, 3};
  for (std::size_t k = 0; k < 2; ++k) {
    const CTaggedCovariance& t = series->entries[k];
    EXPECT_EQ(t.epoch_mjd_tdb, f.c.rows[rows[k]].epoch_mjd_tdb);
    // The matrix must be the row's covariance bit for bit, so no propagation through the chain may
    // take place.
    EXPECT_EQ(std::memcmp(t.matrix, f.c.rows[rows[k]].covariance, sizeof t.matrix), 0) << k;
    EXPECT_EQ(t.kind, KORVANIS_COVARIANCE_MONTE_CARLO);
    EXPECT_EQ(t.has_mc_seed, 1);
    // The value put into the payload of each resolved kind comes back as the seed, and has_mc_seed
    // tells that it is present.
    EXPECT_EQ(t.mc_seed, 99u);
  }
  korvanis_tagged_covariance_series_free(series);
  CTaggedCovariance t;
  // The single query refuses Monte Carlo with the same status as sigma-point epochs, so only the
  // text separates the two.
  EXPECT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, 1, 0, &t), -7);
  EXPECT_STREQ(korvanis_last_error(),
               "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
               "chain-based Uncertainty handle");
}

// One chain per orbit that delivered rows: an orbit without rows has none.
TEST(PropagationResult, ChainsOfOrbitsWithRowsFollowTheirRank) {
  // Two chains are built, for a and c, and the next line then declares three orbits. The orbit
  // index 2 therefore has to lead to chain 1.
  PropagationResult r = result_of({{"a", {100.0}, {}}, {"c", {100.0, 101.0}, {}}});
  r.rows_per_orbit = {1, 0, 2};
  Filled f(std::move(r), 2, {"a", "b", "c"}, {"", "", ""});
  // Row 1 is the first row of c. Its matrix was generated with o = 1 because c was the second
  // orbit given to result_of.
  EXPECT_TRUE(same(f.c.rows[1].stm, stm_of(1, 0)));
  CTaggedCovariance t;
  // Orbit b is within the range of orbits but has no rows, so epoch 0 is already past its end. It
  // must not fall through to the chain of c.
  EXPECT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, 1, 0, &t), -8);
  ASSERT_EQ(korvanis_propagation_covariance_at_cartesian(&f.c, 2, 1, &t), 0);
  // c was built as orbit 1, so state[0] is 1 even though the query addresses it as orbit 2.
  EXPECT_EQ(t.state[0], 1.0);
  EXPECT_EQ(t.state[1], 1.0);
}

TEST(PropagationResult, JointBlocksComeFromTheRow) {
  PropagationResult r = result_of({{"a", {100.0, 101.0}, {}}});
  // One slot per row, with row 0 left empty. The blocks are attached to row 1 only, so that
  // reading the wrong row would find none.
  r.states.extended_covariances.resize(2);
  coords::ExtendedCovariance ext;
  // Each element is a multiple of its index, so a shifted or reordered copy shows up: element 17
  // must be 0.017.
  for (int i = 0; i < 18; ++i) ext.cross[i] = 1e-3 * i;
  r.states.extended_covariances[1] = ext;
  orbits::WideCrossCovariance wide;
  wide.state_param_cross.push_back({orbits::ParameterIdentity::amrat(), {1, 2, 3, 4, 5, 6}});
  wide.param_pair_cross.push_back({orbits::ParameterIdentity::dt(), orbits::ParameterIdentity::amrat(), 0.5});
  // The vector is sized to the row count before the setter is called for row 1.
  r.states.wide_cross_covariances.resize(2);
  r.states.set_wide_cross_covariance(1, wide);
  Filled f(std::move(r), 2, {"a"}, {""});
  EXPECT_EQ(f.c.rows[1].has_non_grav_cross, 1u);
  // The last element is checked to show that the whole block was copied.
  EXPECT_EQ(f.c.rows[1].non_grav_cross[17], 1e-3 * 17);
  ASSERT_EQ(f.c.rows[1].n_state_param_cross, 1u);
  EXPECT_EQ(f.c.rows[1].state_param_cross[0].values[5], 6.0);
  COrbitCovariance joint;
  // Orbit 0, epoch 1 is row 1, so the joint record must repeat the blocks checked in the row
  // above.
  ASSERT_EQ(korvanis_propagation_joint_at(&f.c, 0, 1, &joint), 0);
  EXPECT_EQ(joint.has_non_grav_cross, 1u);
  EXPECT_EQ(joint.non_grav_cross[3], 3e-3);
  ASSERT_EQ(joint.n_param_pair_cross, 1u);
  EXPECT_EQ(joint.param_pair_cross[0].value, 0.5);
  // Freed twice in a row on purpose. The first call has to clear the pointers and counts, as
  // checked below, or the second would release the same blocks again.
  korvanis_orbit_covariance_free(&joint);
  korvanis_orbit_covariance_free(&joint);
  EXPECT_EQ(joint.state_param_cross, nullptr);
  EXPECT_EQ(joint.n_param_pair_cross, 0u);
}

// Fills the members shared by the event records that name a body. Records for a regime change or a
// central periapse are not built with it, and those tests set the orbit and epoch by hand.
template <class R>
R named(double epoch, const std::string& orbit, coords::Origin body, std::string body_name) {
  R r;
  r.orbit_id = orbit;
  r.epoch = time::Epoch::tdb(epoch);
  r.body = body;
  r.body_name = std::move(body_name);
  return r;
}

// Eight records of different kinds go in and seven events come out, in the same order. The orbit
// ids alternate between a and c so that the object id lookup is tested along with the conversion.
TEST(PropagationResult, EventsTakeTheirCForm) {
  PropagationResult r = result_of({{"a", {100.0}, {}}, {"c", {100.0}, {}}});
  auto start = named<ig::CloseApproachStartRecord>(100.5, "a", coords::Origin::Earth, "Earth");
  start.distance_au = 0.01;
  start.distance_km = 0.01 * 149597870.7;
  auto periapsis = named<ig::PeriapsisRecord>(100.6, "c", coords::Origin::Moon, "Moon");
  periapsis.distance_au = 0.002;
  periapsis.relative_speed = 0.004;
  periapsis.relative_position = {0.001, 0.002, 0.003};
  periapsis.relative_velocity = {0.004, 0.005, 0.006};
  ig::CovarianceRegimeChangeRecord regime;
  regime.orbit_id = "a";
  regime.epoch = time::Epoch::tdb(100.7);
  regime.previous_kind = 0;
  regime.resolved_kind = 1;
  regime.kappa = 0.3;
  regime.threshold_below = 0.1;
  regime.threshold_above = 0.5;
  ig::CentralPeriapseRecord central;
  central.orbit_id = "c";
  central.epoch = time::Epoch::tdb(100.8);
  central.distance_au = 0.9;
  central.distance_km = 0.9 * 149597870.7;
  // This record has no C form and must disappear from the output without leaving a gap: the event
  // after the central periapse is the Lagrange entry.
  ig::SensitivityThresholdRecord diagnostic;
  diagnostic.orbit_id = "a";
  auto lagrange = named<ig::LagrangeEntryRecord>(100.9, "a", coords::Origin::Earth, "Earth");
  // The point is counted from 0, so 1 becomes the "l2" in the event type. distance_km is left
  // unset and the conversion is expected to derive it.
  lagrange.lagrange_point = 1;
  lagrange.distance_au = 0.01;
  // The orbit id matches no entry of the id list. The event is still delivered, with an empty
  // object id.
  auto capture = named<ig::CaptureEndRecord>(101.0, "unknown", coords::Origin::Earth, "Earth");
  capture.n_periapses = 4;
  capture.jacobi_constant = 3.0;
  events::PossibleImpact impact;
  impact.orbit_id = "c";
  // The explicit length 6 keeps the zero byte and what follows it inside the string. Such a name
  // cannot be passed on as a C string, and "?" is expected in its place.
  impact.body_name = std::string("Ea\0rth", 6);
  impact.body = coords::Origin::Earth;
  impact.t_ca = time::Epoch::tdb(101.1);
  impact.ip_linear = 1e-4;
  impact.sigma_distance_au = 2e-4;
  ig::PossibleImpactRecord possible{ig::OwnedRecord<events::PossibleImpact>(impact)};
  // The array order is the order expected in types and objects below.
  r.records = {start, periapsis, regime, central, diagnostic, lagrange, capture, possible};

  Filled f(std::move(r), 1, {"a", "c"}, {"A", "C"});
  ASSERT_EQ(f.c.n_events, 7u);
  const CEventRecord* e = f.c.events;
  const char* types[] = {"close_approach_start", "periapsis",    "covariance_regime_change", "central_periapse",
                         "lagrange_point_l2_entry", "capture_end", "possible_impact"};
  const char* objects[] = {"A", "C", "A", "C", "A", "", "C"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_STREQ(e[i].event_type, types[i]);
    EXPECT_STREQ(e[i].object_id, objects[i]) << i;
  }
  EXPECT_EQ(e[0].body_naif_id, 399);
  EXPECT_STREQ(e[0].body, "Earth");
  EXPECT_EQ(e[0].distance_km, 0.01 * 149597870.7);
  // A close approach start carries no relative speed, so the field is NaN and cannot be taken for
  // a body at rest.
  EXPECT_TRUE(std::isnan(e[0].relative_velocity_au_day));
  // The integer fields have no NaN, so 255 stands for no kind and -1 for no periapsis count.
  EXPECT_EQ(e[0].previous_kind, 255);
  EXPECT_EQ(e[0].n_periapses, -1);
  EXPECT_EQ(e[1].body_naif_id, 301);
  EXPECT_EQ(e[1].relative_vz, 0.006);
  // A regime change has no body but is reported with an empty name, id 0 and zero distance, not
  // with a null pointer and NaN.
  EXPECT_STREQ(e[2].body, "");
  EXPECT_EQ(e[2].body_naif_id, 0);
  EXPECT_EQ(e[2].distance_au, 0.0);
  EXPECT_EQ(e[2].regime_resolved_kind, 1);
  EXPECT_EQ(e[2].threshold_above, 0.5);
  EXPECT_TRUE(std::isnan(e[2].ip_linear));
  // The central periapse marks its lack of a body differently from the regime change: a null name
  // and id -1.
  EXPECT_EQ(e[3].body, nullptr);
  EXPECT_EQ(e[3].body_naif_id, -1);
  EXPECT_EQ(e[3].distance_au, 0.9);
  // Computed from distance_au, since the record was given no distance in kilometres.
  EXPECT_EQ(e[4].distance_km, 0.01 * 149597870.7);
  EXPECT_EQ(e[5].n_periapses, 4);
  EXPECT_EQ(e[5].jacobi_constant, 3.0);
  // The record's value was not set, so NaN has to come through instead of 0.
  EXPECT_TRUE(std::isnan(e[5].jacobi_constant_l1));
  EXPECT_STREQ(e[6].body, "?");
  EXPECT_EQ(e[6].epoch_mjd_tdb, 101.1);
  EXPECT_EQ(e[6].ip_linear, 1e-4);
  EXPECT_TRUE(std::isnan(e[6].ip_second_order));
}

// Every numeric field of the C event record for every kind with a C form:
// each record carries distinct values in all its fields, and a field the kind
// does not fill is NaN (the counters -1 and 255).
TEST(PropagationResult, EveryFieldOfEveryEventKind) {
  constexpr double kKm = 149597870.7;
  // The components are chosen for exact lengths: 3, 4, 12 gives 13 and 2, 3, 6 gives 7. Distances
  // and speeds that the conversion has to compute can then be written as plain literals.
  const std::array<double, 3> r{3e-4, -4e-4, 1.2e-3}, v{2e-3, 3e-3, -6e-3};  // lengths 1.3e-3 and 7e-3
  const ig::ImpactPoint point{12.5, -33.25, 81.0};
  using Fields = std::map<std::string, double>;
  const Fields relative = {{"relative_x", r[0]}, {"relative_y", r[1]}, {"relative_z", r[2]},
                           {"relative_vx", v[0]}, {"relative_vy", v[1]}, {"relative_vz", v[2]}};
  const Fields impact_point = {{"impact_latitude_deg", 12.5}, {"impact_longitude_deg", -33.25},
                               {"impact_altitude_km", 81.0}};
  // insert keeps an entry that is already in a, so overlapping names would silently keep the first
  // value. The groups joined here have no names in common.
  const auto join = [](Fields a, const Fields& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // One record with everything its C form must contain. Any name left out of fields is expected to
  // be NaN, so forgetting an entry makes the test fail. The defaults at the end are the markers
  // for integers that do not apply.
  struct Case {
    ig::PropagationRecord record;
    const char* type;
    std::int32_t naif;
    Fields fields;
    int previous = 255, resolved = 255, periapses = -1;
  };
  std::vector<Case> cases;
  {
    auto c = named<ig::CloseApproachStartRecord>(100.1, "a", coords::Origin::Earth, "Earth");
    // 0.011 AU is about 1.65e6 km, so the 1.1e6 stored here shows that the kilometre value is
    // copied from the record and not recomputed.
    c.distance_au = 0.011, c.distance_km = 1.1e6;
    cases.push_back({c, "close_approach_start", 399, {{"distance_au", 0.011}, {"distance_km", 1.1e6}}});
    auto e = named<ig::CloseApproachEndRecord>(100.2, "a", coords::Origin::Moon, "Moon");
    e.distance_au = 0.012, e.distance_km = 1.2e6;
    cases.push_back({e, "close_approach_end", 301, {{"distance_au", 0.012}, {"distance_km", 1.2e6}}});
  }
  {
    auto p = named<ig::PeriapsisRecord>(100.3, "a", coords::Origin::MarsBarycenter, "Mars");
    p.distance_au = 0.013, p.distance_km = 1.3e6, p.relative_speed = 0.0071;
    p.relative_position = r, p.relative_velocity = v;
    cases.push_back({p, "periapsis", 4,
                     join({{"distance_au", 0.013}, {"distance_km", 1.3e6}, {"relative_velocity_au_day", 0.0071}},
                          relative)});
  }
  {
    auto a = named<ig::AtmosphericEntryRecord>(100.4, "a", coords::Origin::Earth, "Earth");
    // Only distance and velocity vector are given. The kilometres and the speed of 7e-3 are
    // derived, and the vector itself does not appear in the event: its components must be NaN.
    a.distance_au = 4.3e-5, a.relative_velocity = v, a.impact_point = point;
    cases.push_back({a, "atmospheric_entry", 399,
                     join({{"distance_au", 4.3e-5}, {"distance_km", 4.3e-5 * kKm}, {"relative_velocity_au_day", 7e-3}},
                          impact_point)});
    auto x = named<ig::AtmosphericExitRecord>(100.5, "a", coords::Origin::Earth, "Earth");
    // In contrast to the entry event, the exit fills distance_au alone, and distance_km is
    // expected to stay NaN.
    x.distance_au = 4.4e-5;
    cases.push_back({x, "atmospheric_exit", 399, {{"distance_au", 4.4e-5}}});
  }
  {
    auto i = named<ig::ImpactRecord>(100.6, "a", coords::Origin::Earth, "Earth");
    // An impact record has no distance member set here. The distance of 1.3e-3 is the length of
    // the position vector, and both vectors are passed on as well.
    i.relative_position = r, i.relative_velocity = v, i.impact_point = point;
    cases.push_back({i, "impact", 399,
                     join(join({{"distance_au", 1.3e-3}, {"distance_km", 1.3e-3 * kKm}, {"relative_velocity_au_day", 7e-3}},
                               relative),
                          impact_point)});
  }
  {
    events::PossibleImpact p;
    p.orbit_id = "a";
    p.body_name = "Earth";
    p.body = coords::Origin::Earth;
    // The epoch of the event is taken from t_ca.
    p.t_ca = time::Epoch::tdb(100.7);
    p.distance_au = 0.014, p.distance_km = 1.4e6, p.relative_velocity_au_day = 0.0072;
    p.effective_radius_au = 5e-5, p.effective_radius_km = 7480.0, p.sigma_distance_au = 2e-4;
    p.ip_linear = 1e-4, p.ip_second_order = 2e-4, p.nonlinearity = 0.3, p.ip_agm = 3e-4, p.ip_mc = 4e-4;
    cases.push_back({ig::PossibleImpactRecord{ig::OwnedRecord<events::PossibleImpact>(p)}, "possible_impact", 399,
                     {{"distance_au", 0.014}, {"distance_km", 1.4e6}, {"relative_velocity_au_day", 0.0072},
                      {"effective_radius_au", 5e-5}, {"effective_radius_km", 7480.0}, {"sigma_distance_au", 2e-4},
                      {"ip_linear", 1e-4}, {"ip_second_order", 2e-4}, {"nonlinearity", 0.3}, {"ip_agm", 3e-4},
                      {"ip_mc", 4e-4}}});
  }
  {
    ig::CovarianceRegimeChangeRecord g;
    g.orbit_id = "a";
    g.epoch = time::Epoch::tdb(100.8);
    // The two kinds differ from each other and from the marker 255, so swapping the previous and
    // the resolved kind would be noticed. The zero distances and speed in the expected fields are
    // exact zeros, not NaN.
    g.previous_kind = 1, g.resolved_kind = 2, g.kappa = 0.35, g.threshold_below = 0.15, g.threshold_above = 0.55;
    cases.push_back({g, "covariance_regime_change", 0,
                     {{"distance_au", 0.0}, {"distance_km", 0.0}, {"relative_velocity_au_day", 0.0}, {"kappa", 0.35},
                      {"threshold_below", 0.15}, {"threshold_above", 0.55}},
                     1, 2});
  }
  // Start and end of a capture share these members, so one generic lambda fills either type. The
  // factor 1e8 is deliberately not the length of the AU in kilometres, which shows that the given
  // value is copied.
  const auto capture = [](auto c, double distance) {
    c.distance_au = distance, c.distance_km = distance * 1e8, c.relative_speed = 0.0073, c.two_body_energy = -2.5e-6;
    c.jacobi_constant = 3.01, c.jacobi_constant_sigma = 0.02, c.jacobi_constant_l1 = 3.0009, c.jacobi_constant_l2 = 3.0008;
    return c;
  };
  const auto capture_fields = [](double distance) {
    return Fields{{"distance_au", distance},      {"distance_km", distance * 1e8}, {"relative_velocity_au_day", 0.0073},
                  {"two_body_energy", -2.5e-6},   {"jacobi_constant", 3.01},       {"jacobi_constant_sigma", 0.02},
                  {"jacobi_constant_l1", 3.0009}, {"jacobi_constant_l2", 3.0008}};
  };
  cases.push_back({capture(named<ig::CaptureStartRecord>(100.9, "a", coords::Origin::Earth, "Earth"), 0.015),
                   "capture_start", 399, capture_fields(0.015)});
  {
    auto e = capture(named<ig::CaptureEndRecord>(101.0, "a", coords::Origin::Earth, "Earth"), 0.016);
    // Only the end event carries a periapsis count. The two 255 in the case below are there to
    // reach the last member of the initializer.
    e.n_periapses = 7;
    cases.push_back({e, "capture_end", 399, capture_fields(0.016), 255, 255, 7});
  }
  {
    auto s = named<ig::ShadowEntryRecord>(101.1, "a", coords::Origin::Earth, "Earth");
    s.shadow_fraction = 0.25, s.illumination = 0.75;
    cases.push_back({s, "shadow_entry", 399, {{"shadow_fraction", 0.25}, {"illumination", 0.75}}});
    auto x = named<ig::ShadowExitRecord>(101.2, "a", coords::Origin::Moon, "Moon");
    x.shadow_fraction = 0.125, x.illumination = 0.875;
    cases.push_back({x, "shadow_exit", 301, {{"shadow_fraction", 0.125}, {"illumination", 0.875}}});
  }
  {
    auto l = named<ig::LagrangeEntryRecord>(101.3, "a", coords::Origin::Earth, "Earth");
    // The two Lagrange cases use the ends of the zero-based range, 0 for l1 and 4 for l5.
    l.lagrange_point = 0, l.distance_au = 0.017;
    cases.push_back({l, "lagrange_point_l1_entry", 399, {{"distance_au", 0.017}, {"distance_km", 0.017 * kKm}}});
    auto x = named<ig::LagrangeExitRecord>(101.4, "a", coords::Origin::Earth, "Earth");
    x.lagrange_point = 4, x.distance_au = 0.018;
    cases.push_back({x, "lagrange_point_l5_exit", 399, {{"distance_au", 0.018}, {"distance_km", 0.018 * kKm}}});
  }
  {
    auto o = named<ig::EphemerisOverlapRecord>(101.5, "a", coords::Origin::Earth, "Earth");
    // The kilometres are derived from distance_au, whereas the speed is copied from the record.
    o.distance_au = 1e-6, o.relative_speed = 0.0074;
    cases.push_back({o, "ephemeris_overlap", 399,
                     {{"distance_au", 1e-6}, {"distance_km", 1e-6 * kKm}, {"relative_velocity_au_day", 0.0074}}});
  }
  {
    ig::CentralPeriapseRecord c;
    c.orbit_id = "a";
    c.epoch = time::Epoch::tdb(101.6);
    c.distance_au = 0.9, c.distance_km = 1.35e8;
    cases.push_back({c, "central_periapse", -1, {{"distance_au", 0.9}, {"distance_km", 1.35e8}}});
  }

  // Pairs each name used in fields with its member, so that one loop can visit all of them for
  // every event. A double added to CEventRecord is checked only once it is listed here, and the
  // names must match those in the cases exactly.
  const std::pair<const char*, double CEventRecord::*> doubles[] = {
      {"distance_au", &CEventRecord::distance_au},
      {"distance_km", &CEventRecord::distance_km},
      {"relative_velocity_au_day", &CEventRecord::relative_velocity_au_day},
      {"kappa", &CEventRecord::kappa},
      {"threshold_below", &CEventRecord::threshold_below},
      {"threshold_above", &CEventRecord::threshold_above},
      {"two_body_energy", &CEventRecord::two_body_energy},
      {"jacobi_constant", &CEventRecord::jacobi_constant},
      {"jacobi_constant_sigma", &CEventRecord::jacobi_constant_sigma},
      {"jacobi_constant_l1", &CEventRecord::jacobi_constant_l1},
      {"jacobi_constant_l2", &CEventRecord::jacobi_constant_l2},
      {"impact_latitude_deg", &CEventRecord::impact_latitude_deg},
      {"impact_longitude_deg", &CEventRecord::impact_longitude_deg},
      {"impact_altitude_km", &CEventRecord::impact_altitude_km},
      {"shadow_fraction", &CEventRecord::shadow_fraction},
      {"illumination", &CEventRecord::illumination},
      {"relative_x", &CEventRecord::relative_x},
      {"relative_y", &CEventRecord::relative_y},
      {"relative_z", &CEventRecord::relative_z},
      {"relative_vx", &CEventRecord::relative_vx},
      {"relative_vy", &CEventRecord::relative_vy},
      {"relative_vz", &CEventRecord::relative_vz},
      {"effective_radius_au", &CEventRecord::effective_radius_au},
      {"effective_radius_km", &CEventRecord::effective_radius_km},
      {"sigma_distance_au", &CEventRecord::sigma_distance_au},
      {"ip_linear", &CEventRecord::ip_linear},
      {"ip_second_order", &CEventRecord::ip_second_order},
      {"nonlinearity", &CEventRecord::nonlinearity},
      {"ip_agm", &CEventRecord::ip_agm},
      {"ip_mc", &CEventRecord::ip_mc},
  };
  PropagationResult result = result_of({{"a", {100.0}, {}}});
  for (const Case& c : cases) result.records.push_back(c.record);
  Filled f(std::move(result), 1, {"a"}, {"A"});
  // Fatal, because the loop below indexes the events with the case number.
  ASSERT_EQ(f.c.n_events, cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const CEventRecord& e = f.c.events[k];
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(e.event_type, c.type);
    EXPECT_STREQ(e.orbit_id, "a");
    EXPECT_STREQ(e.object_id, "A");
    EXPECT_EQ(e.body_naif_id, c.naif);
    // The cases are dated 0.1 days apart from 100.1 on, so the epoch also confirms the order. A
    // new case must continue that sequence at its own position.
    EXPECT_NEAR(e.epoch_mjd_tdb, 100.1 + 0.1 * k, 1e-9) << k;
    EXPECT_EQ(e.previous_kind, c.previous);
    EXPECT_EQ(e.regime_resolved_kind, c.resolved);
    EXPECT_EQ(e.n_periapses, c.periapses);
    for (const auto& [name, member] : doubles) {
      // A field not listed for the kind must be NaN, so values leaking over from another kind or
      // from a zeroed record are caught too.
      const auto want = c.fields.find(name);
      if (want == c.fields.end()) {
        EXPECT_TRUE(std::isnan(e.*member)) << name << " = " << e.*member;
      } else {
        // The relative bound of 1e-15 allows a few units of rounding in derived values. For an
        // expected 0 the bound is 0 as well, so the zeros of a regime change must be exact.
        EXPECT_NEAR(e.*member, want->second, 1e-15 * std::fabs(want->second)) << name;
      }
    }
  }
}

TEST(PropagationResult, FreeZeroesTheRecordAndASecondFreeDoesNothing) {
  Filled f(result_of(stopped_middle()), 3);
  korvanis_propagation_result_free(&f.c);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&f.c);
  // The whole record is examined as bytes, which covers counts and the retained pointer along with
  // the arrays.
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof f.c, [](unsigned char b) { return b == 0; }));
  // Together with the destructor of Filled this record is freed three times, which works only
  // because the first call cleared it.
  korvanis_propagation_result_free(&f.c);
}



// Lets the table below choose one of the three queries as data.
enum class Accessor { CovarianceAt, JointAt, Series };

// Runs one query, releases what it returned and passes on the status alone. The epoch is ignored
// for the series, which covers all epochs of an orbit.
std::int32_t call(Accessor accessor, const CPropagationResult* c, std::size_t orbit, std::size_t epoch) {
  switch (accessor) {
    case Accessor::CovarianceAt: {
      CTaggedCovariance t;
      return korvanis_propagation_covariance_at_cartesian(c, orbit, epoch, &t);
    }
    case Accessor::JointAt: {
      COrbitCovariance joint;
      const std::int32_t status = korvanis_propagation_joint_at(c, orbit, epoch, &joint);
      // Freed only after success, because joint is not initialized here and a refused query is not
      // relied on to have filled it.
      if (status == 0) korvanis_orbit_covariance_free(&joint);
      return status;
    }
    case Accessor::Series: {
      CTaggedCovarianceSeries* series = nullptr;
      const std::int32_t status = korvanis_propagation_covariance_series_cartesian(c, orbit, &series);
      // Needs no test of the status, since series starts as NULL and the free accepts that.
      korvanis_tagged_covariance_series_free(series);
      return status;
    }
  }
  // Not reached for the three enumerators. The value 1 matches no status in the table, so an
  // accessor without a case would fail its test.
  return 1;
}

// Two orbits, a with three rows and b with one.
PropagationResult plain() { return result_of({{"a", {100.0, 101.0, 102.0}, {}}, {"b", {100.0}, {}}}); }

// a's chain holds an epoch past its two rows, the epoch of b's first row: a
// read one row too far lands on a row that looks right.
PropagationResult chain_past_rows() {
  // Row 2 in the flat order is b's first row, at 102. After the additions below, a's chain also
  // has 102 at index 2, so comparing epochs cannot reveal that the row belongs to b. Only a's
  // count of two rows can.
  PropagationResult r = result_of({{"a", {100.0, 101.0}, {}}, {"b", {102.0, 103.0}, {}}});
  r.sensitivity[0].epochs.push_back(102.0);
  r.sensitivity[0].stms.push_back(stm_of(0, 2));
  r.sensitivity[0].resolved_kinds.push_back({0, 0});
  return r;
}

// a's chain tags one epoch more than it holds.
PropagationResult kinds_past_chain() {
  PropagationResult r = result_of({{"a", {100.0, 101.0}, {}}, {"b", {100.0}, {}}});
  // The chain now has three tags for two epochs. A limit taken from the tags would let epoch 2
  // through and read past the epochs and matrices.
  r.sensitivity[0].resolved_kinds.push_back({0, 0});
  return r;
}

// Every indexed query at the last index it accepts and the first it refuses,
// for the first orbit, the last orbit and one past it, on chains that match
// their rows and on chains that hold more than their rows or their tags.
TEST(PropagationResult, EveryIndexedQueryStopsAtItsCount) {
  using A = Accessor;
  // The layout is a function rather than a finished result because Filled consumes its input, so
  // each case needs a fresh one. With chain_past_rows the queries differ in their refusal at epoch
  // 2: the covariance reports a misaligned grid with -5, the joint query goes by the row count and
  // gives -8, and the series refuses the chain as a whole with -11.
  struct Case {
    const char* what;
    PropagationResult (*layout)();
    A accessor;
    std::size_t orbit, epoch;
    std::int32_t status;
    const char* error;  // NULL: not checked
  } cases[] = {
      {"covariance, first orbit's last epoch", plain, A::CovarianceAt, 0, 2, 0, nullptr},
      {"covariance, first orbit past its epochs", plain, A::CovarianceAt, 0, 3, -8, "orbit or epoch index out of range"},
      {"covariance, last orbit's only epoch", plain, A::CovarianceAt, 1, 0, 0, nullptr},
      {"covariance, last orbit past its epoch", plain, A::CovarianceAt, 1, 1, -8, "orbit or epoch index out of range"},
      {"covariance, one orbit too many", plain, A::CovarianceAt, 2, 0, -8, "orbit or epoch index out of range"},
      {"joint, first orbit's last epoch", plain, A::JointAt, 0, 2, 0, nullptr},
      {"joint, first orbit past its epochs", plain, A::JointAt, 0, 3, -8, "orbit or epoch index out of range"},
      {"joint, last orbit's only epoch", plain, A::JointAt, 1, 0, 0, nullptr},
      {"joint, last orbit past its epoch", plain, A::JointAt, 1, 1, -8, "orbit or epoch index out of range"},
      {"joint, one orbit too many", plain, A::JointAt, 2, 0, -8, "orbit or epoch index out of range"},
      {"series, first orbit", plain, A::Series, 0, 0, 0, nullptr},
      {"series, last orbit", plain, A::Series, 1, 0, 0, nullptr},
      {"series, one orbit too many", plain, A::Series, 2, 0, -2,
       "orbit_index 2 out of range (have 2 sensitivity chains)"},
      {"covariance, the chain's epoch on the last row", chain_past_rows, A::CovarianceAt, 0, 1, 0, nullptr},
      {"covariance, the chain's epoch past the rows", chain_past_rows, A::CovarianceAt, 0, 2, -5,
       "covariance-series epoch does not align with the propagated state grid"},
      {"joint, past the rows of a longer chain", chain_past_rows, A::JointAt, 0, 2, -8,
       "orbit or epoch index out of range"},
      {"series, a chain past the rows", chain_past_rows, A::Series, 0, 0, -11, nullptr},
      {"covariance, the chain's last epoch", kinds_past_chain, A::CovarianceAt, 0, 1, 0, nullptr},
      {"covariance, a tag past the chain", kinds_past_chain, A::CovarianceAt, 0, 2, -8,
       "orbit or epoch index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The epoch count is 3 for all layouts, including those where an orbit has fewer rows. It is
    // an upper limit of what was asked for, and the queries must not use it as their bound.
    Filled f(c.layout(), 3, {"a", "b"}, {"", ""});
    EXPECT_EQ(call(c.accessor, &f.c, c.orbit, c.epoch), c.status) << korvanis_last_error();
    // The text is compared right after the query, and only where a case names one: successes have
    // none, and the -11 case checks the status alone.
    if (c.error != nullptr) {
      EXPECT_STREQ(korvanis_last_error(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvanis::capi
