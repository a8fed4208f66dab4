// The data manager against a loopback HTTPS server.
#include "data/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "data/helpers.h"
#include "support/https_server.h"

namespace korvanis::data {
namespace {

namespace fs = std::filesystem;
using testing::gzip;
using testing::HttpsServer;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::set_mtime;
using testing::tar;
using testing::TempDir;
using testing::write_bytes;

// These paths carry no host: they serve as keys of served_, as arguments to the server and as the
// text expected in its request log. url() puts the server's base in front where a full address is
// needed.
const std::string kDe440 = "/pub/naif/generic_kernels/spk/planets/de440.bsp";
const std::string kGm = "/pub/naif/generic_kernels/pck/gm_de440.tpc";
const std::string kEarthHigh = "/pub/naif/generic_kernels/pck/earth_latest_high_prec.bpc";
const std::string kEarthHistorical = "/pub/naif/generic_kernels/pck/earth_620120_260806.bpc";
const std::string kEarthPredict = "/pub/naif/generic_kernels/pck/earth_2026_260806_2126_predict.bpc";
const std::string kMoon = "/pub/naif/generic_kernels/pck/moon_pa_de440_200625.bpc";
const std::string kSb441 = "/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp";
const std::string kObscodes = "/Extended_Files/obscodes_extended.json.gz";
const std::string kDebias = "/ftp/ssd/debias/debias_2018.tgz";

const std::string kObscodesJson = R"({"500": {"Name": "Geocentric"}, "I41": {"Name": "Palomar Mountain--ZTF"}})";
const std::string kBias = "! NSIDE 64\n! catalogues a b\n0 0 0 0 0 0 0 0\n";

// Looks at the top level of the directory and counts each name ending in .tmp, whoever made it.
// The directory must exist, because the iterator throws otherwise.
bool has_temporaries(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) return true;
  }
  return false;
}

// Gives each test its own home, data directory, server and manager, so no state passes from one
// test to the next. A test changes what the server offers with serve() or behave(), runs
// refresh(), and then compares the files, the log and the request list.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come before any refresh, because a refresh also places a link under the user's
    // cache directory and would otherwise change the real one.
    testing::isolate_user_environment(env_, tmp_.path() / "home");
    const auto settings = testing::loopback_settings<DataSettings>(server_.base(), server_.ca_bundle());
    manager_ = std::make_unique<DataManager>(tmp_.path() / "data", settings);
    debias_archive_location(*manager_);

    serve(kDe440, "de440 planets v1");
    serve(kGm, "abc");  // MD5 900150983cd24fb0d6963f7d28e17f72
    serve(kEarthHigh, "earth high precision v1");
    serve(kEarthHistorical, "earth historical");
    serve(kEarthPredict, "earth predict");
    serve(kMoon, "moon pa");
    serve(kSb441, "sb441 n16");
    serve(kObscodes, gzip(kObscodesJson));
    // The archive has another file before the wanted member and a second bias.dat after it, so the
    // unpacking has to skip the first and must not let the last one win.
    serve(kDebias, gzip(tar({{"debias/README", "read me"}, {"debias/bias.dat", kBias}, {"x/bias.dat", "later"}})));
  }

  // Keeps a copy of the body beside the server's, so that tests can compare lengths and contents
  // with what was really sent. Serving a path again replaces both; server_.remove() leaves the
  // copy in served_.
  void serve(const std::string& path, const std::string& body) {
    served_[path] = body;
    server_.put(path, body);
  }

  std::string url(const std::string& path) const { return server_.base() + path; }
  // Reads the directory from the current manager at each call, so it follows a test that replaces
  // manager_ or changes data_dir. The reference must not be kept across such a replacement.
  const fs::path& data() const { return manager_->data_dir; }

  // Runs a refresh for tier 2 and returns it with what it printed, all of
  // it on standard error: a library leaves standard output to its program.
  std::pair<std::expected<KernelPaths, DataError>, std::string> refresh(Tier tier = 2) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The result is held until both captures have ended, so the returned text belongs to this one
    // refresh and later output of the test is not swallowed.
    auto result = ensure_data_files(*manager_, tier);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    return {std::move(result), ::testing::internal::GetCapturedStderr()};
  }

  // Returns the paths of the GET requests in the server's order, without the four characters "GET
  // ". HEAD requests are left out, so a refresh that only checks for changes gives an empty list.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.starts_with("GET ")) out.push_back(r.substr(4));
    }
    return out;
  }

  TempDir tmp_;
  ScopedEnv env_;
  HttpsServer server_;
  // Declared after server_, so it is destroyed first and the server outlives the manager that
  // talks to it.
  std::unique_ptr<DataManager> manager_;
  std::map<std::string, std::string> served_;
};

