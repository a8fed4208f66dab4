// The web-service clients through their C exports, against the loopback HTTPS
// server: normal, error, stalled, truncated and oversized answers; the cache
// keyed per service and parameters; answers that fail their checks not kept.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "data/web_clients.h"
#include "korvanis.h"
#include "support/https_server.h"

namespace korvanis::data {
namespace {

using testing::HttpsServer;
using testing::TempDir;
namespace fs = std::filesystem;

// Answer layouts from the services' public descriptions (ssd-api.jpl.nasa.gov/doc/).
const char* const kRadarAnswer = R"({"signature":{"version":"1.0"},"count":"1",
  "fields":["des","epoch","value","sigma","units","freq","rcvr","xmit","bp"],
  "data":[["1566","2015-06-13 01:00:00","123456789.5","0.5","us","8560","-14","-14","C"]]})";

// rmsdec is the text "nan", which has to arrive as a NaN double, while nstars is a bare JSON
// number beside numbers sent as text. The tests thus meet both ways of writing a number in a
// single row.
const char* const kMpcAnswer = R"([{"ADES_DF":[{"permid":"1566","obstime":"2015-06-13T01:00:00.000Z",
  "stn":"F51","ra":"12.5","dec":"-3.25","rmsra":"0.1","rmsdec":"nan","mode":"CCD","nstars":12}]}])";

// A 7x7 covariance: the six elements and A2 (n given as text, as the service does).
std::string sbdb_answer(const std::string& cov_epoch, const std::string& labels) {
  // The arguments are pasted in as they stand: cov_epoch lands between quotes, labels must already
  // be a JSON array. The orbit and the covariance carry slightly different elements (q 0.339
  // against 0.338, i 11.35 against 11.34), so a test can tell which set a state was built from.
  // The seventh row and column hold 0.61 to 0.66, a different number per element, so a wrong
  // reordering shows up.
  return R"({"object":{"fullname":" 2P/Encke "},
  "orbit":{"orbit_id":"K242/3","epoch":"2460600.5",
    "elements":[{"name":"e","value":"0.848"},{"name":"q","value":"0.339"},{"name":"tp","value":"2460200.25"},
                {"name":"om","value":"334.2"},{"name":"w","value":"187.3"},{"name":"i","value":"11.35"}],
    "model_pars":[{"name":"A2","value":"-2.5E-10","sigma":"1E-12","n":"1"}],
    "covariance":{"epoch":")" + cov_epoch + R"(","labels":)" + labels + R"(,
      "elements":[{"name":"e","value":"0.849"},{"name":"q","value":"0.338"},{"name":"tp","value":"2460200.5"},
                  {"name":"om","value":"334.1"},{"name":"w","value":"187.2"},{"name":"i","value":"11.34"}],
      "data":[[1,0.1,0.2,0.3,0.4,0.5,0.61],[0.1,2,0,0,0,0,0.62],[0.2,0,3,0,0,0,0.63],[0.3,0,0,4,0,0,0.64],
              [0.4,0,0,0,5,0,0.65],[0.5,0,0,0,0,6,0.66],[0.61,0.62,0.63,0.64,0.65,0.66,"7.5E-24"]]}},
  "phys_par":[{"name":"H","value":"14.4","sigma":"0.5"}]})";
}
// The order follows the rows of the data matrix and the covariance's element list; node and peri
// here label what that list names om and w. Tests that need refused labels pass their own array
// instead.
const char* const kLabels = R"(["e","q","tp","node","peri","i","A2"])";

// The doubled backslashes leave a literal \n in the text, because it is pasted into a JSON string
// and the JSON parser turns it into the line break. The row has 17 columns and a trailing comma,
// and its JD 2460000.5 is MJD 60000.0, the time run() asks for.
const char* const kHorizonsResult =
    "*****\\nTarget body name: 433 Eros (A898 PA)     {source: JPL#659}\\n"
    "$$SOE\\n"
    " 2460000.500000000, , , 120.5, -10.25, 36.0, -7.2, 11.2, 0.3, 1.5, 0.1, 0.8, -5.5, 6.65, 110.0, /T, 30.0,\\n"
    "$$EOE\\n";

// Position components are 1, 2, 3 and velocity components 0.004, 0.005, 0.006, so a swapped axis
// or a mix-up of the two vectors changes a checked number. The line breaks are JSON escapes here
// too.
const char* const kVectorsResult =
    "$$SOE\\n2460000.500000000 = A.D. 2023-Feb-25 00:00:00.0000 TDB \\n"
    " X = 1.0E+00 Y = 2.0E+00 Z = 3.0E+00\\n VX= 4.0E-03 VY= 5.0E-03 VZ= 6.0E-03\\n$$EOE\\n";

// Points the process-wide service settings at a loopback server owned by the fixture and offers
// one entry, run(), to all five exports. GoogleTest builds a new fixture for each test, so the
// server, the temporary directory and the result fields start fresh. Tests shape the answers with
// server.put() and server.behave(), call run(), then look at its status, the fields it filled, the
// last error text and the requests the server saw.
class WebClients : public ::testing::Test {
 protected:
  // Also called in the middle of a test to go back to the standard settings and answers. It starts
  // from a default WebServiceSettings, so limits changed by a test are dropped, but it neither
  // resets the server's behaviours nor clears its recorded requests; a test has to do that itself.
  void SetUp() override {
    WebServiceSettings s;
    // All services share one base address, so the path alone decides which answer is served. Both
    // Horizons exports use the same path and therefore the same stored answer.
    s.horizons = s.small_body_database = s.radar_astrometry = s.observations = server.base();
    s.ca_bundle = server.ca_bundle();
    s.connect = std::chrono::milliseconds(5000);
    s.total = std::chrono::milliseconds(20000);
    set_web_service_settings(s);
    server.put("/sb_radar.api", kRadarAnswer);
    server.put("/api/get-obs", kMpcAnswer);
    server.put("/sbdb.api", sbdb_answer("2460600.5", kLabels));
    server.put("/api/horizons.api", std::string(R"({"result":")") + kHorizonsResult + "\"}");
  }
  // The settings outlive the fixture, so they are put back to the defaults; otherwise later tests
  // in the process would still point at a server that is gone.
  void TearDown() override { set_web_service_settings({}); }

  // Runs export `which` (0 Horizons, 1 vectors, 2 MPC, 3 radar, 4 SBDB) with `name`; the status.
  int32_t run(int which, const char* name, const char* cache_dir = nullptr) {
    const char* names[] = {name};
    // MJD 60000.0 is JD 2460000.5, the epoch in the canned table. The vectors call below uses
    // 60000.5 instead, which gives the two Horizons requests different times.
    const double times[] = {60000.0};
    switch (which) {
      case 0: {
        CEphemerisResult r{};
        int32_t s = korvanis_query_horizons(names, 1, "500", times, 1, cache_dir, &r);
        // Entries are read only after status 0, and before the free below. After a failure the two
        // fields keep what an earlier call left in them.
        if (s == 0) ephemeris_ra = r.entries[0].ra_deg, ephemeris_epoch = r.entries[0].epoch_mjd_tdb;
        korvanis_ephemeris_result_free(&r);
        return s;
      }
      // Writes straight into the fixture's arrays and returns no list, so there is nothing to free
      // and count is left as it was.
      case 1: return korvanis_query_horizons_vectors(name, cache_dir, position, velocity, 60000.5);
      case 2: {
        COpticalObservation* obs = nullptr;
        size_t n = 0;
        int32_t s = korvanis_query_observations(names, 1, cache_dir, &obs, &n);
        count = n;
        // The numbers are copied out because the rows are released on the next line. With no rows
        // both fields keep their former values, and the guard keeps obs[0] from being read.
        if (n > 0) optical_ra = obs[0].ra, optical_rmsdec = obs[0].rms_dec;
        korvanis_observations_free(obs, n);
        return s;
      }
      case 3: {
        CRadarObservation* obs = nullptr;
        size_t n = 0;
        int32_t s = korvanis_query_radar(names, 1, cache_dir, &obs, &n);
        count = n;
        korvanis_radar_observations_free(obs, n);
        return s;
      }
      // Takes 4 and any other number, so a mistyped service number silently becomes an SBDB query.
      default: {
        COrbitsBatch b{};
        int32_t s = korvanis_query_sbdb(names, 1, cache_dir, &b);
        count = b.count;
        korvanis_orbits_batch_free(&b);
        return s;
      }
    }
  }

