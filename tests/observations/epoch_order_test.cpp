// The time order that initial orbit determination and the fit put their
// observations in: a file out of order at its first pair, its last pair or
// throughout is recognised as such and sorted, and an ordered one is left alone.
#include "observations/epoch_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "time/epoch.h"

namespace korvanis::observations {
namespace {

WorkingObservation at(double mjd_tdb, std::string id) {
  WorkingObservation o;
  o.stn = "F51";
  o.epoch = time::Epoch::tdb(mjd_tdb);
  o.obs_id = std::move(id);
  return o;
}

std::vector<std::string> ids_in(std::span<const WorkingObservation> observations, std::span<const std::size_t> order) {
  std::vector<std::string> ids;
  for (const WorkingObservation& o : permuted(observations, order)) ids.push_back(o.obs_id);
  return ids;
}

TEST(EpochOrder, SwappedPairsAnywhereAreSorted) {
  // Epochs 60000 + k for "a".."e"; each case lists the file's order.
  const std::vector<std::string> sorted{"a", "b", "c", "d", "e"};
  const struct {
    const char* what;
    std::vector<int> file;  // day offsets in file order
  } cases[] = {
      {"first pair swapped", {1, 0, 2, 3, 4}},
      {"last pair swapped", {0, 1, 2, 4, 3}},
      {"middle pair swapped", {0, 2, 1, 3, 4}},
      {"reversed", {4, 3, 2, 1, 0}},
      {"two alone, swapped", {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WorkingObservation> file;
    for (int k : c.file) file.push_back(at(60000.0 + k, std::string(1, static_cast<char>('a' + k))));
    const std::vector<std::size_t> order = epoch_order(file);
    EXPECT_FALSE(is_identity_order(order));
    EXPECT_EQ(ids_in(file, order), std::vector<std::string>(sorted.begin(), sorted.begin() + file.size()));
  }
}

TEST(EpochOrder, OrderedFilesAndTiesKeepTheirOrder) {
  const std::vector<std::vector<double>> files{
      {}, {60000.0}, {60000.0, 60001.0, 60002.0}, {60000.0, 60000.0, 60000.0}, {60000.0, NAN, NAN}};
  for (const auto& days : files) {
    std::vector<WorkingObservation> file;
    for (std::size_t i = 0; i < days.size(); ++i) file.push_back(at(days[i], std::to_string(i)));
    const std::vector<std::size_t> order = epoch_order(file);
    ASSERT_EQ(order.size(), days.size());
    EXPECT_TRUE(is_identity_order(order)) << days.size() << " observations";
  }
  // Equal epochs keep the file's order; a NaN epoch goes last.
  const std::vector<WorkingObservation> file{at(NAN, "n"), at(60001.0, "b1"), at(60000.0, "a"), at(60001.0, "b2")};
  EXPECT_EQ(ids_in(file, epoch_order(file)), (std::vector<std::string>{"a", "b1", "b2", "n"}));
  // An order that differs only in its last place is no identity.
  EXPECT_FALSE(is_identity_order(std::vector<std::size_t>{0, 1, 3, 2}));
  EXPECT_FALSE(is_identity_order(std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace korvanis::observations
