// The JSON records kept on disk: download sidecars and query-cache entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "data/file_meta.h"
#include "data/helpers.h"
#include "data/query_cache.h"
#include "support/https_server.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::read_bytes;
using testing::set_mtime;
using testing::TempDir;
using testing::write_bytes;

// Pins down the on-disk text of two kinds of JSON record and how their readers treat files that
// are malformed, missing or not regular files. FileMeta turns a sidecar into text and back, either
// in memory or through a path, and reports a failure as an error with its reason. CacheEntry
// stores and looks up responses through a QueryCache, which carries the directory, the bypass
// flag, the maximum age and the hit and store counters the tests watch. Tests that touch the disk
// work in a TempDir of their own, so no file of one test reaches another.
TEST(FileMeta, WritesTheExactLayout) {
  FileMeta meta{"https://h/pub/de440.bsp", 1700000000, 123456, "Tue, 14 Nov 2023 22:13:20 GMT",
                "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(meta.to_json(),
            "{\n"
            "  \"url\": \"https://h/pub/de440.bsp\",\n"
            "  \"downloaded_at\": 1700000000,\n"
            "  \"content_length\": 123456,\n"
            "  \"last_modified\": \"Tue, 14 Nov 2023 22:13:20 GMT\",\n"
            "  \"md5\": \"0123456789abcdef0123456789abcdef\"\n"
            "}");
  // Absent optionals are written as null rather than left out, so the sidecar keeps the same five
  // members in the same order.
  FileMeta bare{"u", 5, std::nullopt, std::nullopt, "m"};
  EXPECT_EQ(bare.to_json(),
            "{\n  \"url\": \"u\",\n  \"downloaded_at\": 5,\n  \"content_length\": null,\n"
            "  \"last_modified\": null,\n  \"md5\": \"m\"\n}");

  TempDir tmp;
  ASSERT_TRUE(meta.write_json(tmp.path() / "x.meta.json"));
  EXPECT_EQ(FileMeta::read_json(tmp.path() / "x.meta.json"), meta);
  // The parent directory does not exist, and write_json reports that instead of creating it;
  // query_cache_open, by contrast, does create its directory.
  EXPECT_FALSE(meta.write_json(tmp.path() / "absent" / "x.meta.json"));
}