TEST_F(Downloads, FreshDirectoryInstallsWithSidecars) {
  auto [result, log] = refresh();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, KernelPaths::resolve(data()));

  // The rows stand in the order in which the refresh fetches the files. The expected log and the
  // expected GET list are built from them and compared exactly, so a change in that order has to
  // be made here too.
  const std::vector<std::pair<std::string, std::string>> installed{
      {"de440.bsp", kDe440},
      {"gm_de440.tpc", kGm},
      {"earth_latest_high_prec.bpc", kEarthHigh},
      {"earth_620120_260806.bpc", kEarthHistorical},
      {"earth_2026_260806_2126_predict.bpc", kEarthPredict},
      {"moon_pa_de440_200625.bpc", kMoon},
      {"sb441-n16.bsp", kSb441},
      {"obscodes_extended.json", kObscodes},
      {"bias.dat", kDebias}};
  std::string expected_log;
  std::vector<std::string> expected_gets;
  for (const auto& [name, path] : installed) {
    const std::string& body = served_[path];
    expected_log += "Downloading " + name + "...\n  " + name + " (0.0 MB)\n";
    expected_gets.push_back(path);
    auto meta = FileMeta::read_json(data() / (name + ".meta.json"));
    ASSERT_TRUE(meta) << name;
    EXPECT_EQ(meta->url, url(path));
    EXPECT_EQ(meta->content_length, body.size()) << name;  // on the wire, before unpacking
    ASSERT_TRUE(meta->last_modified);
    EXPECT_TRUE(meta->last_modified->ends_with(" GMT")) << *meta->last_modified;
    EXPECT_EQ(meta->md5.size(), 32u);
    // The clock is read after the refresh, so the stamp cannot be later than now. The 600 seconds
    // leave room for a slow run.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(meta->downloaded_at, static_cast<std::uint64_t>(now));
    EXPECT_GT(meta->downloaded_at, static_cast<std::uint64_t>(now - 600));
    // These two are stored unpacked and so differ from the served body; their contents are
    // compared after the loop.
    if (name != "obscodes_extended.json" && name != "bias.dat") {
      EXPECT_EQ(read_bytes(data() / name), body);
    }
  }
  EXPECT_EQ(log, expected_log);
  EXPECT_EQ(gets(), expected_gets);
  EXPECT_EQ(read_bytes(data() / "obscodes_extended.json"), kObscodesJson);
  EXPECT_EQ(read_bytes(data() / "bias.dat"), kBias);  // first member named bias.dat, found under debias/
  // The well-known MD5 of "abc" is written out here, so the check does not depend on the hashing
  // code under test.
  EXPECT_EQ(FileMeta::read_json(data() / "gm_de440.tpc.meta.json")->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(fs::exists(data() / "EGM2008.gfc"));
  EXPECT_FALSE(has_temporaries(data()));

  const fs::path link = tmp_.path() / "home" / ".cache" / "korvanis" / "data";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), data());
}

