/*
 * Checks how data files are described, located and reported missing, using temporary directories
 * and changed environment variables instead of real downloads. The first tests pin error texts and
 * the URLs built from configurable server bases. The next ones follow the choice and validation of
 * the data directory, then the wildcard matching and newest-file choice that let a later release
 * stand in for a catalogued name. The last test combines these: the catalogue, the extra files and
 * the directory contents give the list of missing files for a tier.
 */
#include "data/catalogue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "data/context_error.h"
#include "data/error.h"
#include "data/helpers.h"
#include "support/command_output.h"
#include "support/https_server.h"
#include "text/fault.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::set_mtime;
using testing::write_bytes;

TEST(DataError, DisplayTexts) {
  struct Case {
    DataError error;
    const char* text;
  };
  // The texts are compared whole, since users see them. The two invalid_dir cases differ by the
  // optional link target: when given, the message names it and joins the reason with "and".
  const Case cases[] = {
      {DataError::missing({"de440.bsp", "bias.dat"}), "missing data files: de440.bsp, bias.dat"},
      {DataError::missing({"gm_de440.tpc"}), "missing data files: gm_de440.tpc"},
      {DataError::http("HEAD https://x/y: timed out"), "HTTP error: HEAD https://x/y: timed out"},
      {DataError::io("No such file or directory"), "I/O error: No such file or directory"},
      {DataError::cancelled(), "download cancelled"},
      {DataError::invalid_dir("/d/data", "exists but is not a directory"),
       "data directory /d/data exists but is not a directory"},
      {DataError::invalid_dir("/d/link", "points at something that is not a directory", fs::path("/d/file")),
       "data directory /d/link is a symbolic link to /d/file and points at something that is not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Catalogue, ThirteenEntriesOnTheConfiguredServers) {
  ServerBases servers;
  servers.planetary_kernels = "https://p.test";
  servers.earth_gravity = "https://e.test";
  // The only base with a trailing slash. The expected URL below has a single slash after the host,
  // so joining must not double it.
  servers.small_bodies = "https://s.test/";
  servers.observatory_codes = "https://o.test";
  servers.planetary_gravity = "https://g.test";
  servers.mercury_gravity = "https://m.test";
  auto catalogue = builtin_catalogue(servers);
  // The positions checked below are part of the contract, because missing files are reported in
  // catalogue order.
  ASSERT_EQ(catalogue.size(), 13u);
  EXPECT_EQ(catalogue[0].url, "https://p.test/pub/naif/generic_kernels/spk/planets/de440.bsp");
  EXPECT_EQ(catalogue[6].url,
            "https://e.test/getmodel/gfc/c50128797a9cb62e936337c890e4425f03f0461d7329b09a8cc8561504465340/EGM2008.gfc");
  EXPECT_EQ(catalogue[7].url, "https://s.test/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp");
  EXPECT_EQ(catalogue[8].url, "https://o.test/Extended_Files/obscodes_extended.json.gz");
  EXPECT_EQ(catalogue[9].url, "https://g.test/mro/mro-m-rss-5-sdp-v1/mrors_1xxx/data/shadr/jgmro_120f_sha.tab");
  EXPECT_EQ(catalogue[12].url, "https://m.test/data/PGDA_HgM008/ggmes_100v08_sha.tab");
  // Names are collected in catalogue order, so the comparisons below check the order as well as
  // which entries carry each property.
  std::vector<std::string> unpinned, gunzipped, patterned;
  for (const auto& e : catalogue) {
    // No built-in entry is unpacked from an archive; bias.dat, added separately as an extra file,
    // is the one that is.
    EXPECT_FALSE(e.archive_member);
    if (!e.pinned) unpinned.push_back(e.name);
    if (e.gunzip) gunzipped.push_back(e.name);
    if (e.name_pattern) patterned.push_back(*e.name_pattern);
  }
  EXPECT_EQ(unpinned, (std::vector<std::string>{"earth_latest_high_prec.bpc", "obscodes_extended.json"}));
  EXPECT_EQ(gunzipped, (std::vector<std::string>{"obscodes_extended.json"}));
  EXPECT_EQ(patterned,
            (std::vector<std::string>{"earth_620120_*.bpc", "earth_*_*_*_predict.bpc", "moon_pa_de440_*.bpc"}));
}

TEST(Catalogue, DebiasArchiveEntry) {
  DataManager manager("/x");
  // Set before the call, because the entry that debias_archive_location adds already holds the
  // full URL.
  manager.settings.servers.small_bodies = "https://s.test";
  debias_archive_location(manager);
  ASSERT_EQ(manager.extra_files.size(), 1u);
  DataFileSpec expected;
  expected.name = "bias.dat";
  expected.url = "https://s.test/ftp/ssd/debias/debias_2018.tgz";
  expected.archive_member = "bias.dat";
  expected.gunzip = false;
  expected.pinned = true;
  // This does not hide the entry at lower tiers: the missing-files test expects bias.dat at tiers
  // 0 and 2 as well.
  expected.min_tier = 255;
  EXPECT_EQ(manager.extra_files[0], expected);
}

// Walks down the order of precedence: KORVANIS_DATA_DIR, an absolute XDG_DATA_HOME, HOME, then the
// account's home directory. Each step disables the source before it. The first is used as given,
// while the others get a korvanis/data subdirectory.
TEST(DefaultDataDir, EnvironmentAndPlatformLocation) {
  TempDir home;
  ScopedEnv env;
  // HOME points at an empty temporary directory, so the result does not depend on who runs the
  // test; std::nullopt unsets a variable.
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);

  env.set("KORVANIS_DATA_DIR", "/srv/korvanis");
  EXPECT_EQ(default_data_dir()->data_dir, fs::path("/srv/korvanis"));
  EXPECT_TRUE(default_data_dir()->extra_files.empty());
  EXPECT_FALSE(default_data_dir()->cancel);

  env.set("KORVANIS_DATA_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", "/xdg/share");
  EXPECT_EQ(default_data_dir()->data_dir, fs::path("/xdg/share/korvanis/data"));
  env.set("XDG_DATA_HOME", "relative/share");  // not absolute: ignored
  EXPECT_EQ(default_data_dir()->data_dir, home.path() / ".local/share/korvanis/data");

  // Without HOME, or with it empty, the account's home directory as getent reads it.
  std::string account = testing::command_output("getent passwd " + std::to_string(::getuid()) + " | cut -d: -f6");
  while (!account.empty() && account.back() == '\n') account.pop_back();
  // Without this an empty lookup would turn the expected path into a relative one and hide the
  // real cause of a mismatch.
  ASSERT_FALSE(account.empty());
  // XDG_DATA_HOME still holds the ignored relative path, so the lookup gets as far as HOME, first
  // unset and then empty.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.set("HOME", value);
    const auto manager = default_data_dir();
    ASSERT_TRUE(manager.has_value()) << manager.error().to_string();
    EXPECT_EQ(manager->data_dir, fs::path(account) / ".local/share/korvanis/data");
  }
}