  HttpsServer server;
  TempDir tmp;
  // Kept across calls, so a test can run failing queries after a good one and still check what the
  // good one delivered.
  double position[3] = {}, velocity[3] = {};
  double ephemeris_ra = 0, ephemeris_epoch = 0, optical_ra = 0, optical_rmsdec = 0;
  // Set by the MPC, radar and SBDB branches of run(), whatever their status; the two Horizons
  // branches do not touch it.
  size_t count = 0;
};

// Ties the number run() understands to the path served and to the text that opens this service's
// error messages, so one loop can cover every export.
struct Service {
  int which;
  const char* path;
  const char* failure_prefix;
};
// Each entry stands at the index equal to its `which`; the nesting test picks entries by index, so
// the order matters.
const Service kServices[] = {{0, "/api/horizons.api", "Horizons query failed: "},
                             {1, "/api/horizons.api", "Horizons vectors query failed: "},
                             {2, "/api/get-obs", "MPC query failed: "},
                             {3, "/sb_radar.api", "JPL sb_radar query failed: "},
                             {4, "/sbdb.api", "SBDB query failed: "}};

// Takes each service through a good answer, an HTTP error status, a cut-off body, a body over the
// cap and a stalled server. Settings and behaviours changed for one service are undone before the
// next, and the values read by the good calls are checked after the loop.
TEST_F(WebClients, EveryExportReadsItsAnswerAndReportsEachTransportFault) {
  server.put("/api/horizons.api", std::string(R"({"result":")") + kHorizonsResult + "\"}");
  for (const Service& svc : kServices) {
    SCOPED_TRACE(svc.path);
    // The path still holds the observer table from the previous round, which has no vector
    // components. The SetUp() at the end of the round puts the table back.
    if (svc.which == 1) server.put(svc.path, std::string(R"({"result":")") + kVectorsResult + "\"}");
    EXPECT_EQ(run(svc.which, "433"), 0) << korvanis_last_error();

    // The behaviour is a JSON instruction to the test server; the text is what must follow the
    // service's own prefix in the error.
    struct Fault {
      const char* behaviour;
      const char* text;
    };
    const Fault faults[] = {{R"({"status": 500})", "HTTP error: "},
                            {R"({"truncate": true})", "HTTP error: "}};
    for (const Fault& f : faults) {
      server.behave(svc.path, f.behaviour);
      // -2 stands for a query that failed once it was under way; arguments refused beforehand give
      // -1, as later tests show.
      EXPECT_EQ(run(svc.which, "433"), -2);
      // rfind with start position 0 can match only at the beginning, so this is a starts-with
      // test. The rest of the message is left open.
      EXPECT_EQ(std::string(korvanis_last_error()).rfind(std::string(svc.failure_prefix) + f.text, 0), 0u)
          << korvanis_last_error();
      // An empty behaviour restores normal service. Left in place, the fault would mask the body
      // cap checked next.
      server.behave(svc.path, "");
    }
    // A body over the cap is refused while it arrives.
    WebServiceSettings capped = web_service_settings();
    // Every canned answer is longer than 64 bytes, so the limit is hit for each service while the
    // server itself behaves normally.
    capped.max_body_bytes = 64;
    set_web_service_settings(capped);
    EXPECT_EQ(run(svc.which, "433"), -2);
    EXPECT_EQ(std::string(korvanis_last_error()),
              std::string(svc.failure_prefix) + "HTTP error: answer body exceeds the limit of 64 bytes");
    // A server that never answers is given up after the total time-out.
    WebServiceSettings quick = web_service_settings();
    // web_service_settings() returned the settings now in force, which still carry the 64-byte
    // cap. It is raised to 1048576 bytes so that the stall, not the size, ends the query.
    quick.max_body_bytes = 1 << 20;
    // The total limit has to cover the wait for a first byte: the connection succeeds, so the 5 s
    // connect limit would never end this one.
    quick.total = std::chrono::milliseconds(300);
    set_web_service_settings(quick);
    server.behave(svc.path, R"({"stall": "head"})");
    EXPECT_EQ(run(svc.which, "433"), -2);
    // Only a fragment is matched, because libcurl's time-out message also gives the elapsed time,
    // which varies from run to run.
    EXPECT_NE(std::string(korvanis_last_error()).find("timed out"), std::string::npos) << korvanis_last_error();
    server.behave(svc.path, "");
    // Drops the 300 ms limit and restores every standard answer. Without it the next service would
    // start with a time-out too short to rely on.
    SetUp();
  }
  // These come from the second round's good answer. Failing queries ran after it, so the checks
  // also require that a failure leaves position and velocity alone.
  EXPECT_DOUBLE_EQ(position[2], 3.0);
  EXPECT_DOUBLE_EQ(velocity[0], 0.004);
  EXPECT_EQ(optical_ra, 12.5);
  // The text "nan" in rmsdec reads as NaN and does not make the row an error.
  EXPECT_TRUE(std::isnan(optical_rmsdec));
}

// Each service reports trouble in its own shape, and the message must carry the service's prefix,
// the name asked for and the service's text. The code is shown as it was sent: the radar answer's
// "400" is text and keeps its quotes, the SBDB's 400 is a number and has none. Horizons has no
// error member, so a result without a table becomes the text, with its final line break removed.
TEST_F(WebClients, ServiceErrorAnswersCarryTheirTexts) {
  server.put("/sb_radar.api", R"({"code":"400","message":"invalid designation"})");
  EXPECT_EQ(run(3, "x"), -2);
  EXPECT_STREQ(korvanis_last_error(), "JPL sb_radar query failed: API error: x: invalid designation (code \"400\")");
  server.put("/sbdb.api", R"({"code":400,"message":"specified object was not found"})");
  EXPECT_EQ(run(4, "x"), -2);
  EXPECT_STREQ(korvanis_last_error(), "SBDB query failed: API error: x: specified object was not found (code 400)");
  server.put("/api/get-obs", R"([{"error":"no such object"}])");
  EXPECT_EQ(run(2, "x"), -2);
  EXPECT_STREQ(korvanis_last_error(), "MPC query failed: API error: x: no such object");
  server.put("/api/horizons.api", R"({"result":"No ephemeris for target \"x\"\n"})");
  EXPECT_EQ(run(0, "x"), -2);
  EXPECT_STREQ(korvanis_last_error(), "Horizons query failed: API error: x: No ephemeris for target \"x\"");
}

// Without a declared length the cap holds as the chunks arrive: an answer of
// exactly the cap is read, one byte more is refused.
TEST_F(WebClients, ChunkedAnswersWithoutALengthAreCapped) {
  // Measured from the canned answer itself, so the boundary stays exact if that text is edited.
  const std::size_t size = std::string_view(kRadarAnswer).size();
  server.behave("/sb_radar.api", R"({"chunked": true})");
  WebServiceSettings capped = web_service_settings();
  capped.max_body_bytes = size;
  set_web_service_settings(capped);
  EXPECT_EQ(run(3, "1566"), 0) << korvanis_last_error();
  EXPECT_EQ(count, 1u);
  // One byte below the answer's size, so the same body now has to fail at its last byte.
  capped.max_body_bytes = size - 1;
  set_web_service_settings(capped);
  EXPECT_EQ(run(3, "1566"), -2);
  EXPECT_EQ(std::string(korvanis_last_error()),
            "JPL sb_radar query failed: HTTP error: answer body exceeds the limit of " + std::to_string(size - 1) +
                " bytes");
}

