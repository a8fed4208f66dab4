/*
 * Checks where station weights come from: the built-in table, the text of a weight file and the
 * search for such a file. The parser turns text into ObservatoryRule values or an error that names
 * the line and the path it was given; load_neodys_weights() picks the first candidate that exists
 * and puts its rules into a WeightingConfig. The search works on process-wide state, the working
 * directory and two environment variables, so those tests run in the NeodysSearch fixture, which
 * sets that state before a test and undoes it afterwards.
 */
#include "observations/station_weights.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace korvanis::observations {
namespace {

namespace fs = std::filesystem;

TEST(StationWeights, BuiltInTable) {
  const WeightingConfig c = default_station_weights();
  // Has to be an ASSERT: the lines below index the layers up to 21 and would read past the end of
  // a shorter table.
  ASSERT_EQ(c.layers.size(), 31u);
  EXPECT_EQ(c.rule_source.kind, RuleSource::Kind::BuiltIn);
  EXPECT_EQ(c.default_sigma_arcsec, 1.0);
  EXPECT_EQ(c.sigma_policy, SigmaPolicy::Floor);
  const auto& first = std::get<ObservatoryRule>(c.layers.front());
  // W84 has the only sigma of 0.25 in the table, so this also catches an entry that moved or was
  // lost in the middle.
  const auto& w84 = std::get<ObservatoryRule>(c.layers[21]);
  const auto& last = std::get<ObservatoryRule>(c.layers.back());
  EXPECT_EQ(first, (ObservatoryRule{"F51", std::nullopt, std::nullopt, 0.2, 0.2, 1.0}));
  EXPECT_EQ(w84, (ObservatoryRule{"W84", std::nullopt, std::nullopt, 0.25, 0.25, 1.0}));
  EXPECT_EQ(last, (ObservatoryRule{"095", std::nullopt, std::nullopt, 1.0, 1.0, 1.0}));
}

// The published table (Veres et al. 2017, Icarus 296, 139) written as a
// weight file: every station, sigma and place in the order.
TEST(StationWeights, BuiltInTableAsPublished) {
  const char* published =
      "F51 0.2 0.2\nF52 0.2 0.2\n703 1.0 1.0\nG96 0.5 0.5\nV06 0.4 0.4\nI52 0.3 0.3\n291 0.6 0.6\n691 0.6 0.6\n"
      "T05 0.5 0.5\nT08 0.5 0.5\nW68 0.5 0.5\nM22 0.5 0.5\nW85 0.5 0.5\nW86 0.5 0.5\nW87 0.5 0.5\nI41 0.4 0.4\n"
      "568 0.3 0.3\nH01 0.3 0.3\nG37 0.8 0.8\nZ84 0.3 0.3\nJ04 0.3 0.3\nW84 0.25 0.25\nI11 0.3 0.3\n704 0.7 0.7\n"
      "G45 0.5 0.5\nC51 1.0 1.0\nW74 1.0 1.0\nF65 1.0 1.0\nT12 0.8 0.8\nZ23 1.0 1.0\n095 1.0 1.0\n";
  auto rules = parse_station_weights(published, "vfcc2017.tab");
  ASSERT_TRUE(rules.has_value()) << rules.error().to_string();
  const WeightingConfig c = default_station_weights();
  ASSERT_EQ(c.layers.size(), rules->size());
  // Compares by position, because the order of the layers decides which of several matching rules
  // supplies the sigmas.
  for (std::size_t i = 0; i < rules->size(); ++i) EXPECT_EQ(std::get<ObservatoryRule>(c.layers[i]), (*rules)[i]) << i;
}

TEST(StationWeights, FileGrammar) {
  // Covers the three comment signs, an indented comment, an empty line, a CRLF ending and tabs
  // mixed with spaces. Fields after the fifth are ignored.
  auto rules = parse_station_weights(
      "! header\n   # indented comment\n% c\n\nF51 0.2 0.2\r\nF52 0.3 0.4 60000\n568\t0.5  0.6 60000 60100 extra\n",
      "w.tab");
  ASSERT_TRUE(rules.has_value()) << rules.error().to_string();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0], (ObservatoryRule{"F51", std::nullopt, std::nullopt, 0.2, 0.2, 1.0}));
  // The lone fourth field, 60000, sets no window: a start counts only when an end follows it, as
  // in the 568 line.
  EXPECT_EQ((*rules)[1], (ObservatoryRule{"F52", std::nullopt, std::nullopt, 0.3, 0.4, 1.0}));
  EXPECT_EQ((*rules)[2], (ObservatoryRule{"568", time::Epoch::tdb(60000.0), time::Epoch::tdb(60100.0), 0.5, 0.6, 1.0}));
}

