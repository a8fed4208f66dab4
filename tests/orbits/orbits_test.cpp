/*
 * Builds small orbit tables and checks what construction accepts, what a new table holds and how
 * single rows are changed. Bad input to construction comes back as an error value with a kind and
 * a text, whereas a row index past the end throws InternalFault. One factory takes ids, object ids
 * and coordinates, the other leaves the object ids absent. The optional columns have one entry per
 * row from the start, so a row index means the same orbit in all of them. The tests therefore
 * construct first, assert success, and only then read or set rows.
 */
#include "orbits/orbits.h"

#include <gtest/gtest.h>

#include <vector>

#include "text/fault.h"

namespace korvanis::orbits {
namespace {

using coords::Coordinate;
using coords::Frame;
using coords::Representation;

// The same six numbers serve for every representation, since these tests look at lengths, tags and
// equality and never at the orbit itself.
Coordinate coordinate(Representation representation, Frame frame = Frame::ICRF) {
  Coordinate c;
  c.representation = representation;
  c.frame = frame;
  c.t = time::Epoch::tdb(60000.0);
  c.elements = {1.2, 0.1, 0.2, 0.3, 0.4, 0.5};
  return c;
}

std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("orbit_" + std::to_string(i));
  return out;
}

// Three checks run in a fixed order: ids against coordinates, object ids against ids, then the
// representations against row 0. Cases that break two rules at once pin that order.
TEST(OrbitsTest, ConstructionChecksLengthsThenRepresentations) {
  using R = Representation;
  struct Case {
    const char* name;
    std::size_t ids;
    std::size_t object_ids;
    std::vector<Representation> representations;
    // nullopt marks a table that must be built; text is then not compared.
    std::optional<OrbitsError::Kind> error;
    const char* text;
  };
  // An object id mismatch reuses LengthMismatch with the object ids counted first and the ids
  // second, so 3 object ids for 2 ids give {3, 2}. For mixed representations the first row that
  // differs from row 0 is reported: Cometary in row 2, not Spherical in row 3.
  const std::vector<Case> cases = {
      {"two ids, three coordinates", 2, 2, {R::Cartesian, R::Cartesian, R::Cartesian},
       OrbitsError::LengthMismatch{2, 3}, "length mismatch: 2 orbit IDs but 3 coordinates"},
      {"lengths before representations", 1, 1, {R::Cartesian, R::Keplerian},
       OrbitsError::LengthMismatch{1, 2}, "length mismatch: 1 orbit IDs but 2 coordinates"},
      {"Cartesian then Keplerian", 2, 2, {R::Cartesian, R::Keplerian},
       OrbitsError::MixedRepresentation{R::Cartesian, R::Keplerian},
       "mixed representations: expected Cartesian, got Keplerian"},
      {"first mismatch against row 0", 4, 4, {R::Keplerian, R::Keplerian, R::Cometary, R::Spherical},
       OrbitsError::MixedRepresentation{R::Keplerian, R::Cometary},
       "mixed representations: expected Keplerian, got Cometary"},
      // Object ids are checked against the ids, after ids against coordinates.
      {"object ids differ from ids", 2, 3, {R::Cartesian, R::Cartesian},
       OrbitsError::LengthMismatch{3, 2}, "length mismatch: 3 orbit IDs but 2 coordinates"},
      {"ids mismatch reported before object ids", 2, 5, {R::Cartesian}, OrbitsError::LengthMismatch{2, 1},
       "length mismatch: 2 orbit IDs but 1 coordinates"},
      {"object ids before representations", 2, 1, {R::Cartesian, R::Spherical},
       OrbitsError::LengthMismatch{1, 2}, "length mismatch: 1 orbit IDs but 2 coordinates"},
      {"empty table", 0, 0, {}, std::nullopt, ""},
      {"one representation", 3, 3, {R::Spherical, R::Spherical, R::Spherical}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Coordinate> coords;
    for (Representation r : c.representations) coords.push_back(coordinate(r));
    auto table = Orbits::try_new(ids(c.ids), repeat_optional_text("2024 AB", c.object_ids), coords);
    if (c.error) {
      // The assertion ends the test before error() is read from a table that was built; the cases
      // after it then do not run.
      ASSERT_FALSE(table.has_value());
      // Comparing the kind checks both which error it is and the counts or representations it
      // carries.
      EXPECT_EQ(table.error().kind, *c.error);
      EXPECT_EQ(table.error().to_string(), c.text);
    } else {
      ASSERT_TRUE(table.has_value()) << table.error().to_string();
      EXPECT_EQ(table->size(), c.ids);
      EXPECT_EQ(table->empty(), c.ids == 0);
      for (std::size_t i = 0; i < c.ids; ++i) EXPECT_EQ(table->object_ids()[i], "2024 AB");
    }
  }
}

// Built by hand, because an empty table is valid for the factory, as the case of no rows above
// shows.
TEST(OrbitsTest, EmptyErrorText) {
  EXPECT_EQ(OrbitsError(OrbitsError::Empty{}).to_string(), "empty orbits collection");
}

// Only the representation has to agree between rows. Frame, origin, epoch and time scale belong to
// the single coordinate.
TEST(OrbitsTest, FramesOriginsAndEpochsMayDifferBetweenRows) {
  Coordinate a = coordinate(Representation::Keplerian, Frame::ICRF);
  Coordinate b = coordinate(Representation::Keplerian, Frame::EclipticJ2000);
  b.origin = coords::Origin::Earth;
  b.t = time::Epoch{60100.25, time::TimeScale::UTC};
  auto table = Orbits::new_({"a", "b"}, {a, b});
  ASSERT_TRUE(table.has_value());
  // Rows come back equal to the input, so construction converts nothing to a common frame or time
  // scale.
  EXPECT_EQ(table->coordinates()[0], a);
  EXPECT_EQ(table->coordinates()[1], b);
}

TEST(OrbitsTest, NewLeavesObjectIdsAndEveryParameterColumnAbsent) {
  auto table = Orbits::new_(ids(3), std::vector<Coordinate>(3, coordinate(Representation::Cometary)));
  ASSERT_TRUE(table.has_value());
  const Orbits& t = *table;
  // Stops the test here if the size is wrong, since the indexing below would read past the end.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.ids()[2], "orbit_2");
  EXPECT_EQ(t.object_ids().size(), 3u);
  EXPECT_EQ(t.non_grav().size(), 3u);
  EXPECT_EQ(t.photometry().size(), 3u);
  EXPECT_EQ(t.thrust().size(), 3u);
  EXPECT_EQ(t.srp().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(t.object_ids()[i].has_value());
    EXPECT_FALSE(t.non_grav()[i].has_value());
    EXPECT_FALSE(t.photometry()[i].has_value());
    EXPECT_FALSE(t.thrust()[i].has_value());
    EXPECT_FALSE(t.srp()[i].has_value());
    // Unlike the other columns this one is read through a pointer, and nullptr stands for an
    // absent entry.
    EXPECT_EQ(t.wide_cross_covariance(i), nullptr);
  }
}

TEST(OrbitsTest, SettersReplaceOneRow) {
  auto table = Orbits::new_(ids(2), std::vector<Coordinate>(2, coordinate(Representation::Cartesian)));
  ASSERT_TRUE(table.has_value());
  Orbits& t = *table;

  ThrustParams thrust;
  thrust.arcs.push_back(ThrustArc{.start_mjd_tdb = 1.0, .end_mjd_tdb = 2.0, .sharpness = 10.0});
  // Replaces the whole entry of row 1 and leaves row 0 alone; passing nullopt clears the entry
  // again.
  t.set_thrust_params(1, thrust);
  EXPECT_FALSE(t.thrust()[0].has_value());
  EXPECT_EQ(t.thrust()[1], thrust);
  t.set_thrust_params(1, std::nullopt);
  EXPECT_FALSE(t.thrust()[1].has_value());

  WideCrossCovariance wide;
  insert_state_param_cross(wide.state_param_cross, ParameterIdentity::dt(), {1, 2, 3, 4, 5, 6});
  t.set_wide_cross_covariance(0, wide);
  // Asserted, not merely expected, because the next line dereferences the pointer.
  ASSERT_NE(t.wide_cross_covariance(0), nullptr);
  EXPECT_EQ(*t.wide_cross_covariance(0), wide);
  EXPECT_EQ(t.wide_cross_covariance(1), nullptr);
  // Clearing releases the old box (the sanitizer build checks for the leak).
  t.set_wide_cross_covariance(0, std::nullopt);
  EXPECT_EQ(t.wide_cross_covariance(0), nullptr);

  // Other columns are written in place by their users.
  t.non_grav()[1] = NonGravParams{.a1 = 1e-9};
  EXPECT_EQ(t.non_grav()[1]->a1, 1e-9);
}

TEST(OrbitsTest, RowsBeyondTheTableAreInternalFaults) {
  auto table = Orbits::new_(ids(2), std::vector<Coordinate>(2, coordinate(Representation::Cartesian)));
  ASSERT_TRUE(table.has_value());
  // Rows 0 and 1 exist, so 2 is the first index out of range. Both setters and the pointer getter
  // must refuse it.
  EXPECT_THROW(table->set_thrust_params(2, ThrustParams{}), InternalFault);
  EXPECT_THROW(table->set_wide_cross_covariance(2, WideCrossCovariance{}), InternalFault);
  EXPECT_THROW(table->wide_cross_covariance(2), InternalFault);
  auto empty = Orbits::new_({}, {});
  ASSERT_TRUE(empty.has_value());
  // Clearing is checked like setting: an empty table has no row 0, even for nullopt.
  EXPECT_THROW(empty->set_thrust_params(0, std::nullopt), InternalFault);
}

TEST(OrbitsTest, RepeatOptionalText) {
  EXPECT_TRUE(repeat_optional_text("x", 0).empty());
  EXPECT_EQ(repeat_optional_text("x", 2), (std::vector<std::optional<std::string>>{"x", "x"}));
  // An absent text repeated gives entries without a value, not a shorter list; the expected
  // vector's two elements are default-constructed and so empty.
  EXPECT_EQ(repeat_optional_text(std::nullopt, 2), (std::vector<std::optional<std::string>>(2)));
}

}  // namespace
}  // namespace korvanis::orbits
