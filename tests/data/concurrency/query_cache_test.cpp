// One query-cache directory shared by threads that store and look up the same
// key at once: every lookup after a thread's own store finds a whole entry.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/query_cache.h"
#include "support/https_server.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(QueryCacheConcurrency, ThreadsSharingADirectoryReadOnlyWholeEntries) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Several kilobytes, so that a store is not one page of the file.
  constexpr std::size_t kLength = 1024;
  testing::TempDir tmp;
  const std::string key = "shared key";

  std::vector<int> torn(kThreads, 0), missed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      QueryCache cache = query_cache_open(tmp.path());
      const json mine(std::vector<int>(kLength, t));
      for (int round = 0; round < kRounds; ++round) {
        CacheEntry::write_json(cache, key, mine);
        const auto hit = CacheEntry::read_json(cache, key);
        if (!hit) {
          ++missed[t];
          continue;
        }
        // Whichever thread stored it last, the entry is one thread's whole array.
        const json& got = hit->first;
        if (!got.is_array() || got.size() != kLength || !got[0].is_number_integer() ||
            got != json(std::vector<int>(kLength, got[0].get<int>()))) {
          ++torn[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(missed[t], 0) << "thread " << t;
    EXPECT_EQ(torn[t], 0) << "thread " << t;
  }
  // Only the entry is left: every temporary was renamed into place.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"shared_key.json"});
}

}  // namespace
}  // namespace korvanis::data