TEST(StationWeights, FileRefusals) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"! c\n\nF51 abc 0.2\n", "parse error at line 3 (\"F51 abc 0.2\"): d/w.tab: σ_RA: invalid float literal"},
      {"F51 0.2\n", "parse error at line 1 (\"F51 0.2\"): d/w.tab: expected ≥3 fields, got 2"},
      {"F51 0.2 x\n", "parse error at line 1 (\"F51 0.2 x\"): d/w.tab: σ_Dec: invalid float literal"},
      {"F51 0.2 0.2 a 1\n", "parse error at line 1 (\"F51 0.2 0.2 a 1\"): d/w.tab: start_mjd: invalid float literal"},
      {"F51 0.2 0.2 1 b\n", "parse error at line 1 (\"F51 0.2 0.2 1 b\"): d/w.tab: end_mjd: invalid float literal"},
      {"F51 0 0.2\n", "parse error at line 1 (\"F51 0 0.2\"): d/w.tab: σ_RA: must be a finite number of arcseconds from 1e-9 to 1e9, got 0"},
      {"F51 -0.5 0.2\n",
       "parse error at line 1 (\"F51 -0.5 0.2\"): d/w.tab: σ_RA: must be a finite number of arcseconds from 1e-9 to 1e9, got -0.5"},
      {"F51 nan 0.2\n",
       "parse error at line 1 (\"F51 nan 0.2\"): d/w.tab: σ_RA: must be a finite number of arcseconds from 1e-9 to 1e9, got NaN"},
      {"F51 0.2 inf\n",
       "parse error at line 1 (\"F51 0.2 inf\"): d/w.tab: σ_Dec: must be a finite number of arcseconds from 1e-9 to 1e9, got inf"},
      {"F51 1e-10 0.2\n", "parse error at line 1 (\"F51 1e-10 0.2\"): d/w.tab: σ_RA: must be a finite number of "
                           "arcseconds from 1e-9 to 1e9, got 0.0000000001"},
      {"F51 0.2 2e9\n", "parse error at line 1 (\"F51 0.2 2e9\"): d/w.tab: σ_Dec: must be a finite number of "
                         "arcseconds from 1e-9 to 1e9, got 2000000000"},
      {" F51\t0.2 0\t\n",
       "parse error at line 1 (\" F51\\t0.2 0\\t\"): d/w.tab: σ_Dec: must be a finite number of arcseconds from 1e-9 to 1e9, got 0"},
  };
  for (const auto& c : cases) {
    auto rules = parse_station_weights(c.text, "d/w.tab");
    // error() may be called only when there is no value, so a case that parses must stop here.
    ASSERT_FALSE(rules.has_value()) << c.text;
    EXPECT_EQ(rules.error().to_string(), c.message);
  }
}

// Runs in a fresh working directory with both variables cleared.
class NeodysSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("korvanis_weights_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a");
    // Working one level down, in "a", puts ../data inside dir_ too, where remove_all can reach it.
    fs::current_path(dir_ / "a");
    ::unsetenv("TARSK_NEODYS_WEIGHTS");
    ::unsetenv("NEODYS_WEIGHTS");
  }
  void TearDown() override {
    // Goes back before the removal, so that the process is not left in a directory that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
    ::unsetenv("TARSK_NEODYS_WEIGHTS");
    ::unsetenv("NEODYS_WEIGHTS");
  }
  static void write(const fs::path& p, const char* text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // loader runs.
    std::ofstream(p) << text;
  }
  fs::path old_, dir_;
};

// The steps build on each other: files and variables set in one stay in place for the next, so
// their order matters.
TEST_F(NeodysSearch, CandidatesInOrder) {
  auto none = load_neodys_weights();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            "no NEODyS weight file found; tried: ../data/station_weight.tab, data/station_weight.tab, "
            "../../data/station_weight.tab");

  ::setenv("TARSK_NEODYS_WEIGHTS", "missing.tab", 1);
  ::setenv("NEODYS_WEIGHTS", "also-missing.tab", 1);
  none = load_neodys_weights();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().tried.front(), "missing.tab");
  EXPECT_EQ(none.error().tried[1], "also-missing.tab");

  write("data/station_weight.tab", "F51 0.2 0.2\nG96 0.5 0.5 60000 60100\n");
  // Both variables still name missing files. They do not end the search, which goes on to the
  // relative paths and finds the second one.
  auto read = load_neodys_weights();
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->layers.size(), 2u);
  EXPECT_EQ(read->rule_source, (RuleSource{RuleSource::Kind::File, "data/station_weight.tab"}));
  EXPECT_EQ(read->sigma_policy, SigmaPolicy::Floor);

  // An earlier candidate wins, and a directory is chosen and then fails.
  write("../data/station_weight.tab/x", "");
  // The readable data/station_weight.tab is still there, but a chosen candidate that cannot be
  // read is an error and not a reason to try the next.
  auto dir = load_neodys_weights();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, WeightFileError::Kind::Io);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after the colon open.
  EXPECT_EQ(dir.error().to_string().rfind("I/O error reading ../data/station_weight.tab: ", 0), 0u);

  write("only-comments.tab", "# nothing\n\n");
  ::setenv("TARSK_NEODYS_WEIGHTS", "only-comments.tab", 1);
  auto empty = load_neodys_weights();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "weight file contains no station rules");

  // The first line takes 11 bytes and its newline one more, so the byte 0xff, which UTF-8 never
  // contains, is at index 12. The good rule before it does not save the file.
  write("bad.tab", "F51 0.2 0.2\n\xff\n");
  ::setenv("TARSK_NEODYS_WEIGHTS", "bad.tab", 1);
  auto bad = load_neodys_weights();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "I/O error reading bad.tab: invalid utf-8 sequence of 1 bytes from index 12");
}

}  // namespace
}  // namespace korvanis::observations
