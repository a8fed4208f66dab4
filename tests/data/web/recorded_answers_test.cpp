// Real answers of the small-body database and of Horizons, as recorded for
// the tests of Debian's python3-astroquery: each SBDB solution read into a row
// whose every value is found again in the answer by its name or label, and
// Horizons tables of another layout than ours refused rather than misread.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/web_clients.h"

namespace korvanis::data {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kRecorded = "/usr/lib/python3/dist-packages/astroquery";
constexpr double kRadPerDeg = std::numbers::pi / 180.0;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double number(const json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); }

// The value of `name` in an array of {"name", "value"} objects.
double named(const json& array, const std::string& name) {
  for (const json& e : array) {
    if (e["name"] == name) return number(e["value"]);
  }
  throw std::runtime_error("no " + name);
}

class RecordedSbdb : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordedSbdb, EveryValueIsTheAnswersByItsNameOrLabel) {
  const fs::path file = kRecorded / "jplsbdb/tests/data" / GetParam();
  ASSERT_TRUE(fs::exists(file)) << file << ": install python3-astroquery (scripts/packages.txt)";
  const json a = json::parse(slurp(file));
  std::vector<std::string> warnings;
  auto row = sbdb_orbit_from_answer(a, warnings);
  ASSERT_TRUE(row.has_value()) << row.error().to_string();
  const auto& s = row->coordinates()[0];
  const json& orbit = a["orbit"];
  const json& cov = orbit["covariance"];
  // The state is the covariance's when the two epochs differ (Ceres: 1995 against 2018).
  const bool moved = number(cov["epoch"]) != number(orbit["epoch"]);
  const json& elements = moved ? cov["elements"] : orbit["elements"];
  EXPECT_EQ(warnings.size(), moved ? 1u : 0u);
  EXPECT_EQ(s.t.mjd, number(moved ? cov["epoch"] : orbit["epoch"]) - 2400000.5);
  EXPECT_EQ(s.elements, (std::array{named(elements, "q"), named(elements, "e"), named(elements, "i") * kRadPerDeg,
                                    named(elements, "om") * kRadPerDeg, named(elements, "w") * kRadPerDeg,
                                    named(elements, "tp") - 2400000.5}));
  EXPECT_EQ(row->ids()[0], a["object"]["fullname"].get<std::string>() + "#" + orbit["orbit_id"].get<std::string>());

  // Covariance entries found through the labels, angles in radians.
  std::map<std::string, std::size_t> label;
  for (std::size_t k = 0; k < cov["labels"].size(); ++k) label[cov["labels"][k].get<std::string>()] = k;
  const json& data = cov["data"];
  const auto c = [&](const std::string& r, const std::string& col) { return number(data[label.at(r)][label.at(col)]); };
  const std::array<std::pair<std::string, double>, 6> cometary = {
      {{"q", 1.0}, {"e", 1.0}, {"i", kRadPerDeg}, {"node", kRadPerDeg}, {"peri", kRadPerDeg}, {"tp", 1.0}}};
  ASSERT_TRUE(s.covariance.has_value());
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ((*s.covariance)[r * 6 + k],
                c(cometary[r].first, cometary[k].first) * cometary[r].second * cometary[k].second)
          << r << "," << k;
    }
  }

  // Non-gravitational parameters: values by name, their block and DT's variance by label.
  const auto& ng = row->non_grav()[0];
  ASSERT_EQ(ng.has_value(), label.contains("A1") || label.contains("A2") || label.contains("A3"));
  if (ng) {
    const json& pars = orbit["model_pars"];
    const std::array<std::string, 3> names = {"A1", "A2", "A3"};
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ((std::array{ng->a1, ng->a2, ng->a3})[k], label.contains(names[k]) ? named(pars, names[k]) : 0.0) << k;
      for (int j = 0; j < 3; ++j) {
        const double want = label.contains(names[k]) && label.contains(names[j]) ? c(names[k], names[j]) : 0.0;
        EXPECT_EQ((*ng->covariance)[k * 3 + j], want) << k << "," << j;
      }
      for (int r = 0; r < 6; ++r) {
        const double want = label.contains(names[k]) ? c(cometary[r].first, names[k]) * cometary[r].second : 0.0;
        EXPECT_EQ(s.extended_covariance->cross[r * 3 + k], want) << r << "," << k;
      }
    }
    if (label.contains("DT")) {
      EXPECT_EQ(ng->non_grav_dt, named(pars, "DT"));
      EXPECT_EQ(ng->non_grav_dt_variance, c("DT", "DT"));
    }
  }
  const auto& phot = row->photometry()[0];
  bool has_h = false;
  for (const json& p : a["phys_par"]) has_h = has_h || p["name"] == "H";
  ASSERT_EQ(phot.has_value(), has_h);
  if (phot) EXPECT_EQ(phot->h, named(a["phys_par"], "H"));
}