TEST(FileMeta, ReaderRules) {
  const FileMeta bare{"u", 5, std::nullopt, std::nullopt, "m"};
  struct Case {
    const char* text;
    // nullopt means that parse must refuse the text. Unknown members such as "x" are ignored, and
    // an explicit null counts the same as an absent optional.
    std::optional<FileMeta> expected;
  };
  const Case cases[] = {
      {R"({"md5":"m","url":"u","downloaded_at":5})", bare},  // any order, optional members absent
      {R"( {"url":"u","downloaded_at":5,"md5":"m","content_length":null,"last_modified":null,"x":[1]} )", bare},
      {R"({"url":"u","downloaded_at":5,"md5":"m","content_length":7,"last_modified":"L"})",
       FileMeta{"u", 5, 7, "L", "m"}},
      {R"({"url":"u","downloaded_at":5})", std::nullopt},                                   // md5 missing
      {R"({"url":"u","md5":"m"})", std::nullopt},                                           // downloaded_at missing
      {R"({"url":"u","downloaded_at":5,"md5":"m","md5":"n"})", std::nullopt},               // repeated member
      {R"({"url":"u","downloaded_at":-5,"md5":"m"})", std::nullopt},                        // negative
      {R"({"url":"u","downloaded_at":5.5,"md5":"m"})", std::nullopt},                       // not an integer
      {R"({"url":"u","downloaded_at":5,"md5":"m","content_length":"7"})", std::nullopt},    // text length
      {R"({"url":1,"downloaded_at":5,"md5":"m"})", std::nullopt},                           // url not text
      {R"({"url":"u","downloaded_at":5,"md5":"m"} x)", std::nullopt},                       // trailing text
      {R"([1,2])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = FileMeta::parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
  TempDir tmp;
  EXPECT_FALSE(FileMeta::read_json(tmp.path() / "absent.meta.json"));
}

// Sidecars and cache entries are read and written only as regular files, so a
// FIFO in their place is refused at once instead of blocking the refresh or the
// query that holds it.
TEST(DataFiles, OnlyRegularFilesAreReadOrWritten) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "de440.bsp.meta.json";
  // Nobody holds the other end of the FIFO, so an ordinary blocking open would wait forever and
  // the test would hang rather than fail.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dir = tmp.path() / "bias.dat.meta.json";
  fs::create_directory(dir);
  const FileMeta meta{"u", 5, std::nullopt, std::nullopt, "m"};
  struct Case {
    fs::path path;
    std::string read, write;  // the refusals; the system's own for opening a directory to write
  };
  const Case cases[] = {
      {fifo, "is a FIFO, not a regular file", "is a FIFO, not a regular file"},
      {dir, "is a directory, not a regular file", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto read = FileMeta::read_json(c.path);
    ASSERT_FALSE(read);
    // The whole message is compared, so the path has to stay in it along with the reason.
    EXPECT_EQ(read.error().to_string(), "I/O error: " + c.path.string() + ": " + c.read);
    auto written = meta.write_json(c.path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "I/O error: " + c.path.string() + ": " + c.write);
  }
  // A sidecar is a few hundred bytes; a megabyte of anything is not one.
  const fs::path large = tmp.path() / "large.meta.json";
  // One byte over the bound. Blanks alone are no JSON either, so the size message shows that the
  // length is checked before the text is parsed.
  write_bytes(large, std::string(FileMeta::kSidecarBound + 1, ' '));
  EXPECT_EQ(FileMeta::read_json(large).error().to_string(),
            "I/O error: " + large.string() + ": exceeds the size bound of 1 MiB for this kind of file");

  QueryCache cache = query_cache_open(tmp.path());
  // A FIFO in an entry's place is passed over without blocking, and a store
  // renames a whole entry over it.
  ASSERT_EQ(::mkfifo((tmp.path() / "k.json").c_str(), 0600), 0);
  EXPECT_FALSE(CacheEntry::read_json(cache, "k"));
  EXPECT_EQ(cache.hits, 0u);
  // The store returns nothing to check, so the lookup that follows is the proof that a readable
  // entry replaced the FIFO.
  CacheEntry::write_json(cache, "k", json(1));
  const auto stored = CacheEntry::read_json(cache, "k");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, json(1));
}

TEST(FileMeta, SidecarPath) {
  // The suffix goes after the full file name and does not replace the extension, so de440.bsp and
  // a de440 with another extension keep separate sidecars.
  EXPECT_EQ(sidecar_path("/d/de440.bsp"), fs::path("/d/de440.bsp.meta.json"));
  EXPECT_EQ(sidecar_path("/d/bias"), fs::path("/d/bias.meta.json"));
  EXPECT_EQ(sidecar_path("rel/.hidden"), fs::path("rel/.hidden.meta.json"));
}

TEST(QueryCache, FileNamesOfKeys) {
  struct Case {
    std::string key;
    const char* file;
  };
  // ASCII letters, digits, '.', '-' and '_' stay as they are; another character becomes one '_'
  // however many bytes it takes. Different keys can therefore share a file, which is why an entry
  // also records its key.
  const Case cases[] = {
      {"2024 YR4", "2024_YR4.json"},
      {"a/b|c", "a_b_c.json"},
      {"\xc3\xa9", "_.json"},                    // one two-byte letter
      {"x\xf0\x9f\x98\x80y", "x_y.json"},       // one four-byte character
      {"sbdb:Apophis-99942_v1.2", "sbdb_Apophis-99942_v1.2.json"},
      {"", ".json"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_file_name(c.key), c.file) << c.key;
}

TEST(QueryCache, StoreThenLookup) {
  TempDir tmp;
  // Neither "a" nor "a/cache" exists yet; opening the cache creates both levels.
  QueryCache cache = query_cache_open(tmp.path() / "a" / "cache");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "cache"));
  EXPECT_FALSE(CacheEntry::read_json(cache, "2024 YR4"));

  // ordered_json keeps members in insertion order, so "z" stays ahead of "a". The sorting
  // nlohmann::json would swap them and break the byte comparison below.
  json response = json::parse(R"({"z": 1, "a": [1, {"b": null}], "e": []})");
  CacheEntry::write_json(cache, "2024 YR4", response);
  EXPECT_EQ(cache.stores, 1u);
  EXPECT_EQ(read_bytes(cache.dir / "2024_YR4.json"),
            "{\n"
            "  \"key\": \"2024 YR4\",\n"
            "  \"response\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {\n"
            "        \"b\": null\n"
            "      }\n"
            "    ],\n"
            "    \"e\": []\n"
            "  }\n"
            "}");
  auto hit = CacheEntry::read_json(cache, "2024 YR4");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, response);
  // The second half of a hit is the age of the entry, which is zero or a little more just after
  // the store.
  EXPECT_GE(hit->second.count(), 0);
  EXPECT_EQ(cache.hits, 1u);

  // A key that shares the file name but was not the one stored is a miss.
  EXPECT_FALSE(CacheEntry::read_json(cache, "2024/YR4"));
  EXPECT_EQ(cache.hits, 1u);

  // With bypass set, a lookup misses although the matching entry is still on disk.
  cache.bypass = true;
  EXPECT_FALSE(CacheEntry::read_json(cache, "2024 YR4"));
}

