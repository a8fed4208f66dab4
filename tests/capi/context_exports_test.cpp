// The context exports where a host alone cannot look: kernel snapshots inside the
// engine, the generation counter and caches, and downloads from a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi/context_handle.h"
#include "data/context.h"
#include "data/helpers.h"
#include "forces/system.h"
#include "korvanis.h"
#include "sample_context.h"
#include "support/daf_writer.h"
#include "support/https_server.h"

namespace korvanis::capi {
namespace {

namespace fs = std::filesystem;
using testing::ContextPtr;
using testing::HttpsServer;
using testing::kDataDir;
using testing::kSample;
using testing::minimal_context;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;

// Calls the C exports and checks what they do behind the handle: engine_context gives access to
// the kernel snapshot, its generation and the caches, while downloads are judged by the files on
// disk and the server's request log. The ContextWithSpk tests add a kernel to a small context and
// compare it with a snapshot taken earlier or with a second, unchanged context. The Downloads
// tests share a fixture that isolates the environment, fills the server and then points the data
// settings at it. They arrange the server or environment first, call an export, and read the last
// error straight afterwards.
TEST(ContextWithSpk, AHeldSnapshotKeepsItsKernelsAndTheContextMovesOn) {
  ContextPtr ctx = minimal_context();
  ASSERT_TRUE(ctx);
  data::EngineContext& engine = *engine_context(ctx.get());
  // Fills the manifest cache, so that finding it empty later shows that the addition dropped it.
  ASSERT_TRUE(engine.kernel_manifest());  // computed and cached
  // The baseline for both halves of the test: a successful addition raises the generation by
  // exactly one, and a failed one leaves it there.
  const std::uint64_t generation = engine.ephemeris()->generation();
  const fs::path extra = kDataDir / "sb441-n16.bsp";

  // What a call in flight holds: the addition neither waits for it nor changes it.
  const std::shared_ptr<const kernels::EphemerisData> held = engine.ephemeris();
  EXPECT_EQ(korvanis_context_with_spk(ctx.get(), extra.c_str()), KORVANIS_OK) << korvanis_last_error();
  EXPECT_FALSE(held->spk().contains(2000001, 10));
  EXPECT_TRUE(engine.ephemeris()->spk().contains(2000001, 10));
  EXPECT_EQ(engine.ephemeris()->generation(), generation + 1);
  const std::vector<data::KernelEntry> kernels = {
      {data::KernelFile{kSample / "de405.bsp"}, data::KernelKind::Spk},
      {data::KernelFile{kSample / "gm_de405.tpc"}, data::KernelKind::Tpc},
      {data::KernelFile{extra}, data::KernelKind::Spk},
  };
  // The added file goes last, after the kernels the context was built from, so the list keeps the
  // loading order.
  EXPECT_EQ(engine.kernels(), kernels);
  // The next manifest is computed afresh, with the new file in it.
  EXPECT_FALSE(engine.cached_kernel_manifest());
  auto manifest = engine.kernel_manifest();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->size(), 3u);