INSTANTIATE_TEST_SUITE_P(Answers, RecordedSbdb, ::testing::Values("67P.dat", "apophis.dat", "ceres.dat", "phaethon.dat"));

// Horizons answers of other requests: an observer table with every quantity
// and calendar dates, a CSV vectors table, a refused time list. Their columns
// sit elsewhere than in the layout the client asks for, so each is refused.
TEST(RecordedHorizons, TablesOfAnotherLayoutAreRefusedNotMisread) {
  const fs::path dir = kRecorded / "jplhorizons/tests/data";
  ASSERT_TRUE(fs::exists(dir)) << dir << ": install python3-astroquery (scripts/packages.txt)";
  auto observer = horizons_ephemeris_rows(slurp(dir / "ceres_ephemerides.txt"), "1", "500");
  ASSERT_FALSE(observer.has_value());
  EXPECT_EQ(observer.error().to_string(),
            "API error: 1 Ceres (A801 AA)#48: unknown table layout: column 0 is 'Date__(UT)__HR:MN:SC.fff', not "
            "'Date_________JD...'");
  EXPECT_EQ(parse_horizons_vectors(slurp(dir / "ceres_vectors.txt")).error().to_string(),
            "horizons: missing field 'vector component'");
  EXPECT_EQ(horizons_ephemeris_rows(slurp(dir / "tlist_error.txt"), "1", "500").error().to_string(),
            "API error: 1: No ephemeris data in response");
  // The same answer with its header cut to the requested columns is read, its values where the header puts them.
  std::string ours = slurp(dir / "ceres_ephemerides.txt");
  const std::string header = " Date_________JDTT, , , R.A._(ICRF), DEC_(ICRF), dRA*cosD, d(DEC)/dt, APmag, S-brt, r, "
                             "rdot, delta, deldot, 1-way_down_LT, S-O-T, /r, S-T-O";
  const std::size_t soe = ours.find("$$SOE");
  const std::size_t header_start = ours.rfind('\n', ours.rfind('\n', soe - 2) - 1) + 1;
  ours.replace(header_start, ours.find('\n', header_start) - header_start, header);
  const std::size_t row_start = ours.find('\n', ours.find("$$SOE")) + 1;
  ours.replace(row_start, ours.find('\n', row_start) - row_start,
               "2451544.5, , , 188.7028, 9.09829, 34.40955, -2.68359, 8.459, 6.999, 2.5511, 1.69, 2.1, -10.9, "
               "17.5, 112.55, /T, 22.6777");
  auto rows = horizons_ephemeris_rows(ours, "1", "500");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "1 Ceres (A801 AA)#48");
  EXPECT_EQ((*rows)[0].range, 2.1);
  EXPECT_EQ((*rows)[0].heliocentric_distance, 2.5511);
  EXPECT_EQ((*rows)[0].elongation, 112.55 * kRadPerDeg);
  EXPECT_EQ((*rows)[0].phase_angle, 22.6777 * kRadPerDeg);
}

}  // namespace
}  // namespace korvanis::data