// Every kind of redirect is followed to the file, and only the final answer's
// head is the download's: a redirect's own head (length 0) never reaches it.
TEST_F(Downloads, EveryRedirectIsFollowedToTheFile) {
  serve("/moved/gm_de440.tpc", "abc");
  const auto settings = testing::loopback_settings<DataSettings>(server_.base(), server_.ca_bundle());
  for (const int status : {300, 301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server_.behave(kGm, R"({"status": )" + std::to_string(status) + R"(, "location": ")" +
                            url("/moved/gm_de440.tpc") + R"("})");
    // Each status needs an empty directory of its own: once gm_de440.tpc is installed, a further
    // refresh would not ask for it and the redirect would go untested.
    manager_ = std::make_unique<DataManager>(tmp_.path() / ("data" + std::to_string(status)), settings);
    debias_archive_location(*manager_);
    auto [result, log] = refresh();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(read_bytes(data() / "gm_de440.tpc"), "abc");
    EXPECT_EQ(FileMeta::read_json(data() / "gm_de440.tpc.meta.json")->content_length, 3u);
    const std::string announced = "Downloading gm_de440.tpc...\n  gm_de440.tpc (0.0 MB)\n";
    const auto at = log.find(announced);
    ASSERT_NE(at, std::string::npos) << log;
    // A second size line after the first would mean that the head of the redirect had been
    // reported as a download as well.
    EXPECT_EQ(log.find("  gm_de440.tpc (", at + announced.size()), std::string::npos) << log;
  }
}

TEST_F(Downloads, CompleteDirectoryChecksOnlyTheTwoChangingFiles) {
  ASSERT_TRUE(refresh().first);
  // Forgets the requests of the installing run, so the list below holds those of the second
  // refresh alone.
  server_.clear_requests();
  auto [result, log] = refresh();
  ASSERT_TRUE(result);
  EXPECT_EQ(log, "");
  // obscodes is stored decompressed, yet its sidecar keeps the compressed length, so it stays current.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"HEAD " + kEarthHigh, "HEAD " + kObscodes}));
}

TEST_F(Downloads, ChangedRemoteIsFetchedAgainButPinnedFilesAreNot) {
  ASSERT_TRUE(refresh().first);
  // The new bodies differ in length as well as in content. Last-Modified counts whole seconds, so
  // two versions served in quick succession could carry the same stamp and only the length would
  // tell them apart.
  serve(kEarthHigh, "earth high precision v2, longer");
  serve(kDe440, "de440 planets v2, longer");
  server_.clear_requests();
  auto [result, log] = refresh();
  ASSERT_TRUE(result);
  EXPECT_EQ(log, "Updating earth_latest_high_prec.bpc (remote changed)...\n  earth_latest_high_prec.bpc (0.0 MB)\n");
  EXPECT_EQ(read_bytes(data() / "earth_latest_high_prec.bpc"), "earth high precision v2, longer");
  EXPECT_EQ(FileMeta::read_json(data() / "earth_latest_high_prec.bpc.meta.json")->content_length,
            served_[kEarthHigh].size());
  EXPECT_EQ(read_bytes(data() / "de440.bsp"), "de440 planets v1");
  EXPECT_EQ(gets(), std::vector<std::string>{kEarthHigh});

  // Same length, new stamp: changed too.
  serve(kEarthHigh, "earth high precision v3, longer");
  // v2 and v3 have the same length, so the stamp alone can reveal the change. It is set by hand
  // because the real one might fall in the same second as before.
  set_mtime(server_.local_path(kEarthHigh), 2'000'000'000);
  ASSERT_TRUE(refresh().first);
  EXPECT_EQ(read_bytes(data() / "earth_latest_high_prec.bpc"), "earth high precision v3, longer");
}

// A header's value is read without the blanks around it, however many: one
// space before the line end leaves an odd count of trailing characters.
TEST_F(Downloads, AStampIsReadWithoutTheBlanksAroundIt) {
  // Two blanks stand before the date and one after it; the sidecar must hold the bare date, since
  // later checks compare against it.
  server_.behave(kObscodes, R"({"last_modified": "  Tue, 14 Nov 2023 22:13:20 GMT "})");
  ASSERT_TRUE(refresh().first);
  auto meta = FileMeta::read_json(data() / "obscodes_extended.json.meta.json");
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->last_modified);
  EXPECT_EQ(*meta->last_modified, "Tue, 14 Nov 2023 22:13:20 GMT");
}