  // A failed load changes nothing.
  const auto current = engine.ephemeris();
  EXPECT_EQ(korvanis_context_with_spk(ctx.get(), "/nonexistent.bsp"), KORVANIS_OPERATION_FAILED);
  // This compares shared pointers, not contents: after a failed load the engine must still hold
  // the very same snapshot, not an equal copy.
  EXPECT_EQ(engine.ephemeris(), current);
  EXPECT_EQ(engine.ephemeris()->generation(), generation + 1);
  EXPECT_EQ(engine.kernels(), kernels);
}

TEST(ContextWithSpk, AShortSegmentAnswersInsideItsDaysAndTheBaseOutside) {
  ContextPtr base = minimal_context();
  ContextPtr ctx = minimal_context();
  ASSERT_TRUE(base && ctx);
  // Eight days of the Earth about the Earth-Moon barycentre, at a fixed point.
  testing::DafWriter writer(testing::DafWriter::Kind::Spk);
  // SPK times are seconds past J2000, which is MJD 51544.5. MJD 60000 is therefore 8455.5 days, or
  // 730555200 seconds, and the eight days last 691200 seconds.
  const double init = (60000.0 - 51544.5) * 86400.0, length = 8 * 86400.0;
  // A single record covers the whole span, given by its midpoint and half length. One coefficient
  // per axis makes a constant polynomial, hence the fixed position and the zero velocity expected
  // below.
  writer.add_spk(399, 3, 1, 2, init, init + length,
                 testing::type2_words(init, length, {{init + length / 2, length / 2, {1.0e3}, {2.0e3}, {3.0e3}}}));
  const fs::path file = writer.write(testing::scratch_path("capi_earth_8_days.bsp"));
  ASSERT_EQ(korvanis_context_with_spk(ctx.get(), file.c_str()), KORVANIS_OK) << korvanis_last_error();
  EXPECT_EQ(engine_context(ctx.get())->ephemeris()->spk().state(399, 3, 60004.0),
            (kernels::State{1.0e3, 2.0e3, 3.0e3, 0.0, 0.0, 0.0}));

  // The segment runs from 60000 to 60008. The second and fourth epochs miss it by 0.01 day, about
  // 14 minutes, on either side, and 60004 is its midpoint.
  const double epochs[] = {45000.0, 59999.99, 60004.0, 60008.01};
  CStateResult want{}, got{};
  // The new segment only relates 399 to 3, so a state about 0 also needs the path from 3 to 0 out
  // of the base kernels.
  ASSERT_EQ(korvanis_get_states(base.get(), 399, 0, epochs, 4, 0, &want), KORVANIS_OK) << korvanis_last_error();
  ASSERT_EQ(korvanis_get_states(ctx.get(), 399, 0, epochs, 4, 0, &got), KORVANIS_OK) << korvanis_last_error();
  for (std::size_t i = 0; i < 4; ++i) {
    // The comparison is bit for bit, with no tolerance: outside its days the added segment must
    // not disturb even the last digit.
    const bool same = std::memcmp(want.states[i].state, got.states[i].state, sizeof got.states[i].state) == 0;
    // Equality is expected at three epochs and a difference at 60004.0, which shows that the new
    // segment is really used there.
    EXPECT_EQ(same, epochs[i] != 60004.0) << epochs[i];
  }
  korvanis_state_result_free(&want);
  korvanis_state_result_free(&got);
}

TEST(ContextWithSpk, TheCachedForceModelNeverBlocksAnAddition) {
  ContextPtr ctx = minimal_context();
  ASSERT_TRUE(ctx);
  data::EngineContext& engine = *engine_context(ctx.get());
  auto cache = [&](std::shared_ptr<const forces::BuiltSystemCore> system) {
    // The slot is touched only under its mutex. Each helper drops the lock on return, so it is not
    // held while an export runs.
    std::lock_guard lock(engine.od_mutex());
    // Stamps the entry with the current generation, so it counts as built from the kernels now in
    // place.
    engine.od_slot() = data::EngineContext::OdSystem{std::move(system), engine.ephemeris()->generation()};
  };
  auto cached = [&] {
    std::lock_guard lock(engine.od_mutex());
    return engine.od_slot().has_value();
  };

  // The cached system shares the kernels; it is released first.
  auto core = forces::build_dynamical_system_shared(*engine.ephemeris(), forces::ForceModelTier::Approximate,
                                                    coords::Frame::ICRF);
  ASSERT_TRUE(core) << core.error().message;
  cache(std::make_shared<const forces::BuiltSystemCore>(std::move(*core)));
  EXPECT_EQ(korvanis_context_with_spk(ctx.get(), (kDataDir / "sb441-n16.bsp").c_str()), KORVANIS_OK)
      << korvanis_last_error();
  EXPECT_FALSE(cached());

  // It is released even when the addition fails.
  cache(std::make_shared<const forces::BuiltSystemCore>());
  // The default-built system cached just before is enough, since only the slot being empty or
  // filled is checked.
  EXPECT_EQ(korvanis_context_with_spk(ctx.get(), "/nonexistent.bsp"), KORVANIS_OPERATION_FAILED);
  EXPECT_FALSE(cached());
}

// ---- downloads ---------------------------------------------------------------

// Catalogue paths on the servers, with the sample file each serves.
const std::vector<std::pair<std::string, std::string>> kPlainFiles = {
    {"/pub/naif/generic_kernels/spk/planets/de440.bsp", "de440.bsp"},
    {"/pub/naif/generic_kernels/pck/gm_de440.tpc", "gm_de440.tpc"},
    {"/pub/naif/generic_kernels/pck/earth_latest_high_prec.bpc", "earth_latest_high_prec.bpc"},
    {"/pub/naif/generic_kernels/pck/earth_620120_260806.bpc", "earth_620120_sample.bpc"},
    {"/pub/naif/generic_kernels/pck/earth_2026_260806_2126_predict.bpc", "earth_2025_sample_2126_predict.bpc"},
    {"/pub/naif/generic_kernels/pck/moon_pa_de440_200625.bpc", "moon_pa_de440_sample.bpc"},
    {"/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp", "sb441-n16.bsp"},
};
// These two are kept apart from the plain files because they are served compressed and stored
// unpacked, so the served bytes differ from the resulting file.
const std::string kObscodes = "/Extended_Files/obscodes_extended.json.gz";
const std::string kDebias = "/ftp/ssd/debias/debias_2018.tgz";

// The sample data directory served from a loopback server that the exports'
// data settings point at.
class Downloads : public ::testing::Test {
 protected:
  // The environment is redirected first, so that the user's own directories stay out of the test.
  // The settings come last because they need the running server's address.
  void SetUp() override {
    testing::isolate_user_environment(env_, tmp_.path() / "home");
    serve_sample_files();
    point_servers_at(server_.base());
  }