// A redirect is followed only to HTTPS: a move to plain HTTP would send the
// query, and take the answer, unprotected.
TEST_F(WebClients, RedirectsAreFollowedOnlyToHttps) {
  // The good answer is stored only under the new path's behaviour-free entry, so one row read back
  // means the redirect was really followed.
  server.put("/moved.api", kRadarAnswer);
  server.behave("/sb_radar.api", R"({"status": 302, "location": ")" + server.base() + R"(/moved.api"})");
  EXPECT_EQ(run(3, "1566"), 0) << korvanis_last_error();
  EXPECT_EQ(count, 1u);
  // Forgets the two requests of the followed redirect, so the count below belongs to the refused
  // one alone.
  server.clear_requests();
  server.behave("/sb_radar.api", R"({"status": 302, "location": "http://127.0.0.1:9/moved.api"})");
  EXPECT_EQ(run(3, "1566"), -2);
  // The part after "HTTP error: " is libcurl's own wording, so this comparison also depends on the
  // libcurl in use.
  EXPECT_STREQ(korvanis_last_error(),
               "JPL sb_radar query failed: HTTP error: Protocol \"http\" not supported or disabled in libcurl");
  // The one request is the query that received the 302; the move itself was not followed.
  EXPECT_EQ(server.requests().size(), 1u);
  // A service set to plain HTTP is not asked at all.
  WebServiceSettings plain = web_service_settings();
  // Nothing needs to listen at this address: the expected error is about the protocol, not a
  // failed connection.
  plain.radar_astrometry = "http://127.0.0.1:9";
  set_web_service_settings(plain);
  EXPECT_EQ(run(3, "1566"), -2);
  EXPECT_STREQ(korvanis_last_error(),
               "JPL sb_radar query failed: HTTP error: Protocol \"http\" not supported or disabled in libcurl");
}

// The request log is what shows where an answer came from: an empty log after clear_requests()
// means the cache, one entry means the service was asked.
TEST_F(WebClients, CacheKeysNameTheServiceAndFailedAnswersAreNotKept) {
  const std::string dir = (tmp.path() / "cache").string();
  // One designation through two services sharing the directory: each gets its own answer.
  EXPECT_EQ(run(3, "1566", dir.c_str()), 0);
  // Both queries yield a count of 1, so it is the matching success of the SBDB call that shows it
  // did not get the radar entry: a radar table has no orbit to read.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(run(4, "1566", dir.c_str()), 0) << korvanis_last_error();
  EXPECT_EQ(count, 1u);
  server.clear_requests();
  EXPECT_EQ(run(3, "1566", dir.c_str()), 0);
  EXPECT_EQ(run(4, "1566", dir.c_str()), 0);
  // Both answers now come from the directory. A shared entry for the two services would already
  // have broken the SBDB call above.
  EXPECT_TRUE(server.requests().empty());
  // Another parameter is another entry.
  EXPECT_EQ(run(3, "433", dir.c_str()), 0);
  EXPECT_EQ(server.requests().size(), 1u);

  // Answers that fail their checks are asked for again.
  const std::pair<const char*, const char*> failing[] = {
      {"/api/get-obs", "[]"}, {"/sbdb.api", "{}"}, {"/sb_radar.api", "{}"}};
  for (const auto& [path, body] : failing) {
    SCOPED_TRACE(path);
    server.put(path, body);
    // Turns the path back into run()'s number; whatever is neither of the first two is the radar
    // service.
    const int which = std::string(path) == "/api/get-obs" ? 2 : std::string(path) == "/sbdb.api" ? 4 : 3;
    // The status is left unchecked, since only the keeping matters here. 99942 was not asked for
    // earlier in this test, so no good entry can answer in its place.
    run(which, "99942", dir.c_str());
    server.clear_requests();
    // Same name and same directory as the call before. Had the first answer been stored, this call
    // would send nothing and the count below would be 0.
    run(which, "99942", dir.c_str());
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // A result without a $$SOE table is an error for Horizons, and the second call must reach the
  // server again.
  server.put("/api/horizons.api", R"({"result":"header only\n"})");
  EXPECT_EQ(run(0, "99942", dir.c_str()), -2);
  server.clear_requests();
  EXPECT_EQ(run(0, "99942", dir.c_str()), -2);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A cache directory that would put the answers into the working directory or
// drop them unsaid is refused by every export before anything is asked.
TEST_F(WebClients, UnusableCacheDirectoriesAreRefusedBeforeAnyRequest) {
  const auto file = tmp.path() / "file";
  std::ofstream(file) << "x";
  const std::string dangling = (tmp.path() / "dangling").string();
  // The link exists while its target does not. A check that follows links would report the path as
  // missing, so the link itself has to be looked at.
  fs::create_symlink(tmp.path() / "nowhere", dangling);
  // A path below a regular file cannot be made, and the operating system's reason, "Not a
  // directory", is passed on in the message.
  const std::string in_file = (file / "cache").string();
  const std::pair<std::string, std::string> cases[] = {
      {"", "cache_dir is empty: name a directory, or pass NULL for no cache"},
      {file.string(), "cache_dir \"" + file.string() + "\" exists and is not a directory"},
      {dangling, "cache_dir \"" + dangling + "\" exists and is not a directory"},
      {in_file, "cache_dir \"" + in_file + "\" cannot be created: Not a directory"}};
  for (const Service& svc : kServices) {
    for (const auto& [dir, text] : cases) {
      SCOPED_TRACE(std::string(svc.path) + " with " + dir);
      // -1 is the status for a refused argument, and it must be the same for all five exports,
      // whichever service they would have asked.
      EXPECT_EQ(run(svc.which, "433", dir.c_str()), -1);
      EXPECT_EQ(korvanis_last_error(), text);
    }
  }
  // Checked once after both loops: 5 exports times 4 directories, and not one request.
  EXPECT_TRUE(server.requests().empty());
  // The refusals must not have replaced what stood at the path: the file is still a file and the
  // link still a link.
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(fs::is_symlink(dangling));
  // A directory missing with its parents is made.
  const std::string fresh = (tmp.path() / "a" / "b").string();
  EXPECT_EQ(run(3, "1566", fresh.c_str()), 0) << korvanis_last_error();
  // One query leaves exactly one directory entry, so no temporary or helper file stays beside the
  // stored answer.
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh), fs::directory_iterator()), 1);
}