// A value can be compared only when both the sidecar and the HEAD reply have it. If either side
// lacks it, the file counts as current, even when the body on the server has changed.
TEST_F(Downloads, HeadWithoutLengthOrStampNeverTriggersADownload) {
  server_.behave(kObscodes, R"({"no_length": true, "no_last_modified": true})");
  ASSERT_TRUE(refresh().first);
  auto meta = FileMeta::read_json(data() / "obscodes_extended.json.meta.json");
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->content_length);
  EXPECT_FALSE(meta->last_modified);
  EXPECT_EQ(read_bytes(data() / "obscodes_extended.json"), kObscodesJson);

  // Known in the sidecar but absent from the HEAD reply: still not stale.
  server_.behave(kEarthHigh, R"({"no_length": true, "no_last_modified": true})");
  serve(kEarthHigh, "earth high precision v2, longer");
  // obscodes still answers without length or stamp, and its sidecar has neither, so here the
  // values are missing on both sides. For the earth file above they are missing from the reply
  // alone.
  serve(kObscodes, gzip(R"({"changed": true})"));
  server_.clear_requests();
  auto [result, log] = refresh();
  ASSERT_TRUE(result);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(gets().empty());
  EXPECT_EQ(read_bytes(data() / "earth_latest_high_prec.bpc"), "earth high precision v1");
}

TEST_F(Downloads, FailedChangeCheckWarnsAndKeepsTheFile) {
  ASSERT_TRUE(refresh().first);
  // The HEAD fails while the installed file is still usable, so the refresh succeeds, prints a
  // warning and keeps the old contents.
  server_.behave(kEarthHigh, R"({"head_status": 500})");
  auto [result, log] = refresh();
  ASSERT_TRUE(result);
  EXPECT_EQ(log, "Warning: staleness check failed for earth_latest_high_prec.bpc: HTTP error: HEAD " +
                     url(kEarthHigh) + ": The requested URL returned error: 500\n");
  EXPECT_EQ(read_bytes(data() / "earth_latest_high_prec.bpc"), "earth high precision v1");

  // A sidecar that does not read is no reason to ask the server.
  write_bytes(data() / "earth_latest_high_prec.bpc.meta.json", "{");
  // These are the sidecars of the two files that a complete directory checks, one now unreadable
  // and one gone. With nothing to compare against, no request at all may be sent.
  fs::remove(data() / "obscodes_extended.json.meta.json");
  server_.clear_requests();
  ASSERT_TRUE(refresh().first);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Downloads, ArchiveWithoutTheMemberFails) {
  // Both names contain part of the wanted one, so the member must be matched by its whole file
  // name and not by a prefix or a fragment.
  serve(kDebias, gzip(tar({{"debias/bias_hires.dat", "x"}, {"bias.dat.orig", "y"}})));
  auto [result, log] = refresh();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "HTTP error: tarball at " + url(kDebias) + " did not contain member 'bias.dat'");
  EXPECT_FALSE(fs::exists(data() / "bias.dat"));
  EXPECT_TRUE(fs::exists(data() / "obscodes_extended.json"));  // installed earlier in the walk
  EXPECT_FALSE(has_temporaries(data()));
}

TEST_F(Downloads, FailedRequestsAndBadStreams) {
  struct Case {
    std::string path;
    std::string body;      // served body; empty: remove the file
    std::string behaviour;
    std::string error;
  };
  // The cases share one data directory, so files installed by an earlier case stay and the next
  // refresh goes on to the file under test. The gzip body cut to 20 bytes still has its 10-byte
  // header, so it must be reported as truncated and not as a bad header.
  const std::vector<Case> cases{
      {kSb441, "", "", "HTTP error: GET " + url(kSb441) + ": The requested URL returned error: 404"},
      {kObscodes, "not gzip at all", "", "I/O error: corrupt gzip stream: incorrect header check"},
      {kObscodes, gzip(kObscodesJson).substr(0, 20), "", "I/O error: truncated gzip stream"},
      {kDebias, "plain bytes, not an archive", "", "I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.body.empty()) {
      server_.remove(c.path);
    } else {
      serve(c.path, c.body);
    }
    auto [result, log] = refresh();
    ASSERT_FALSE(result);
    // Compared as a prefix, because the archive case fixes only the kind of error and leaves the
    // rest of the message open.
    EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
    EXPECT_FALSE(has_temporaries(data()));
    const std::string name = fs::path(c.path).filename().string();
    EXPECT_FALSE(fs::exists(data() / name));
    // Restore the good file for the next case.
    serve(kSb441, "sb441 n16");
    serve(kObscodes, gzip(kObscodesJson));
  }
}