  // Also called between failure cases to undo their changes: it puts back every path, whether it
  // was removed or overwritten.
  void serve_sample_files() {
    // The served name and the sample name may differ: earth_620120_260806.bpc is answered with the
    // bytes of earth_620120_sample.bpc.
    for (const auto& [url_path, name] : kPlainFiles) server_.put(url_path, read_bytes(kDataDir / name));
    server_.put(kObscodes, testing::gzip(read_bytes(kDataDir / "obscodes_extended.json")));
    // The archive member sits under debias/, yet the download is expected to place bias.dat
    // directly in the data directory.
    server_.put(kDebias, testing::gzip(testing::tar({{"debias/bias.dat", read_bytes(kDataDir / "bias.dat")}})));
  }
  // Puts default settings back, so later tests do not inherit the address of a server that is
  // gone.
  void TearDown() override { set_data_settings({}); }

  void point_servers_at(const std::string& base) {
    auto settings = testing::loopback_settings<data::DataSettings>(base, server_.ca_bundle());
    set_data_settings(std::move(settings));
  }

  // Runs `body` with the progress lines on standard error captured and dropped.
  template <class F>
  auto quietly(F&& body) {
    ::testing::internal::CaptureStderr();
    // Capture covers the call alone, so failure messages streamed afterwards still reach the real
    // standard error. GoogleTest allows one capture at a time, so calls to this helper must not
    // nest or overlap.
    auto result = body();
    ::testing::internal::GetCapturedStderr();
    return result;
  }

  static std::vector<std::string> missing_names() {
    CMissingDataFiles m{};
    EXPECT_EQ(korvanis_missing_data_files(&m), KORVANIS_OK);
    std::vector<std::string> out(m.names, m.names + m.count);
    korvanis_missing_data_files_free(&m);
    return out;
  }