TEST_F(WebClients, NamesTravelEncodedAndQuotesAreRefused) {
  // The blank and the ampersand are the point: sent raw, "&" would end the COMMAND parameter and
  // the rest of the name would be read as another one.
  EXPECT_EQ(run(0, "2024 YR4 & x"), 0) << korvanis_last_error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // %27 is the single quote that encloses the command, %20 a blank and %26 the ampersand. The
  // closing & shows that nothing more belongs to the value.
  EXPECT_NE(requests[0].find("COMMAND=%272024%20YR4%20%26%20x%27&"), std::string::npos) << requests[0];
  // MJD 60000.0 + 2400000.5 = JD 2460000.5, written with ten decimals; the vectors query further
  // down writes eight.
  EXPECT_NE(requests[0].find("TLIST=2460000.5000000000&"), std::string::npos) << requests[0];
  server.clear_requests();
  // The state query's one epoch, MJD 60000.5, as a Julian date (the answer,
  // an ephemeris table, is not a state: only the request counts here).
  run(1, "433");
  // ASSERT, not EXPECT, because the next line indexes the first request and must not run on an
  // empty list.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("TLIST=2460001.00000000&"), std::string::npos) << server.requests()[0];
  server.clear_requests();
  // The request log was just cleared. This refusal and the three after it must leave it empty,
  // which is checked once at the end of the group.
  EXPECT_EQ(run(2, "a\"b"), -1);
  EXPECT_STREQ(korvanis_last_error(), "invalid designation[0]: holds a quote");
  // The single quote would close the quoted COMMAND early and let the remainder act as further
  // input, so it is refused instead of encoded.
  EXPECT_EQ(run(0, "1'; x"), -1);
  EXPECT_EQ(run(1, "1\nx"), -1);
  EXPECT_STREQ(korvanis_last_error(), "invalid command: holds a control character");
  // Called directly because run() always passes 60000.5 and so cannot offer a NaN epoch.
  EXPECT_EQ(korvanis_query_horizons_vectors("399", nullptr, position, velocity, NAN), -1);
  EXPECT_STREQ(korvanis_last_error(), "epoch_mjd_tdb is not finite: NaN");
  EXPECT_TRUE(server.requests().empty());
  // The observation service's body is serialised JSON.
  EXPECT_EQ(run(2, "2024 YR4\\"), 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find(R"({"desigs":["2024 YR4\\"],"output_format":["ADES_DF"]})"),
            std::string::npos)
      << server.requests()[0];
}

// The table's epoch is TT while the entry's is TDB, and the two differ by little more than a
// millisecond, so the test works in seconds.
TEST_F(WebClients, HorizonsEpochsAreTtTurnedIntoTdb) {
  EXPECT_EQ(run(0, "433"), 0) << korvanis_last_error();
  EXPECT_DOUBLE_EQ(ephemeris_ra, 120.5);
  // TDB - TT = 0.001657 s sin(g), g the Sun's mean anomaly (Astronomical Almanac, B7), to ~30 us.
  const double g = (357.53 + 0.98560028 * (2460000.5 - 2451545.0)) * std::numbers::pi / 180.0;
  // The days since J2000 are 8455.5, so g is about 51.27 degrees after whole turns, its sine about
  // 0.780 and the expected shift about 0.00129 s.
  const double expected_seconds = 0.001657 * std::sin(g);
  // The epoch minus 60000.0 is the shift in days, times 86400 in seconds. An epoch passed on as TT
  // would give 0 and miss by some 1.3 ms, far beyond the 30 us allowed. A double near 60000
  // resolves under 1 us, so rounding does not matter.
  EXPECT_NEAR((ephemeris_epoch - 60000.0) * 86400.0, expected_seconds, 3e-5);
}

// Answers nested far deeper than any service nests (the services send at most
// six levels) are refused while being read: copying, comparing or writing such
// a value recurses once per level and overflowed the stack, in the error text,
// the row copies and the cache store alike.
TEST_F(WebClients, AnswersNestedBeyondAnyServiceAreRefusedNotRecursedInto) {
  const std::size_t depth = 200000;
  // Brackets only, balanced, so the text is valid JSON and can be refused for its depth alone.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string dir = (tmp.path() / "cache").string();
  // Each body puts the deep value where that service's answer could hold it: in an unused member
  // for Horizons, in a row for MPC, and in the error code for the radar service and SBDB, where it
  // would go into the message.
  const std::pair<const Service*, std::string> cases[] = {
      {&kServices[0], R"({"result":"x","extra":)" + deep + "}"},
      {&kServices[1], R"({"result":"x","extra":)" + deep + "}"},
      {&kServices[2], R"([{"ADES_DF":[{"stn":"F51","x":)" + deep + "}]}]"},
      {&kServices[3], R"({"code":)" + deep + "}"},
      {&kServices[4], R"({"code":)" + deep + "}"}};
  for (const auto& [svc, body] : cases) {
    SCOPED_TRACE(svc->path);
    server.put(svc->path, body);
    // The cast gives both list elements the type const char*; a bare nullptr would keep the
    // compiler from deducing the list's type. Running with and without a directory covers the
    // cache path too.
    for (const char* cache : {static_cast<const char*>(nullptr), dir.c_str()}) {
      EXPECT_EQ(run(svc->which, "433", cache), -2);
      // The comparison stops before the byte offset, which differs with the text that precedes the
      // nesting.
      EXPECT_EQ(std::string(korvanis_last_error()).rfind(std::string(svc->failure_prefix) +
                                                             "JSON error: JSON nested deeper than 64 levels (at byte ",
                                                         0),
                0u)
          << korvanis_last_error();
    }
  }
  // Nothing was kept; a deep entry planted in the cache is no answer either.
  EXPECT_FALSE(fs::exists(dir) && fs::directory_iterator(dir) != fs::directory_iterator());
  server.put("/sb_radar.api", kRadarAnswer);
  EXPECT_EQ(run(3, "1566", dir.c_str()), 0) << korvanis_last_error();
  // Exactly one entry is needed, since the next line takes whatever the iterator finds first.
  ASSERT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  const fs::path entry = fs::directory_iterator(dir)->path();
  // Overwrites the stored answer under its own file name, so the next query finds it by key. The
  // temporary stream closes at the end of the statement, so the file is complete before that query
  // starts.
  std::ofstream(entry, std::ios::trunc) << R"({"key":"x","value":)" << deep << "}";
  server.clear_requests();
  EXPECT_EQ(run(3, "1566", dir.c_str()), 0) << korvanis_last_error();
  // The query succeeded and still asked the server once: an unreadable entry counts as a miss, not
  // as a failure.
  EXPECT_EQ(server.requests().size(), 1u);
  // A service may nest to the bound.
  server.put("/sb_radar.api", R"({"fields":["des"],"data":[],"extra":)" + std::string(62, '[') + std::string(62, ']') +
                                  "}");
  // The object is one level and the 62 arrays bring it to 63, within the limit of 64 named in the
  // error text. The empty data list is a valid answer with no rows, hence status 0.
  EXPECT_EQ(run(3, "433"), 0) << korvanis_last_error();
}