TEST_F(Downloads, StalledServerHitsItsTimeOuts) {
  // The limits are cut to a second or less so that a stalled reply fails quickly. The message
  // gives whole seconds, and the 600 ms limit appears in it as 1 s and not as 0.
  manager_->settings.http.send = std::chrono::milliseconds(400);
  manager_->settings.http.response_head = std::chrono::milliseconds(600);
  manager_->settings.http.body_unknown_length = std::chrono::milliseconds(1000);
  manager_->settings.http.check_total = std::chrono::milliseconds(1000);

  server_.behave(kDe440, R"({"stall": "head"})");
  auto [head, log1] = refresh();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().to_string(),
            "HTTP error: GET " + url(kDe440) + ": timed out waiting for the response head after 1 s");
  EXPECT_FALSE(has_temporaries(data()));

  server_.behave(kDe440, R"({"stall": "body"})");
  auto [body, log2] = refresh();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().to_string(),
            "HTTP error: GET " + url(kDe440) + ": timed out receiving the response body after 1 s");
  EXPECT_FALSE(fs::exists(data() / "de440.bsp"));
  EXPECT_FALSE(has_temporaries(data()));

  server_.behave(kDe440, "");
  // The stall is lifted and the directory completed first, because the change check runs only for
  // a file that is already installed with its sidecar. A stall there costs a warning and not the
  // refresh.
  ASSERT_TRUE(refresh().first);
  server_.behave(kEarthHigh, R"({"stall": "head"})");
  auto [check, log3] = refresh();
  ASSERT_TRUE(check);
  EXPECT_TRUE(log3.starts_with("Warning: staleness check failed for earth_latest_high_prec.bpc: HTTP error: HEAD " +
                               url(kEarthHigh) + ": "))
      << log3;
}

TEST_F(Downloads, SidecarsThatAreNotRegularFilesNeverBlockARefresh) {
  ASSERT_TRUE(refresh().first);
  // A sidecar that cannot be read leaves its file as it is, unchecked.
  const fs::path high = data() / "earth_latest_high_prec.bpc.meta.json";
  fs::remove(high);
  // Opening a FIFO for reading normally waits until a writer appears, so a plain open of this
  // sidecar would hang the refresh. It has to be recognised as no regular file first.
  ASSERT_EQ(::mkfifo(high.c_str(), 0600), 0);
  server_.clear_requests();
  auto [kept, log1] = refresh();
  ASSERT_TRUE(kept) << kept.error().to_string();
  for (const std::string& r : server_.requests()) EXPECT_NE(r, "HEAD " + kEarthHigh);

  // One that cannot be written fails the download that needs it, naming it.
  fs::remove(data() / "gm_de440.tpc");
  const fs::path gm = data() / "gm_de440.tpc.meta.json";
  // With the data file removed the refresh must download it again, and so must write this sidecar.
  // The sidecar left as a FIFO above does not stand in the way, because its data file is in place.
  fs::remove(gm);
  ASSERT_EQ(::mkfifo(gm.c_str(), 0600), 0);
  auto [failed, log2] = refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "I/O error: " + gm.string() + ": is a FIFO, not a regular file");
}

TEST_F(Downloads, CancellationStopsBeforeWriting) {
  // The flag is already set when the refresh starts, so not one GET may go out. The listing at the
  // end needs the directory to exist, so it must have been created even though the run was
  // cancelled.
  manager_->cancel = std::make_shared<std::atomic<bool>>(true);
  auto [result, log] = refresh();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DataError::cancelled());
  EXPECT_TRUE(gets().empty());
  EXPECT_FALSE(has_temporaries(data()));
}

TEST_F(Downloads, NewerReleaseAndLeftoversOfAnInterruptedRun) {
  fs::create_directories(data());
  // The date in this name is later than that of the served release, so the refresh must take the
  // local file as the historical kernel and not fetch the served one.
  write_bytes(data() / "earth_620120_270101.bpc", "newer historical release");
  write_bytes(data() / "de440.dl4242-0-0badcafe.tmp", "half a download");
  write_bytes(data() / "notes.tmp", "not ours");
  auto [result, log] = refresh();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->earth_historical, data() / "earth_620120_270101.bpc");
  const auto fetched = gets();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), kEarthHistorical), 0);
  // Only the leftover with the .dl part in its name is cleared away; another program's .tmp file
  // must survive.
  EXPECT_FALSE(fs::exists(data() / "de440.dl4242-0-0badcafe.tmp"));
  EXPECT_TRUE(fs::exists(data() / "notes.tmp"));
}