  // Members are destroyed in reverse order: the server goes first and the temporary directory
  // last, after the environment that points into it.
  TempDir tmp_;
  ScopedEnv env_;
  HttpsServer server_;
};

TEST_F(Downloads, FillsADirectoryThatStrictOfflineThenAccepts) {
  const fs::path dir = tmp_.path() / "fresh";
  EXPECT_EQ(quietly([&] { return korvanis_download_data(dir.c_str()); }), KORVANIS_OK) << korvanis_last_error();
  EXPECT_EQ(read_bytes(dir / "de440.bsp"), read_bytes(kDataDir / "de440.bsp"));
  EXPECT_EQ(read_bytes(dir / "earth_620120_260806.bpc"), read_bytes(kDataDir / "earth_620120_sample.bpc"));
  EXPECT_EQ(read_bytes(dir / "obscodes_extended.json"), read_bytes(kDataDir / "obscodes_extended.json"));
  EXPECT_EQ(read_bytes(dir / "bias.dat"), read_bytes(kDataDir / "bias.dat"));
  EXPECT_FALSE(fs::exists(dir / "EGM2008.gfc"));  // a FULL-tier file

  // With refresh off nothing can be fetched, so a context is built only if the download left every
  // file this tier requires.
  const CDataDirOptions offline{KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  ContextPtr ctx(korvanis_context_from_data_dir_with(dir.c_str(), &offline));
  EXPECT_TRUE(ctx) << korvanis_last_error();

  // A second run only asks whether the two changing files changed.
  server_.clear_requests();
  // The log was cleared just before, so it holds the requests of this second run alone.
  EXPECT_EQ(quietly([&] { return korvanis_download_data(dir.c_str()); }), KORVANIS_OK) << korvanis_last_error();
  const std::vector<std::string> requests = server_.requests();
  // Needed because the loop below would pass on an empty log, which would hide a run that never
  // asked the server.
  EXPECT_FALSE(requests.empty());
  for (const std::string& r : requests) EXPECT_TRUE(r.starts_with("HEAD ")) << r;
}

TEST_F(Downloads, ContextConstructionDownloadsUnlessOffline) {
  const fs::path dir = tmp_.path() / "by-context";
  const CDataDirOptions offline{KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_DEFAULT};
  EXPECT_FALSE(korvanis_context_from_data_dir_with(dir.c_str(), &offline));
  EXPECT_TRUE(std::string(korvanis_last_error()).starts_with("Missing data files: de440.bsp, ")) << korvanis_last_error();
  // Refusing to refresh must happen without a single request, not after a failed attempt.
  EXPECT_TRUE(server_.requests().empty());

  // The same directory, still without its files, now succeeds because this call refreshes by
  // default.
  ContextPtr ctx(quietly([&] { return korvanis_context_from_data_dir(dir.c_str()); }));
  EXPECT_TRUE(ctx) << korvanis_last_error();
  EXPECT_TRUE(fs::exists(dir / "sb441-n16.bsp"));

  // The directory is complete by now, so these rounds check that other tiers accept it, once with
  // the default refresh and once with refresh requested.
  for (const CDataDirOptions options : {CDataDirOptions{KORVANIS_DATA_REFRESH_DEFAULT, KORVANIS_DATA_TIER_BASIC},
                                        CDataDirOptions{KORVANIS_DATA_REFRESH_ON, KORVANIS_DATA_TIER_APPROXIMATE}}) {
    ContextPtr again(quietly([&] { return korvanis_context_from_data_dir_with(dir.c_str(), &options); }));
    EXPECT_TRUE(again) << korvanis_last_error();
  }
}

TEST_F(Downloads, NullDirectoryMeansTheDefaultOne) {
  const fs::path dir = tmp_.path() / "from-env";
  env_.set("KORVANIS_DATA_DIR", dir.string());
  EXPECT_EQ(quietly([] { return korvanis_download_data(nullptr); }), KORVANIS_OK) << korvanis_last_error();
  EXPECT_TRUE(fs::exists(dir / "gm_de440.tpc"));

  // The first variable is unset so that XDG_DATA_HOME decides. Here korvanis/data is appended to
  // the value, whereas KORVANIS_DATA_DIR is used as it stands.
  env_.set("KORVANIS_DATA_DIR", std::nullopt).set("XDG_DATA_HOME", (tmp_.path() / "xdg").string());
  EXPECT_EQ(quietly([] { return korvanis_download_data(nullptr); }), KORVANIS_OK) << korvanis_last_error();
  EXPECT_TRUE(fs::exists(tmp_.path() / "xdg" / "korvanis" / "data" / "gm_de440.tpc"));
}

TEST_F(Downloads, FailuresReportTheirKindsStatus) {
  const fs::path blocker = tmp_.path() / "a-file";
  testing::write_bytes(blocker, "not a directory");
  // Picks the last entry of kPlainFiles by position, so reordering that list changes which file
  // this case removes.
  const std::string sb441 = kPlainFiles[6].first;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    fs::path dir;
    std::int32_t status;
    std::string text;
    // What the directory still lacks; none for a directory refused as such.
    std::vector<std::string> missing;
  };
  // The missing lists reflect the download order, which stops at the first failure. Losing
  // sb441-n16.bsp leaves it and the two compressed files absent, while a corrupt obscodes stream
  // comes one step later and leaves two. Each case has its own path, so files from an earlier case
  // cannot shorten its list.
  const std::vector<Case> cases = {
      {"file not served", [&] { server_.remove(sb441); }, tmp_.path() / "d1", KORVANIS_OPERATION_FAILED,
       "Data download failed: GET " + server_.base() + sb441 + ": The requested URL returned error: 404",
       {"sb441-n16.bsp", "obscodes_extended.json", "bias.dat"}},
      {"corrupt stream", [&] { server_.put(kObscodes, "not gzip"); }, tmp_.path() / "d2",
       KORVANIS_ALLOCATION_FAILED, "I/O error: corrupt gzip stream: incorrect header check",
       {"obscodes_extended.json", "bias.dat"}},
      {"not a directory", [] {}, blocker, KORVANIS_ALLOCATION_FAILED,
       "I/O error: data directory " + blocker.string() + " exists but is not a directory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs just before the call rather than when the table is built, so one case's change to the
    // server does not affect another.
    c.arrange();
    EXPECT_EQ(quietly([&] { return korvanis_download_data(c.dir.c_str()); }), c.status);
    EXPECT_EQ(korvanis_last_error(), c.text);
    // The directory refused as such must give an empty list, which also shows that the names from
    // the previous case were cleared.
    EXPECT_EQ(missing_names(), c.missing);
    serve_sample_files();
  }
}

TEST_F(Downloads, UnreachableServerInAFreshDirectory) {
  // Nothing listens on port 1 of the loopback interface: an offline machine.
  point_servers_at("https://127.0.0.1:1");
  const fs::path dir = tmp_.path() / "offline";
  EXPECT_EQ(quietly([&] { return korvanis_download_data(dir.c_str()); }), KORVANIS_OPERATION_FAILED);
  // The detail is curl's, with the time it took.
  const std::string prefix =
      "Data download failed: GET https://127.0.0.1:1/pub/naif/generic_kernels/spk/planets/de440.bsp: ";
  EXPECT_TRUE(std::string(korvanis_last_error()).starts_with(prefix)) << korvanis_last_error();
  // A failed transfer must not leave a file under the final name, where a later run could take it
  // for a finished one.
  EXPECT_FALSE(fs::exists(dir / "de440.bsp"));

  // A context construction with refresh fails the same way.
  EXPECT_FALSE(quietly([&] { return korvanis_context_from_data_dir(dir.c_str()); }));
  EXPECT_TRUE(std::string(korvanis_last_error()).starts_with(prefix)) << korvanis_last_error();
}

// A refresh waiting on a server holds up other refreshes only: building from
// files already present, from explicit kernels and adding a kernel go on.
TEST_F(Downloads, AStalledRefreshHoldsUpNoOtherContextBuild) {
  const std::string& de440 = kPlainFiles[0].first;
  // The first catalogue file is held back, so the refresh stays in its first request and has
  // stored nothing yet.
  server_.behave(de440, R"({"stall": "head"})");
  const fs::path dir = tmp_.path() / "stalled";
  ::testing::internal::CaptureStderr();
  // Standard error is captured once around both threads instead of through quietly, whose own
  // capture would clash with this one.
  std::atomic<bool> refreshed{false};
  // The flag is set once construction returns, whether it succeeded or failed, so false means the
  // call is still running.
  std::thread refreshing([&] {
    ContextPtr ctx(korvanis_context_from_data_dir(dir.c_str()));
    refreshed = true;
  });
  // Bounded wait for the refresh to reach the server, where it stays.
  for (int i = 0; i < 400 && server_.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The wait lasts at most 400 steps of 25 ms, about ten seconds. Exactly one request shows that
  // the refresh is stuck on the first file.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"GET " + de440});

  const CDataDirOptions offline{KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  // Uses the complete sample directory with refresh off, so this build needs nothing from the
  // stalled server.
  ContextPtr built(korvanis_context_from_data_dir_with(kDataDir.c_str(), &offline));
  EXPECT_TRUE(built) << korvanis_last_error();
  ContextPtr minimal = minimal_context();
  ASSERT_TRUE(minimal);
  EXPECT_EQ(korvanis_context_with_spk(minimal.get(), (kDataDir / "sb441-n16.bsp").c_str()), KORVANIS_OK)
      << korvanis_last_error();
  // Checked before the release: the builds above prove something only if the refresh was still
  // waiting when they finished.
  EXPECT_FALSE(refreshed.load());

  // Released, the stalled request ends without an answer and the refresh fails.
  server_.behave(de440, "");
  // The join must follow the release, or it would wait for a request that the server is still
  // holding.
  refreshing.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refreshed.load());
}

}  // namespace
}  // namespace korvanis::capi