// Every number handed on or stored is finite and within its quantity's range;
// an answer that fails is neither returned nor kept.
TEST_F(WebClients, NumbersOutsideTheirRangeFailAndAreNotKept) {
  const std::string dir = (tmp.path() / "cache").string();
  const std::string radar_head = R"({"fields":["des","epoch","value","sigma","units","freq","rcvr","xmit","bp"],"data":[)";
  // A row that passes every check. Placed before a bad one, it shows that a single failing record
  // fails the whole answer.
  const std::string good_radar = R"(["1566","2015-06-13 01:00:00","123456789.5","0.5","us","8560","-14","-14","C"])";
  // The error is compared in full, so each case also fixes which field or record is blamed.
  struct Case {
    int which;
    std::string path, body, error;
  };
  // Ends in a comma inside an open object. Each case that uses it adds one last member and the
  // closing brackets.
  const std::string obs_row = R"([{"ADES_DF":[{"obstime":"2015-06-13T01:00:00Z","stn":"F51","ra":"12.5","dec":"-3.25",)";
  // Each case breaks one rule: 1e999 overflows a double, delta is -0.8, DEC is -100.25, S-T-O is
  // 190, a table line has 3 columns instead of 17. Row and record numbers in the messages count
  // from 0, so the radar answer whose second row names station -99 is reported as record 1. The \n
  // inside these raw strings is again a JSON escape.
  const Case cases[] = {
      {1, "/api/horizons.api", R"({"result":"$$SOE\n X = nan Y = 2 Z = 3\n VX= 4 VY= 5 VZ= 6\n$$EOE\n"})",
       "Horizons vectors query failed: horizons: missing field 'vector component'"},
      {1, "/api/horizons.api", R"({"result":"$$SOE\n X = 1 Y = inf Z = 3\n VX= 4 VY= 5 VZ= 6\n$$EOE\n"})",
       "Horizons vectors query failed: horizons: missing field 'vector component'"},
      {1, "/api/horizons.api", R"({"result":"$$SOE\n X = 1 Y = 2 Z = 3\n VX= 4 VY= 5 VZ= 1e999\n$$EOE\n"})",
       "Horizons vectors query failed: horizons: missing field 'vector component'"},
      {0, "/api/horizons.api",
       R"({"result":"$$SOE\n2460000.5,,,120.5,-10.25,36,-7.2,11.2,0.3,1.5,0.1,-0.8,-5.5,6.65,110,/T,30\n$$EOE\n"})",
       "Horizons query failed: horizons: missing field 'delta (> 0)'"},
      {0, "/api/horizons.api",
       R"({"result":"$$SOE\n2460000.5,,,120.5,-100.25,36,-7.2,11.2,0.3,1.5,0.1,0.8,-5.5,6.65,110,/T,30\n$$EOE\n"})",
       "Horizons query failed: horizons: missing field 'DEC (-90 to 90)'"},
      {0, "/api/horizons.api",
       R"({"result":"$$SOE\n2460000.5,,,120.5,-10.25,36,-7.2,11.2,0.3,1.5,0.1,0.8,-5.5,6.65,110,/T,190\n$$EOE\n"})",
       "Horizons query failed: horizons: missing field 'S-T-O (0 to 180)'"},
      {0, "/api/horizons.api", R"({"result":"$$SOE\n2460000.5, 1, 2\n2460000.6, 1, 2\n$$EOE\n"})",
       "Horizons query failed: API error: 433: unknown table layout: none of its 2 lines has the 17 requested columns"},
      {2, "/api/get-obs", obs_row + R"("rmsra":"-0.1"}]}])",
       "MPC query failed: unexpected response: 433: row 0: rmsra -0.1 is out of its range"},
      {2, "/api/get-obs", obs_row + R"("nstars":-3}]}])",
       "MPC query failed: unexpected response: 433: row 0: nstars -3 is out of its range"},
      // Refused by the record packer after the client accepted the answer.
      {2, "/api/get-obs", R"([{"ADES_DF":[{"obstime":"2015-06-13T01:00:00Z","stn":"F51"},{"stn":"F51X"}]}])",
       "MPC query failed: observation 1: stn \"F51X\" is longer than 3 bytes"},
      {3, "/sb_radar.api", radar_head + good_radar + R"(,["1566","2015-06-13 02:00:00","1","0.5","us","8560","-14","-99","C"]]})",
       "failed to parse JPL sb_radar record 1 (missing required field or unrecognised station code)"},
      {3, "/sb_radar.api", radar_head + R"(["1566","2015-06-13 02:00:00","5","-0.5","Hz","8560","-14","-14","C"]]})",
       "failed to parse JPL sb_radar record 0 (missing required field or unrecognised station code)"},
      {3, "/sb_radar.api", radar_head + R"(["1566","2015-13-13 02:00:00","5","0.5","Hz","8560","-14","-14","C"]]})",
       "failed to parse JPL sb_radar record 0 (missing required field or unrecognised station code)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.put(c.path, c.body);
    // The second attempt is the real test of the cache: if the first had stored the answer, it
    // would be served without a request.
    for (int attempt = 0; attempt < 2; ++attempt) {
      server.clear_requests();
      EXPECT_EQ(run(c.which, "433", dir.c_str()), -2);
      EXPECT_EQ(std::string(korvanis_last_error()), c.error);
      EXPECT_EQ(server.requests().size(), 1u) << "answered from the cache";
    }
  }
  // The directory may be missing or empty; either way no case left an entry behind.
  EXPECT_FALSE(fs::exists(dir) && fs::directory_iterator(dir) != fs::directory_iterator());
}

TEST_F(WebClients, HorizonsTimesMustBeFiniteBeforeAnythingIsAsked) {
  const char* names[] = {"433"};
  // The bad time comes second, so the message must give its index, 1, and one good time is not
  // enough to start the query.
  const double times[] = {60000.0, NAN};
  CEphemerisResult r{};
  EXPECT_EQ(korvanis_query_horizons(names, 1, "500", times, 2, nullptr, &r), -1);
  EXPECT_STREQ(korvanis_last_error(), "times_mjd[1] is not finite: NaN");
  EXPECT_TRUE(server.requests().empty());
  const std::string t[] = {"433"};
  const double inf[] = {INFINITY};
  // Goes past the export to the C++ function, which makes its own check and words it differently.
  auto rows = query_horizons_ephemeris(t, "500", inf, nullptr);
  // The error is read next, which is allowed only when the result holds no value, so the test has
  // to stop here otherwise.
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().to_string(), "API error: time 0 is not finite: inf");
}

// Every data row of the radar service becomes one object holding each named
// field, the first and the last too; a row shorter than the field list holds
// what it has, and an entry that is no row is passed over.
TEST(RadarRows, EveryFieldOfEveryRowIsNamed) {
  const auto document = nlohmann::json::parse(R"({"fields":["des","epoch","value","bp"],
    "data":[["1","e1","v1","C"],"not a row",["2","e2","v2","P"],["3","e3"]]})");
  auto rows = radar_rows(document, "1566");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  const std::vector<nlohmann::json> want{
      nlohmann::json::parse(R"({"des":"1","epoch":"e1","value":"v1","bp":"C"})"),
      nlohmann::json::parse(R"({"des":"2","epoch":"e2","value":"v2","bp":"P"})"),
      nlohmann::json::parse(R"({"des":"3","epoch":"e3"})")};
  // Whole objects are compared, so an invented key, such as a null "value" for the short third
  // row, fails just as a missing one does, and so does a change of row order.
  EXPECT_EQ(*rows, want);
}

// Each name's answer keeps its non-gravitational, radiation-pressure and
// photometric blocks in its own row, alone, first or last of several.
TEST_F(WebClients, SbdbBlocksStayWithEveryRow) {
  for (const std::size_t n : {1u, 3u}) {
    // Parentheses make n copies of the name. Every copy gets the same canned answer, so all rows
    // must come out alike.
    const std::vector<std::string> names(n, "2P");
    auto orbits = query_sbdb_orbit(names, nullptr);
    ASSERT_TRUE(orbits.has_value()) << orbits.error().to_string();
    const orbits::Orbits& t = orbits->table;
    ASSERT_EQ(t.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(::testing::Message() << "row " << i << " of " << n);
      ASSERT_TRUE(t.non_grav()[i].has_value());
      EXPECT_EQ(t.non_grav()[i]->a2, -2.5e-10);
      ASSERT_TRUE(t.photometry()[i].has_value());
      EXPECT_EQ(t.photometry()[i]->h, 14.4);
      // The canned answer names no radiation-pressure parameter, so the block must be absent in
      // each row and not present with zeros.
      EXPECT_EQ(t.srp()[i], std::nullopt);
    }
  }
}