TEST(QueryCache, EntryFilesThatMiss) {
  TempDir tmp;
  QueryCache cache = query_cache_open(tmp.path());
  struct Case {
    const char* text;
    bool hit;
  };
  // A file that does not hold exactly one well-formed object with one key and one response is a
  // miss, not an error. The last row has a raw 0xff byte, which is not valid UTF-8.
  const Case cases[] = {
      {R"({"key": "k", "response": [1], "stored_by": "x"})", true},  // extra members are fine
      {R"({"response": [1], "key": "k"})", true},
      {R"({"key": "k"})", false},
      {R"({"response": [1]})", false},
      {R"({"key": "k", "response": 1, "response": 2})", false},
      {R"({"key": "k", "response": 1} [])", false},
      {R"({"key": "k", "response": 1)", false},  // cut short by an interrupted store
      {"{\"key\": \"k\", \"response\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    write_bytes(tmp.path() / "k.json", c.text);
    EXPECT_EQ(CacheEntry::read_json(cache, "k").has_value(), c.hit) << c.text;
  }
}

TEST(QueryCache, MaximumAge) {
  TempDir tmp;
  QueryCache cache = query_cache_open(tmp.path());
  CacheEntry::write_json(cache, "k", json(1));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The age comes from the file's modification time, not from a member of the entry. Set back 3600
  // seconds, the entry is too old for a limit of 30 minutes but within one of 2 hours.
  set_mtime(tmp.path() / "k.json", static_cast<long>(now - 3600));
  cache.max_age = std::chrono::minutes(30);
  EXPECT_FALSE(CacheEntry::read_json(cache, "k"));
  cache.max_age = std::chrono::hours(2);
  auto hit = CacheEntry::read_json(cache, "k");
  ASSERT_TRUE(hit);
  EXPECT_GE(hit->second, std::chrono::seconds(3600));
  // A modification time in the future counts as age zero.
  set_mtime(tmp.path() / "k.json", static_cast<long>(now + 3600));
  // The unclamped age would be about -3600 seconds. Clamped to 0 it does not exceed a limit of 0,
  // so an entry exactly as old as the limit is still a hit.
  cache.max_age = std::chrono::nanoseconds(0);
  hit = CacheEntry::read_json(cache, "k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->second.count(), 0);
}

TEST(QueryCache, DirectoryThatIsAFile) {
  TempDir tmp;
  write_bytes(tmp.path() / "file", "x");
  // Opening does not fail when the path is a regular file; the cache then simply misses, and its
  // user can carry on.
  QueryCache cache = query_cache_open(tmp.path() / "file");
  CacheEntry::write_json(cache, "k", json(1));
  // The counter goes up although nothing could be written, so it counts attempts and not entries
  // on disk.
  EXPECT_EQ(cache.stores, 1u);
  EXPECT_FALSE(CacheEntry::read_json(cache, "k"));
  EXPECT_EQ(cache.hits, 0u);
}

}  // namespace
}  // namespace korvanis::data