// A variable that is set but unusable is an error, never passed over for the
// platform's directory.
TEST(DefaultDataDir, UnusableVariableIsAnError) {
  ScopedEnv env;
  // A usable fallback is in place on purpose: if the bad variable were passed over, the call would
  // succeed and the test would fail.
  env.set("XDG_DATA_HOME", "/xdg/share");
  // "/srv/" takes five bytes, so the first invalid byte, 0xff, is at index 5.
  const std::pair<std::string, std::string> cases[] = {
      {"", "KORVANIS_DATA_DIR is set but empty; name a directory, or unset it for the platform's data directory"},
      {"/srv/\xff\xfe", "KORVANIS_DATA_DIR is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"},
  };
  for (const auto& [value, text] : cases) {
    env.set("KORVANIS_DATA_DIR", value);
    const auto manager = default_data_dir();
    ASSERT_FALSE(manager.has_value()) << text;
    EXPECT_EQ(manager.error().to_string(), text);
    // Converting to a context error adds only the category in front; the wording after it must
    // stay the same.
    EXPECT_EQ(context_error_from_data_error(manager.error()).to_string(), "Invalid argument: " + text);
  }
}

TEST(ValidateDataDir, Cases) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "dir";
  const fs::path file = tmp.path() / "file";
  fs::create_directory(dir);
  write_bytes(file, "x");
  fs::create_symlink(file, tmp.path() / "link_to_file");
  fs::create_symlink(dir, tmp.path() / "link_to_dir");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");

  EXPECT_TRUE(validate_data_dir(dir));
  // A path that does not exist is accepted, unlike the dangling link below, whose target is just
  // as absent.
  EXPECT_TRUE(validate_data_dir(tmp.path() / "absent"));
  EXPECT_TRUE(validate_data_dir(tmp.path() / "link_to_dir"));

  struct Case {
    fs::path path;
    std::string text;
  };
  const std::string t = tmp.path().string();
  // The last case goes through a regular file. The system reports "Not a directory" there and not
  // "No such file or directory", so it must not be taken for a path that is merely absent.
  const Case cases[] = {
      {file, "data directory " + t + "/file exists but is not a directory"},
      {tmp.path() / "link_to_file", "data directory " + t + "/link_to_file is a symbolic link to " + t +
                                        "/file and points at something that is not a directory"},
      {tmp.path() / "dangling", "data directory " + t + "/dangling is a symbolic link to " + t +
                                    "/nowhere and does not resolve to a usable directory: No such file or directory"},
      {file / "sub", "data directory " + t + "/file/sub could not be inspected: Not a directory"},
  };
  for (const auto& c : cases) {
    auto result = validate_data_dir(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().to_string(), c.text);
  }
  auto link = validate_data_dir(tmp.path() / "link_to_file");
  ASSERT_TRUE(link.error().get<InvalidDataDir>());
  // The target is also kept as a field, so callers need not parse it out of the message.
  EXPECT_EQ(link.error().get<InvalidDataDir>()->link_target, file);
}