// The database's orbit moved to its covariance's epoch says so through C.
TEST_F(WebClients, SbdbWarningsReachTheCaller) {
  server.put("/sbdb.api", sbdb_answer("2460500.5", kLabels));
  const char* names[] = {"2P"};
  COrbitsBatch b{};
  // A value that is neither null nor a real string. It is never dereferenced; it only shows
  // whether the call wrote to the variable.
  char* warnings = reinterpret_cast<char*>(1);
  // The warnings pointer is required: null there is refused as an argument error with -1.
  EXPECT_EQ(korvanis_query_sbdb_with_warnings(names, 1, nullptr, &b, nullptr), -1);
  EXPECT_STREQ(korvanis_last_error(), "null pointer argument");
  ASSERT_EQ(korvanis_query_sbdb_with_warnings(names, 1, nullptr, &b, &warnings), 0) << korvanis_last_error();
  ASSERT_NE(warnings, nullptr);
  EXPECT_STREQ(warnings,
               "2P/Encke#K242/3: the covariance is given at JD 2460500.5, not at the orbit's JD 2460600.5; the state "
               "is the covariance's");
  EXPECT_EQ(b.count, 1u);
  // The text belongs to the caller and has its own release function, separate from the batch's.
  korvanis_string_free(warnings);
  korvanis_orbits_batch_free(&b);
  server.put("/sbdb.api", sbdb_answer("2460600.5", kLabels));
  // Marked again, so that the null checked below must have been written by this call. With both
  // epochs equal there is nothing to warn of, and that is reported as null, not as an empty
  // string.
  warnings = reinterpret_cast<char*>(1);
  ASSERT_EQ(korvanis_query_sbdb_with_warnings(names, 1, nullptr, &b, &warnings), 0) << korvanis_last_error();
  EXPECT_EQ(warnings, nullptr);
  korvanis_orbits_batch_free(&b);
}

// Every column of a Horizons observer line, each holding its own value, lands
// in its own field with its own unit (Horizons' CSV observer table, quantities
// 1,3,9,19,20,21,23,24: JD, -, -, RA, DEC, dRA*cosD, d(DEC)/dt, APmag, S-brt,
// r, rdot, delta, deldot, 1-way_LT, S-O-T, /r, S-T-O).
TEST_F(WebClients, HorizonsObserverColumnsLandInTheirFields) {
  const char* names[] = {"433"};
  const double times[] = {60000.0};
  CEphemerisResult r{};
  // Uses I41 instead of run()'s 500, so the station code checked below is the one passed in.
  ASSERT_EQ(korvanis_query_horizons(names, 1, "I41", times, 1, nullptr, &r), 0) << korvanis_last_error();
  ASSERT_EQ(r.n_entries, 1u);
  const CEphemerisEntry& e = r.entries[0];
  // 36 arcsec per hour becomes 36 * 24 / 3600 = 0.24 degrees per day.
  const double arcsec_per_hour = 24.0 / 3600.0;  // degrees per day
  const double cos_dec = std::cos(-10.25 * std::numbers::pi / 180.0);
  // Built from the header line: the target name without the blanks after it, then # and the number
  // that follows "JPL#".
  EXPECT_STREQ(e.orbit_id, "433 Eros (A898 PA)#659");
  EXPECT_STREQ(e.obs_code, "I41");
  EXPECT_DOUBLE_EQ(e.ra_deg, 120.5);
  EXPECT_DOUBLE_EQ(e.dec_deg, -10.25);
  // Horizons gives the RA rate already multiplied by cos(DEC), so it has to be divided out: 0.24 /
  // 0.98404 is about 0.2439. The DEC rate needs no such step.
  EXPECT_DOUBLE_EQ(e.vra_deg_day, 36.0 * arcsec_per_hour / cos_dec);
  EXPECT_DOUBLE_EQ(e.vdec_deg_day, -7.2 * arcsec_per_hour);
  EXPECT_DOUBLE_EQ(e.mag, 11.2);
  EXPECT_DOUBLE_EQ(e.heliocentric_distance_au, 1.5);
  EXPECT_DOUBLE_EQ(e.rho_au, 0.8);
  // From km/s to au per day: 86400 seconds in a day over 149597870.7 km in an au, so -5.5 becomes
  // about -0.003177.
  EXPECT_DOUBLE_EQ(e.vrho_au_day, -5.5 * 86400.0 / 149597870.7);
  // The table gives minutes and a day has 1440 of them: 6.65 becomes about 0.004618 days.
  EXPECT_DOUBLE_EQ(e.light_time_days, 6.65 / 1440.0);
  EXPECT_DOUBLE_EQ(e.elongation_deg, 110.0);
  EXPECT_DOUBLE_EQ(e.phase_angle_deg, 30.0);
  // The table has no columns for these, so they are NaN; a 0 would read as a measured value.
  EXPECT_TRUE(std::isnan(e.mag_sigma) && std::isnan(e.sky_rate_deg_day) && std::isnan(e.position_angle_deg));
  EXPECT_EQ(e.has_covariance, 0);
  korvanis_ephemeris_result_free(&r);
  // A header that names no solution after "JPL#" leaves the id as asked.
  std::string answer = std::string(R"({"result":")") + kHorizonsResult + "\"}";
  // Cuts the seven characters "JPL#659" down to "JPL#", leaving the rest of the header and the
  // table untouched.
  answer.replace(answer.find("JPL#659"), 7, "JPL#");
  server.put("/api/horizons.api", answer);
  ASSERT_EQ(korvanis_query_horizons(names, 1, "I41", times, 1, nullptr, &r), 0) << korvanis_last_error();
  // The fallback is the whole id: the name asked for replaces the header's name as well, with no #
  // after it.
  EXPECT_STREQ(r.entries[0].orbit_id, "433");
  korvanis_ephemeris_result_free(&r);
}

// Every ADES member the observation service sends, each with its own value.
TEST_F(WebClients, ObservationMembersLandInTheirFields) {
  // No two text members share a value, and neither do two numeric ones, so a field filled from its
  // neighbour's member fails. logsnr and nstars are bare numbers, the other numbers are text.
  server.put("/api/get-obs", R"([{"ADES_DF":[{"permid":"433","provid":"A898 PA","trksub":"t1","obsid":"o2",
    "obssubid":"s3","trkid":"k4","stn":"F51","mode":"CCD","prog":"07","sys":"ICRF_KM","ctr":"399","pos1":"1.5",
    "pos2":"2.5","pos3":"3.5","obstime":"2015-06-13T01:00:00.125Z","ra":"12.5","dec":"-3.25","rmsra":"0.11",
    "rmsdec":"0.22","rmscorr":"-0.33","astcat":"Gaia2","mag":"17.4","rmsmag":"0.44","band":"G","photcat":"Gaia3",
    "photap":"5.5","logsnr":1.25,"seeing":"0.66","exp":"30.5","rmsfit":"0.77","nstars":12,"notes":"K",
    "remarks":"r"}]}])");
  const char* names[] = {"433"};
  COpticalObservation* obs = nullptr;
  size_t n = 0;
  ASSERT_EQ(korvanis_query_observations(names, 1, nullptr, &obs, &n), 0) << korvanis_last_error();
  ASSERT_EQ(n, 1u);
  const COpticalObservation& o = obs[0];
  const std::pair<const char*, const char*> texts[] = {
      {o.perm_id, "433"}, {o.prov_id, "A898 PA"}, {o.trk_sub, "t1"},   {o.obs_id, "o2"},
      {o.obs_sub_id, "s3"}, {o.trk_id, "k4"},    {o.stn, "F51"},       {o.mode, "CCD"},
      {o.prog, "07"},     {o.sys, "ICRF_KM"},     {o.obs_time, "2015-06-13T01:00:00.125Z"},
      {o.ast_cat, "Gaia2"}, {o.band, "G"},        {o.phot_cat, "Gaia3"}, {o.notes, "K"},
      {o.remarks, "r"}};
  for (const auto& [got, want] : texts) {
    // Stops with the expected text in the message if a member did not arrive at all.
    ASSERT_NE(got, nullptr) << want;
    EXPECT_STREQ(got, want);
  }
  // Compared exactly, since text such as "0.11" has to be read as the same double the compiler
  // makes of the literal.
  const std::pair<double, double> numbers[] = {
      {o.ctr, 399},     {o.pos1, 1.5},     {o.pos2, 2.5},   {o.pos3, 3.5},   {o.ra, 12.5},    {o.dec, -3.25},
      {o.rms_ra, 0.11}, {o.rms_dec, 0.22}, {o.rms_corr, -0.33}, {o.mag, 17.4}, {o.rms_mag, 0.44}, {o.phot_ap, 5.5},
      {o.log_snr, 1.25}, {o.seeing, 0.66}, {o.exp, 30.5},   {o.rms_fit, 0.77}};
  for (std::size_t i = 0; i < std::size(numbers); ++i) EXPECT_EQ(numbers[i].first, numbers[i].second) << i;
  EXPECT_EQ(o.n_stars, 12);
  korvanis_observations_free(obs, n);
}