TEST_F(Downloads, UnusableDirectories) {
  write_bytes(tmp_.path() / "file", "x");
  // The link's target does not exist. Creating a directory below it first needs the link's own
  // name as a directory, and that name is taken, hence "File exists".
  fs::create_symlink(tmp_.path() / "nowhere" / "deeper", tmp_.path() / "dangling");
  struct Case {
    fs::path dir;
    std::string error;
  };
  const std::string t = tmp_.path().string();
  const Case cases[] = {
      {tmp_.path() / "file", "data directory " + t + "/file exists but is not a directory"},
      {fs::path(), "data directory  is an empty path"},
      {tmp_.path() / "dangling" / "data", "data directory " + t + "/dangling/data could not be created: File exists"},
  };
  for (const auto& c : cases) {
    // The directory is changed on the finished manager, so each case shows that the refresh itself
    // checks it, and does so before any request is sent.
    manager_->data_dir = c.dir;
    auto [result, log] = refresh();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Downloads, TwoProcessesRefreshingOneDirectory) {
  // Slow bodies, so that the two refreshes overlap.
  for (const auto& [path, body] : served_) server_.behave(path, R"({"trickle_ms": 80})");
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child reports through its exit status alone. It leaves with _exit so that it does not
      // run the fixture's destructors, which would remove the directory that the other processes
      // still use.
      auto result = ensure_data_files(*manager_, 2);
      ::_exit(result ? 0 : 1);
    }
  }
  // Both children share this one deadline of 90 seconds, so a deadlock between them ends as a
  // failed test and not as a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (pid_t child : children) {
    int status = -1;
    // With WNOHANG, waitpid returns 0 and leaves status untouched while the child runs. A status
    // still at -1 after the loop therefore means that the deadline passed; the child is then
    // killed and reaped, and the assertion fails because it did not exit by itself.
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status == -1) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The second refresh waited for the first and found everything in place.
  auto fetched = gets();
  std::sort(fetched.begin(), fetched.end());
  std::vector<std::string> expected;
  // The map yields its paths in sorted order, so the list matches the sorted GETs directly.
  // Equality means one GET for each file from the two processes together; a duplicate download
  // would make the lists differ.
  for (const auto& [path, body] : served_) expected.push_back(path);
  EXPECT_EQ(fetched, expected);
  for (const auto& [path, body] : served_) {
    const std::string name = path == kObscodes ? "obscodes_extended.json"
                             : path == kDebias ? "bias.dat"
                                               : fs::path(path).filename().string();
    auto meta = FileMeta::read_json(data() / (name + ".meta.json"));
    ASSERT_TRUE(meta) << name;
    EXPECT_EQ(meta->content_length, body.size());
    if (path != kObscodes && path != kDebias) {
      EXPECT_EQ(read_bytes(data() / name), body);
    }
  }
  EXPECT_EQ(FileMeta::read_json(data() / "gm_de440.tpc.meta.json")->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(read_bytes(data() / "bias.dat"), kBias);
  EXPECT_FALSE(has_temporaries(data()));
}