// A pattern has to cover the whole name, with * standing for any run of characters, including
// none.
TEST(Pattern, Matching) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  // The predict pattern needs "earth_", two more underscores and "_predict.bpc", in that order and
  // without overlap. Four underscores in a row are therefore the least that matches; with three,
  // one underscore would have to serve twice. The *x*y* pair shows that the literal pieces must
  // also appear in order.
  const Case cases[] = {
      {"earth_2026_260806_2126_predict.bpc", "earth_*_*_*_predict.bpc", true},
      {"earth_predict.bpc", "earth_*_*_*_predict.bpc", false},       // shorter than prefix + suffix
      {"earth_2026_predict.bpc", "earth_*_*_*_predict.bpc", false},  // no underscore in between
      {"earth__predict.bpc", "earth_*_*_*_predict.bpc", false},
      {"earth___predict.bpc", "earth_*_*_*_predict.bpc", false},
      {"earth____predict.bpc", "earth_*_*_*_predict.bpc", true},  // each * matches nothing
      {"earth_620120_270101.bpc", "earth_620120_*.bpc", true},
      {"earth_620120_.bpc", "earth_620120_*.bpc", true},
      {"earth_620120.bpc", "earth_620120_*.bpc", false},
      {"moon_pa_de440_200625.bpc", "moon_pa_de440_*.bpc", true},
      {"de440.bsp", "de440.bsp", true},
      {"de440.bspx", "de440.bsp", false},
      {"abc", "a**c", true},
      {"axbyc", "*x*y*", true},
      {"aybxc", "*x*y*", false},
      {"a.b", "a?b", false},  // only '*' is special
  };
  for (const auto& c : cases) EXPECT_EQ(matches_pattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

TEST(NewestMatch, LatestModificationTimeWins) {
  TempDir tmp;
  const fs::path d = tmp.path();
  // A directory that does not exist gives no match, the same as one without matching files.
  EXPECT_FALSE(newest_match(d / "absent", "earth_620120_*.bpc"));
  EXPECT_FALSE(newest_match(d, "earth_620120_*.bpc"));

  write_bytes(d / "earth_620120_260806.bpc", "a");
  write_bytes(d / "earth_620120_270101.bpc", "b");
  // Both files share the same second and differ only in the finer part, 500 against 400, so a
  // comparison in whole seconds would see a tie.
  set_mtime(d / "earth_620120_260806.bpc", 1'700'000'000, 500);
  set_mtime(d / "earth_620120_270101.bpc", 1'700'000'000, 400);
  EXPECT_EQ(newest_match(d, "earth_620120_*.bpc"), d / "earth_620120_260806.bpc");  // later time, not later name
  set_mtime(d / "earth_620120_270101.bpc", 1'700'000'001, 0);
  EXPECT_EQ(newest_match(d, "earth_620120_*.bpc"), d / "earth_620120_270101.bpc");

  // Sidecars, temporaries and names that are not UTF-8 never count.
  for (const char* name : {"earth_620120_260806.bpc.meta.json", "earth_620120_x.tmp", "earth_620120_\xff.bpc"}) {
    write_bytes(d / name, "c");
    // Newer than the real kernels, so any of these names would win if it were considered.
    set_mtime(d / name, 1'800'000'000);
  }
  // These patterns do fit the names just written, so the exclusion must hold apart from the
  // pattern.
  EXPECT_FALSE(newest_match(d, "earth_620120_*.tmp"));
  EXPECT_FALSE(newest_match(d, "earth_620120_*.json"));
  EXPECT_EQ(newest_match(d, "earth_620120_*.bpc"), d / "earth_620120_270101.bpc");

  // A link is dated by itself, not by its target.
  fs::create_symlink(d / "earth_620120_260806.bpc", d / "earth_620120_999999.bpc");
  // The link gets an old time of its own and its target a new one. If the link were followed, both
  // names would carry the same time and the choice between them would be a tie.
  set_mtime(d / "earth_620120_999999.bpc", 1'600'000'000);
  set_mtime(d / "earth_620120_260806.bpc", 1'900'000'000);
  EXPECT_EQ(newest_match(d, "earth_620120_*.bpc"), d / "earth_620120_260806.bpc");
}

TEST(KernelPathsResolve, FixedAndNewestPaths) {
  TempDir tmp;
  const fs::path d = tmp.path();
  // With an empty directory each path falls back to the catalogued name, so a returned path does
  // not mean that the file exists.
  KernelPaths empty = KernelPaths::resolve(d);
  EXPECT_EQ(empty.de440, d / "de440.bsp");
  EXPECT_EQ(empty.earth_historical, d / "earth_620120_260806.bpc");
  EXPECT_EQ(empty.earth_predict, d / "earth_2026_260806_2126_predict.bpc");
  EXPECT_EQ(empty.moon_pa, d / "moon_pa_de440_200625.bpc");
  EXPECT_EQ(empty.gaia, d / "gaia_flp_20131219_21250328_v01.bsp");
  EXPECT_EQ(empty.jwst, d / "jwst_rec.bsp");
  EXPECT_EQ(empty.hst, d / "hst_edited.bsp");
  EXPECT_EQ(empty.obscodes, d / "obscodes_extended.json");
  EXPECT_EQ(empty.mercury_gravity, d / "ggmes_100v08_sha.tab");

  write_bytes(d / "earth_2030_300101_2130_predict.bpc", "x");
  write_bytes(d / "moon_pa_de440_250101.bpc", "x");
  write_bytes(d / "gaia_flp_20131219_21300101_v02.bsp", "x");
  // Resolved again because the files were added after the first call. Three entries move to the
  // new releases.
  KernelPaths found = KernelPaths::resolve(d);
  EXPECT_EQ(found.earth_predict, d / "earth_2030_300101_2130_predict.bpc");
  EXPECT_EQ(found.moon_pa, d / "moon_pa_de440_250101.bpc");
  EXPECT_EQ(found.gaia, d / "gaia_flp_20131219_21300101_v02.bsp");
  // No file matching the historical pattern was written, so this one keeps its fallback name while
  // its neighbours change.
  EXPECT_EQ(found.earth_historical, d / "earth_620120_260806.bpc");
}

TEST(FindExistingFile, PatternThenExactName) {
  TempDir tmp;
  const fs::path d = tmp.path();
  const std::optional<std::string> pattern = "earth_620120_*.bpc";
  EXPECT_FALSE(find_existing_file(d, "earth_620120_260806.bpc", pattern));
  write_bytes(d / "earth_620120_270101.bpc", "x");
  // The requested name is absent, yet another release that fits the pattern satisfies the request,
  // and its path is the one returned.
  EXPECT_EQ(find_existing_file(d, "earth_620120_260806.bpc", pattern), d / "earth_620120_270101.bpc");
  EXPECT_FALSE(find_existing_file(d, "de440.bsp", std::nullopt));
  fs::create_symlink(d / "elsewhere.bsp", d / "de440.bsp");  // dangling: not there
  EXPECT_FALSE(find_existing_file(d, "de440.bsp", std::nullopt));
  write_bytes(d / "elsewhere.bsp", "x");
  // Once the target exists the link counts as present, and the result is the link's path, not the
  // target's.
  EXPECT_EQ(find_existing_file(d, "de440.bsp", std::nullopt), d / "de440.bsp");
}

TEST(MissingDataFiles, InCatalogueOrderPerTier) {
  TempDir tmp;
  // The data directory is not created until later, so the first checks also show that a missing
  // directory simply means that all files are missing.
  DataManager manager(tmp.path() / "data");
  debias_archive_location(manager);
  const std::vector<std::string> tier2{
      "de440.bsp",     "gm_de440.tpc",          "earth_latest_high_prec.bpc",
      "earth_620120_260806.bpc", "earth_2026_260806_2126_predict.bpc", "moon_pa_de440_200625.bpc",
      "sb441-n16.bsp", "obscodes_extended.json", "bias.dat"};
  EXPECT_EQ(missing_data_files(manager, 2), tier2);
  // Tier 0 asks for the same files as tier 2, so these entries are the base set.
  EXPECT_EQ(missing_data_files(manager, 0), tier2);
  // Tier 3 adds five gravity files to the eight base entries, which makes up the thirteen of the
  // catalogue. EGM2008.gfc appears in its catalogue place, before sb441-n16.bsp, and not at the
  // end; bias.dat stays last because extra files follow the catalogue.
  const std::vector<std::string> tier3{
      "de440.bsp",          "gm_de440.tpc",  "earth_latest_high_prec.bpc", "earth_620120_260806.bpc",
      "earth_2026_260806_2126_predict.bpc", "moon_pa_de440_200625.bpc", "EGM2008.gfc", "sb441-n16.bsp",
      "obscodes_extended.json", "jgmro_120f_sha.tab", "shgj180u.a01", "jggrx_0900d_sha.tab",
      "ggmes_100v08_sha.tab", "bias.dat"};
  EXPECT_EQ(missing_data_files(manager, 3), tier3);
  EXPECT_EQ(missing_data_files(manager, 255), tier3);

  // A newer release satisfies a patterned entry; extra entries need their exact name.
  fs::create_directory(manager.data_dir);
  // Three patterned entries are present only under newer names. bias_hires.dat is a near miss that
  // must not satisfy bias.dat.
  for (const char* name : {"de440.bsp", "gm_de440.tpc", "earth_latest_high_prec.bpc", "earth_620120_270101.bpc",
                           "earth_2030_300101_2130_predict.bpc", "moon_pa_de440_250101.bpc", "sb441-n16.bsp",
                           "obscodes_extended.json", "bias_hires.dat"}) {
    write_bytes(manager.data_dir / name, "x");
  }
  EXPECT_EQ(missing_data_files(manager, 2), std::vector<std::string>{"bias.dat"});
  write_bytes(manager.data_dir / "bias.dat", "x");
  EXPECT_TRUE(missing_data_files(manager, 2).empty());
}

}  // namespace
}  // namespace korvanis::data