// A star count the service leaves out, or sends as anything but an integer,
// is absent (-1), never read from what is not there.
TEST_F(WebClients, AStarCountThatIsNoIntegerIsAbsent) {
  // Each fragment starts with its own comma because it is appended after the dec member; the empty
  // one leaves the member out. "12" as text counts as absent too, although other numbers are
  // accepted as text.
  for (const char* nstars : {"", R"(,"nstars":12.5)", R"(,"nstars":"12")", R"(,"nstars":null)"}) {
    SCOPED_TRACE(nstars);
    server.put("/api/get-obs", std::string(R"([{"ADES_DF":[{"permid":"433","stn":"F51","mode":"CCD",)"
                                           R"("obstime":"2015-06-13T01:00:00.125Z","ra":"12.5","dec":"-3.25")") +
                                   nstars + "}]}]");
    const char* names[] = {"433"};
    COpticalObservation* obs = nullptr;
    size_t n = 0;
    ASSERT_EQ(korvanis_query_observations(names, 1, nullptr, &obs, &n), 0) << korvanis_last_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(obs[0].n_stars, -1);
    korvanis_observations_free(obs, n);
  }
}

// An entry is found again only under every parameter of its request: each
// parameter changed asks the service again.
TEST_F(WebClients, CacheKeysChangeWithEveryRequestParameter) {
  const std::string dir = (tmp.path() / "cache").string();
  server.put("/api/horizons.api", std::string(R"({"result":")") + kHorizonsResult + "\"}");
  // run() fixes the station code and the time, so this helper varies them. It frees the result
  // after every call and returns only the status.
  const auto horizons = [&](const char* name, const char* code, double t) {
    const char* names[] = {name};
    const double times[] = {t};
    CEphemerisResult r{};
    const int32_t s = korvanis_query_horizons(names, 1, code, times, 1, dir.c_str(), &r);
    korvanis_ephemeris_result_free(&r);
    return s;
  };
  // The last three each differ from the first in one parameter: name, station code, or time by a
  // quarter of a day.
  const std::tuple<const char*, const char*, double> asks[] = {
      {"433", "500", 60000.0}, {"434", "500", 60000.0}, {"433", "I41", 60000.0}, {"433", "500", 60000.25}};
  for (const auto& [name, code, t] : asks) {
    server.clear_requests();
    ASSERT_EQ(horizons(name, code, t), 0) << korvanis_last_error();
    EXPECT_EQ(server.requests().size(), 1u) << name << " " << code << " " << t;
  }
  // Asking for all of them again without a request shows that the entries stand side by side and
  // none replaced another.
  server.clear_requests();
  for (const auto& [name, code, t] : asks) ASSERT_EQ(horizons(name, code, t), 0);
  EXPECT_TRUE(server.requests().empty());

  // Same path, now with the vectors answer. The observer entries stay in the directory, so the
  // first vectors query also shows that it does not pick up one of those.
  server.put("/api/horizons.api", std::string(R"({"result":")") + kVectorsResult + "\"}");
  const std::pair<const char*, double> vectors[] = {{"399", 60000.5}, {"301", 60000.5}, {"399", 60000.75}};
  for (const auto& [command, t] : vectors) {
    server.clear_requests();
    ASSERT_EQ(korvanis_query_horizons_vectors(command, dir.c_str(), position, velocity, t), 0);
    EXPECT_EQ(server.requests().size(), 1u) << command << " " << t;
  }
  server.clear_requests();
  for (const auto& [command, t] : vectors) {
    ASSERT_EQ(korvanis_query_horizons_vectors(command, dir.c_str(), position, velocity, t), 0);
  }
  EXPECT_TRUE(server.requests().empty());
  // The same two names go to three services in one directory, and each must ask once: an entry
  // kept for one service must not answer another.
  for (int which : {2, 3, 4}) {
    for (const char* name : {"433", "1566"}) {
      server.clear_requests();
      ASSERT_EQ(run(which, name, dir.c_str()), 0) << korvanis_last_error();
      EXPECT_EQ(server.requests().size(), 1u) << which << " " << name;
    }
  }
}

TEST(SbdbAnswer, SevenBySevenCovarianceKeepsItsA2TermsExactly) {
  std::vector<std::string> warnings;
  // Works on a parsed answer directly, so no server or settings are involved.
  auto orbit = sbdb_orbit_from_answer(nlohmann::json::parse(sbdb_answer("2460600.5", kLabels)), warnings);
  ASSERT_TRUE(orbit.has_value()) << orbit.error().to_string();
  EXPECT_EQ(orbit->ids()[0], "2P/Encke#K242/3");
  const auto& state = orbit->coordinates()[0];
  ASSERT_TRUE(state.extended_covariance.has_value());
  // The service gives angles in degrees and the state holds radians, so a covariance term takes
  // this factor once for each angle in it.
  const double k = std::numbers::pi / 180.0;
  // Cometary rows q, e, i, node, peri, tp from the service's e, q, tp, node, peri, i.
  const double service_column[6] = {0.62, 0.61, 0.66 * k, 0.64 * k, 0.65 * k, 0.63};
  // cross is read as rows of three, one row per element. The service's A2 terms belong in column
  // 1, and column 0 must stay 0 because the answer gives nothing for it.
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(state.extended_covariance->cross[r * 3 + 1], service_column[r]) << r;
    EXPECT_EQ(state.extended_covariance->cross[r * 3 + 0], 0.0);
  }
  ASSERT_TRUE(orbit->non_grav()[0].has_value());
  EXPECT_EQ(orbit->non_grav()[0]->a2, -2.5e-10);
  // Index 4 is row 1, column 1 of a 3x3 matrix, the variance of A2. The service sent it as text,
  // "7.5E-24", and it must be the same in both places that hold it.
  EXPECT_EQ((*orbit->non_grav()[0]->covariance)[4], 7.5e-24);
  EXPECT_EQ(state.extended_covariance->params[4], 7.5e-24);
  // Index 14 is the inclination's variance. It is 6 in the service's last element row, and both
  // factors are angles, hence k twice.
  EXPECT_EQ((*state.covariance)[2 * 6 + 2], 6.0 * k * k);
  EXPECT_TRUE(warnings.empty());
}