TEST(CacheLink, FollowsTheDataDirectory) {
  TempDir tmp;
  ScopedEnv env;
  // With XDG_CACHE_HOME set, the link is expected below that directory and not below HOME/.cache.
  env.set("HOME", (tmp.path() / "home").string()).set("XDG_CACHE_HOME", (tmp.path() / "cache").string());
  // A complete directory without sidecars needs no network at all.
  DataManager manager(tmp.path() / "data");
  debias_archive_location(manager);
  fs::create_directories(manager.data_dir);
  // In an empty directory this lists the files that tier 2 wants. One byte in each is enough,
  // since the refresh does not look into files that are present.
  for (const auto& name : missing_data_files(manager, 2)) write_bytes(manager.data_dir / name, "x");
  const fs::path link = tmp.path() / "cache" / "korvanis" / "data";

  fs::create_directories(link.parent_path());
  // The target "old" is never created, so this link dangles, and the refresh has to point it at
  // the data directory.
  fs::create_directory_symlink(tmp.path() / "old", link);
  ASSERT_TRUE(ensure_data_files(manager, 2));
  EXPECT_EQ(fs::read_symlink(link), manager.data_dir);

  // A link to another directory that exists is moved to this one; a link that
  // reaches this one through another name is left as it stands.
  fs::create_directories(tmp.path() / "other");
  fs::create_directory_symlink(manager.data_dir, tmp.path() / "alias");
  for (const auto& [target, kept] : {std::pair{tmp.path() / "other", false}, std::pair{tmp.path() / "alias", true}}) {
    fs::remove(link);
    fs::create_directory_symlink(target, link);
    ASSERT_TRUE(ensure_data_files(manager, 2));
    EXPECT_EQ(fs::read_symlink(link), kept ? target : manager.data_dir) << target;
  }

  // A relative data directory is linked by its absolute path.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  manager.data_dir = "data";
  fs::remove(link);
  // The result is kept and asserted only after the working directory is restored, so a failure
  // here cannot leave later tests running inside a temporary directory that is about to be
  // removed.
  auto relative = ensure_data_files(manager, 2);
  fs::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_EQ(fs::read_symlink(link), tmp.path() / "data");
  // The relative "data" would now be looked up under the restored working directory, so the
  // absolute path is put back before the last refresh.
  manager.data_dir = tmp.path() / "data";

  fs::remove(link);
  fs::create_directory(link);  // a real directory is left alone
  ASSERT_TRUE(ensure_data_files(manager, 2));
  EXPECT_FALSE(fs::is_symlink(link));
}

// An unknown length gets 21600 s, which is six hours. A known one gets a second for each 4096
// bytes, but not less than 120 s: 400 KiB would give 100 s and is raised to 120, while 4000 KiB
// gives 1000 s. A remainder of 4095 bytes adds nothing, since the division rounds down.
TEST(DownloadLimits, BodyTimeOutAndSizeLine) {
  HttpSettings s;
  EXPECT_EQ(body_timeout(std::nullopt, s), std::chrono::seconds(21600));
  EXPECT_EQ(body_timeout(400 * 1024, s), std::chrono::seconds(120));
  EXPECT_EQ(body_timeout(4000 * 1024, s), std::chrono::seconds(1000));
  EXPECT_EQ(body_timeout(4000 * 1024 + 4095, s), std::chrono::seconds(1000));
  EXPECT_EQ(size_line("de440.bsp", 1000ULL * 1048576), "  de440.bsp (1000.0 MB)\n");
  // A megabyte is 1048576 bytes here. 52428 bytes are just under 0.05 MB and print as 0.0; one
  // byte more is just over it and prints as 0.1.
  EXPECT_EQ(size_line("x", 52428), "  x (0.0 MB)\n");
  EXPECT_EQ(size_line("x", 52429), "  x (0.1 MB)\n");
}

TEST(CopyChunks, StopsWhenCancelled) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::string out;
  int reads = 0;
  // Hands out one byte at a time and never reports the end, so only the flag can stop the copy.
  // The flag goes up during the second read, yet that chunk is still written, which is why two
  // letters arrive and no third.
  auto reader = [&](std::span<std::byte> buffer) -> std::expected<std::size_t, std::string> {
    EXPECT_EQ(buffer.size(), 1024u * 1024u);
    if (++reads == 2) cancel->store(true);
    buffer[0] = std::byte{'a'};
    return 1;
  };
  auto writer = [&](std::span<const std::byte> bytes) -> std::expected<void, std::string> {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  EXPECT_EQ(copy_chunks(reader, writer, cancel).error(), DataError::cancelled());
  EXPECT_EQ(out, "aa");

  auto failing = [](std::span<std::byte>) -> std::expected<std::size_t, std::string> {
    return std::unexpected(std::string("disk on fire"));
  };
  // A null flag is accepted and means that the copy cannot be cancelled. The reader's own text
  // comes back behind the "I/O error: " prefix.
  EXPECT_EQ(copy_chunks(failing, writer, nullptr).error().to_string(), "I/O error: disk on fire");
}

}  // namespace
}  // namespace korvanis::data