TEST(SbdbAnswer, DefectiveCovariancesAreRefusedOrKeptToTheirEpoch) {
  std::vector<std::string> warnings;
  struct Case {
    std::string answer;
    std::string error;
  };
  std::string not_square = sbdb_answer("2460600.5", kLabels);
  // The search text is 28 characters long. The first row shrinks to six numbers while the others
  // keep seven, so the matrix is no longer square.
  not_square.replace(not_square.find("[1,0.1,0.2,0.3,0.4,0.5,0.61]"), 28, "[1,0.1,0.2,0.3,0.4,0.5]");
  // The swapped labels would give q's terms to e, and the A1 label does not match the A2 in the
  // answer's model parameters; both are refused rather than read by position.
  const Case cases[] = {
      {not_square, "sbdb: missing field 'covariance.data (square, 6x6 or larger)'"},
      {sbdb_answer("2460600.5", R"(["q","e","tp","node","peri","i","A2"])"), "sbdb: missing field 'covariance.labels'"},
      {sbdb_answer("2460600.5", R"(["e","q","tp","node","peri","i","A1"])"), "sbdb: missing field 'covariance.labels'"},
  };
  for (const Case& c : cases) {
    auto orbit = sbdb_orbit_from_answer(nlohmann::json::parse(c.answer), warnings);
    ASSERT_FALSE(orbit.has_value());
    EXPECT_EQ(orbit.error().to_string(), c.error);
  }
  // A covariance at its own epoch comes with the state of that epoch.
  auto orbit = sbdb_orbit_from_answer(nlohmann::json::parse(sbdb_answer("2460500.5", kLabels)), warnings);
  ASSERT_TRUE(orbit.has_value());
  // JD 2460500.5 - 2400000.5 = MJD 60500.0, the covariance's epoch and not the orbit's 60600.0.
  EXPECT_EQ(orbit->coordinates()[0].t.mjd, 60500.0);
  // Element 0 is q, and 0.338 is the value from the covariance's own list; the orbit's list has
  // 0.339.
  EXPECT_EQ(orbit->coordinates()[0].elements[0], 0.338);
  // The refused cases above filled the same vector, so this also requires that they added nothing
  // to it.
  EXPECT_EQ(warnings.size(), 1u);
}

// Values at the ends of their ranges are answers, not defects: an inclination
// of 0 or 180 degrees, a light time of 0, elongations and phases of 0 and 180.
TEST(SbdbAnswer, InclinationsAtTheEndsOfTheirRangeAreKept) {
  std::vector<std::string> warnings;
  for (const char* i : {"0", "180"}) {
    SCOPED_TRACE(i);
    std::string answer = sbdb_answer("2460600.5", kLabels);
    // Both element lists have to be changed, 11.35 in the orbit and 11.34 in the covariance, so
    // that whichever one is read holds the limit value.
    for (const char* given : {R"("name":"i","value":"11.35")", R"("name":"i","value":"11.34")"}) {
      answer.replace(answer.find(given), std::string_view(given).size(), std::string(R"("name":"i","value":")") + i + "\"");
    }
    auto orbit = sbdb_orbit_from_answer(nlohmann::json::parse(answer), warnings);
    ASSERT_TRUE(orbit.has_value()) << orbit.error().to_string();
    // Exact equality, so the expected value is computed in the same order: degrees times pi, then
    // divided by 180.
    EXPECT_EQ(orbit->coordinates()[0].elements[2], std::stod(i) * std::numbers::pi / 180.0);
  }
}

TEST(HorizonsText, QuantitiesAtTheEndsOfTheirRangesAreKept) {
  // No JSON lies around this text, so the \n are real line breaks. RA is 0 and 360 and DEC 90 and
  // -90 as well. At the poles the cosine of the rounded angle is tiny but not zero in a double, so
  // the RA rate stays finite.
  auto rows = horizons_ephemeris_rows("$$SOE\n2460000.5,,,0,90,1,2,3,4,5,6,0.1,2,0,180,/T,0\n"
                                      "2460001.5,,,360,-90,1,2,3,4,5,6,0.1,2,0.5,0,/L,180\n$$EOE",
                                      "x", "500");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  const HorizonsEphemerisRow& near = (*rows)[0];
  const HorizonsEphemerisRow& far = (*rows)[1];
  EXPECT_EQ(near.light_time, 0.0);
  // 180 degrees must come out as exactly pi, so the range check must not be lost to rounding.
  EXPECT_EQ(near.elongation, std::numbers::pi);
  EXPECT_EQ(near.phase_angle, 0.0);
  EXPECT_EQ(far.light_time, 0.5 / 1440.0);
  EXPECT_EQ(far.elongation, 0.0);
  EXPECT_EQ(far.phase_angle, std::numbers::pi);
}

TEST(HorizonsText, TablesOutOfOrderOrShortAreMissingFields) {
  // The end marker is looked for after the start marker, so one that stands before it counts as
  // missing.
  EXPECT_EQ(horizons_ephemeris_rows("$$EOE\n$$SOE\n", "x", "500").error().to_string(),
            "horizons: missing field '$$EOE marker'");
  // Markers with nothing between them are an empty table, which is an answer with no rows and not
  // an error.
  EXPECT_EQ(horizons_ephemeris_rows("$$SOE$$EOE", "x", "500")->size(), 0u);
  EXPECT_EQ(parse_horizons_vectors("$$EOE\n X = 1 Y = 2\n$$SOE\n").error().to_string(),
            "horizons: missing field 'vector component'");
  // The row has all 17 columns, so it is recognised as a table line, and the first column that
  // fails to read as a number is named.
  EXPECT_EQ(horizons_ephemeris_rows("$$SOE\n2460000.5,,,n.a.,1,2,3,4,5,6,7,8,9,10,11,12,13\n$$EOE", "x", "500")
                .error()
                .to_string(),
            "horizons: missing field 'RA'");
}

// Finite but absurd numbers must not come out as non-finite epochs or rates.
TEST(HorizonsText, AbsurdNumbersAreRefusedNotPassedOnAsNonFinite) {
  // The first two epochs are finite but refused as dates. In the third, the cosine of DEC is about
  // 1.7e-12, so dividing a rate of 1e308 by it overflows: the check has to look at the computed
  // rate, not just at the column.
  const struct {
    const char* row;
    const char* error;
  } cases[] = {
      {"1e300,,,10,20,1,2,3,4,5,6,0.1,2,3,4,5,6", "horizons: missing field 'JDTT'"},
      {"-2.5e7,,,10,20,1,2,3,4,5,6,0.1,2,3,4,5,6", "horizons: missing field 'JDTT'"},
      {"2460000.5,,,10,89.9999999999,1e308,2,3,4,5,6,0.1,2,3,4,5,6", "horizons: missing field 'RA rate'"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("$$SOE\n") + c.row + "\n$$EOE";
    auto rows = horizons_ephemeris_rows(text, "x", "500");
    ASSERT_FALSE(rows.has_value()) << c.row;
    EXPECT_EQ(rows.error().to_string(), c.error) << c.row;
  }
  // The same layout with ordinary numbers is accepted, so the refusals above come from the values
  // and not from the shape of the row.
  auto ok = horizons_ephemeris_rows("$$SOE\n2460000.5,,,10,20,1,2,3,4,5,6,0.1,2,3,4,5,6\n$$EOE", "x", "500");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  // The tolerance of 1e-6 day is about 0.09 s, wide enough for the millisecond between TT and TDB.
  EXPECT_NEAR((*ok)[0].epoch.mjd, 60000.0, 1e-6);
}

TEST(QueryCacheKey, LongKeysAreHashedIntoValidFileNames) {
  // A short key stays readable: service, question mark, then name=value with the blank encoded.
  EXPECT_EQ(query_cache_key("sb_radar", {{"des", "2024 YR4"}}), "sb_radar?des=2024%20YR4");
  const std::string tlist(400, '1');
  const std::string key = query_cache_key("horizons", {{"TLIST", tlist}});
  EXPECT_EQ(key.rfind("horizons-sha256-", 0), 0u);
  // The prefix "horizons-sha256-" is 16 characters and a SHA-256 in hexadecimal is 64, so the name
  // is 80 long however long the parameters are.
  EXPECT_EQ(key.size(), 16u + 64u);
  // The two keys differ only in their last character, so the hash must cover the whole key and not
  // a shortened one.
  EXPECT_NE(key, query_cache_key("horizons", {{"TLIST", tlist + "2"}}));
}

}  // namespace
}  // namespace korvanis::data
