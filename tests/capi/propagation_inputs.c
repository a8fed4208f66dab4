/* What a careless or hostile host gets from the propagation entry points: each
 * unusable request refused with its status and text, on the context entry
 * point and through a handle; the answers that have to be right (rows after an
 * impact, the events a body filter lets through, a failure's requested epoch);
 * and the covariance series' `*out` for an orbit index it cannot serve. Public
 * header and shared library only; every propagation spans a few days. */
#include "korvanis.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "orbit_record.h"

static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
static const double kAuKm = 149597870.7;
static const double kDayS = 86400.0;
static const double kT0 = 60000.0;

static KorvanisContext* g_ctx;
static KorvanisBuiltSystem* g_handle; /* Approximate, EclipticJ2000: the options' key */

/* One request: a record, its counts and the options. */
typedef struct Request {
  COrbit orbit;
  size_t n_orbits;
  size_t n_epochs;
  int orbits_null;
  CPropagationOptions options;
} Request;

/* A heliocentric ecliptic orbit about 1.2 AU from the Sun, with a diagonal
 * covariance (150 m and 1.7 mm/s). */
static Request sample_request(void) {
  Request r;
  memset(&r, 0, sizeof r);
  const double x[6] = {1.2, 0.0, 0.0, 0.0, 0.0157, 0.0};
  r.orbit = plain_orbit("sample", kT0, x, 1, 10);
  for (int i = 0; i < 6; ++i) r.orbit.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
  r.orbit.state.has_covariance = 1;
  r.n_orbits = 1;
  r.n_epochs = 1;
  r.options.frame = 1;
  return r;
}

/* A state about `origin` at `distance_km` along x, moving along y at `speed_m_s`. */
static void centred(Request* r, int32_t origin, double distance_km, double speed_m_s) {
  memset(r->orbit.state.elements, 0, sizeof r->orbit.state.elements);
  r->orbit.state.origin = origin;
  r->orbit.state.elements[0] = distance_km / kAuKm;
  r->orbit.state.elements[4] = speed_m_s / 1000.0 * kDayS / kAuKm;
  r->orbit.state.has_covariance = 0;
}

typedef void (*Spoil)(Request*);

static void element_nan(Request* r) { r->orbit.state.elements[0] = NAN; }
static void epoch_nan(Request* r) { r->orbit.state.epoch_mjd_tdb = NAN; }
static void keplerian(Request* r, double a, double e) {
  const double elements[6] = {a, e, 10.0, 20.0, 30.0, 40.0};
  memcpy(r->orbit.state.elements, elements, sizeof elements);
  r->orbit.state.representation = 1;
  r->orbit.state.has_covariance = 0;
}
static void parabola(Request* r) { keplerian(r, 1.2, 1.0); }
static void hyperbola_with_positive_a(Request* r) { keplerian(r, 1.2, 1.5); }
static void covariance_nan(Request* r) { r->orbit.state.covariance[1] = NAN; }
static void variance_negative(Request* r) { r->orbit.state.covariance[14] = -1e-12; }
static void covariance_asymmetric(Request* r) {
  r->orbit.state.covariance[1] = 5e-13;
  r->orbit.state.covariance[6] = 5.0000001e-13;
}
static void covariance_enormous(Request* r) { r->orbit.state.covariance[0] = 1e300; }
static void covariance_indefinite(Request* r) {
  r->orbit.state.covariance[1] = 2e-12;
  r->orbit.state.covariance[6] = 2e-12;
}
static const CThrustArc kArc = {0};
static void thrust_endless(Request* r) {
  r->orbit.thrust_arcs = &kArc;
  r->orbit.thrust_arcs_len = SIZE_MAX;
}
static void orbits_endless(Request* r) { r->n_orbits = SIZE_MAX; }
/* 912 bytes a record: this count's byte size wraps around 2^64. */
static void orbits_wrapping(Request* r) { r->n_orbits = SIZE_MAX / sizeof(COrbit) + 2; }
static void orbits_none(Request* r) { r->n_orbits = 0; }
static void orbits_null(Request* r) {
  r->n_orbits = 0;
  r->orbits_null = 1;
}
static void epochs_none(Request* r) { r->n_epochs = 0; }
static void inside_earth_moving(Request* r) { centred(r, 399, 1000.0, 173.0); }
static void inside_earth_at_rest(Request* r) { centred(r, 399, 3000.0, 0.0); }
static void earth_centre(Request* r) {
  centred(r, 399, 0.0, 0.0);
  r->orbit.state.elements[4] = 0.001;
}
static void sun_centre(Request* r) {
  centred(r, 10, 0.0, 0.0);
  r->orbit.state.elements[4] = 0.001;
}

/* `text` follows "Propagation error: " (-2) or "BuiltSystem propagation
 * failed: " (-3) when the propagation itself refuses. */
static const struct {
  const char* name;
  Spoil spoil;
  int32_t status;
  int32_t handle_status;
  const char* text;
} kRefusals[] = {
    {"NaN element", element_nan, -1, -2, "orbit 0: invalid Cartesian state: x (element 0) is NaN"},
    {"NaN epoch", epoch_nan, -1, -2, "orbit 0: invalid Cartesian state: epoch MJD NaN (TDB) is not finite"},
    {"e = 1", parabola, -1, -2,
     "orbit 0: invalid Keplerian state: e = 1.0 makes a parabola, which has no semi-major axis a; use the cometary "
     "set"},
    {"a > 0 with e = 1.5", hyperbola_with_positive_a, -1, -2,
     "orbit 0: invalid Keplerian state: a = 1.2 does not fit e = 1.5: a hyperbola (e > 1) has a < 0"},
    {"NaN covariance entry", covariance_nan, -1, -2,
     "orbit 0: invalid Cartesian state: covariance entry [0][1] is NaN"},
    {"negative variance", variance_negative, -1, -2,
     "orbit 0: invalid Cartesian state: covariance entry [2][2] = -1e-12 is a negative variance"},
    {"asymmetric covariance", covariance_asymmetric, -1, -2,
     "orbit 0: invalid Cartesian state: covariance entry [0][1] = 5e-13 differs from covariance entry [1][0] = "
     "5.0000001e-13: the covariance is not symmetric"},
    {"covariance of 1e300", covariance_enormous, -1, -2,
     "orbit 0: invalid Cartesian state: covariance entry [0][0] = 1e300 is too large: its square, which every use "
     "of a covariance forms, overflows"},
    {"indefinite covariance", covariance_indefinite, -1, -2,
     "orbit 0: invalid Cartesian state: the covariance is not positive semi-definite: its correlation matrix has "
     "an eigenvalue below -1e-9, so some combination of the elements would have a negative variance"},
    {"thrust_arcs_len SIZE_MAX", thrust_endless, -1, -1,
     "orbit 0: thrust_arcs: length 18446744073709551615 cannot be held in memory"},
    {"n_orbits SIZE_MAX", orbits_endless, -1, -1, "orbits: length 18446744073709551615 cannot be held in memory"},
    {"n_orbits wrapping", orbits_wrapping, -1, -1, "orbits: length 20226693063278019 cannot be held in memory"},
    {"no orbits", orbits_none, -1, -1, "orbit count is 0: a propagation needs at least one orbit"},
    {"NULL orbits, count 0", orbits_null, -1, -1, "orbit count is 0: a propagation needs at least one orbit"},
    {"no epochs", epochs_none, -1, -1, "output epoch count is 0: a propagation needs at least one output epoch"},
    {"1000 km inside the Earth", inside_earth_moving, -2, -3,
     "orbit sample: the initial state at MJD TDB 60000 lies inside Earth, 1000.000 km from its centre within its "
     "radius of 6356.8 km — no trajectory starts below a body's surface"},
    {"3000 km inside the Earth", inside_earth_at_rest, -2, -3,
     "orbit sample: the initial state at MJD TDB 60000 lies inside Earth, 3000.000 km from its centre within its "
     "radius of 6356.8 km — no trajectory starts below a body's surface"},
    {"the Earth's centre", earth_centre, -2, -3,
     "orbit sample: the initial state at MJD TDB 60000 lies inside Earth, 0.000 km from its centre within its "
     "radius of 6356.8 km — no trajectory starts below a body's surface"},
    {"the Sun's centre", sun_centre, -2, -3,
     "orbit sample: the initial state at MJD TDB 60000 lies inside Sun, 0.000 km from its centre within its radius "
     "of 695700.0 km — no trajectory starts below a body's surface"},
};

/* A result record no call may touch: every byte 0x5a. */
static int untouched(const CPropagationResult* r) {
  const unsigned char* b = (const unsigned char*)r;
  for (size_t i = 0; i < sizeof *r; ++i)
    if (b[i] != 0x5a) return 0;
  return 1;
}

static void check_refusal(const char* name, int32_t got, int32_t want, const char* prefix, const char* text) {
  char expected[1024];
  snprintf(expected, sizeof expected, "%s%s", prefix, text);
  CHECK(got == want, "%s: status %d, want %d (%s)", name, (int)got, (int)want, korvanis_last_error());
  CHECK_LAST_ERROR(expected);
}

static void refusals(void) {
  const double epochs[] = {kT0 + 2.0};
  for (size_t i = 0; i < sizeof kRefusals / sizeof kRefusals[0]; ++i) {
    Request r = sample_request();
    kRefusals[i].spoil(&r);
    const COrbit* orbits = r.orbits_null ? NULL : &r.orbit;
    CPropagationResult out;
    memset(&out, 0x5a, sizeof out);
    int32_t status = korvanis_propagate(g_ctx, orbits, r.n_orbits, epochs, r.n_epochs, &r.options, &out);
    check_refusal(kRefusals[i].name, status, kRefusals[i].status,
                  kRefusals[i].status == -2 ? "Propagation error: " : "", kRefusals[i].text);
    status = korvanis_builtsystem_propagate(g_handle, g_ctx, orbits, r.n_orbits, epochs, r.n_epochs, &r.options, &out);
    check_refusal(kRefusals[i].name, status, kRefusals[i].handle_status,
                  kRefusals[i].handle_status == -3 ? "BuiltSystem propagation failed: " : "", kRefusals[i].text);
    CHECK(untouched(&out), "%s: the result was written", kRefusals[i].name);
  }
}

/* Mirror entries a rounding apart are one covariance: accepted. */
static void near_symmetric_covariance(void) {
  Request r = sample_request();
  r.orbit.state.covariance[1] = 5e-13;
  /* The next double above 5e-13: one unit in the last place. */
  double next = 5e-13;
  uint64_t bits;
  memcpy(&bits, &next, sizeof bits);
  ++bits;
  memcpy(&next, &bits, sizeof next);
  r.orbit.state.covariance[6] = next;
  const double epoch = kT0 + 1.0;
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  CHECK(korvanis_propagate(g_ctx, &r.orbit, 1, &epoch, 1, &r.options, &out) == 0, "near-symmetric: %s",
        korvanis_last_error());
  korvanis_propagation_result_free(&out);
}

/* An orbit let fall from rest 0.1 AU from the Sun hits it after about two
 * days. Every later row sits at the impact site and moves with the Sun. */
static void rows_after_an_impact_ride_on_the_body(void) {
  Request r = sample_request();
  centred(&r, 10, 0.1 * kAuKm, 0.0);
  r.options.events.impacts = 1;
  const double epochs[] = {kT0 + 3.0, kT0 + 4.0};
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  const int32_t status = korvanis_propagate(g_ctx, &r.orbit, 1, epochs, 2, &r.options, &out);
  CHECK(status == 0, "fall: %s", korvanis_last_error());
  if (status != 0) return;
  int impact = 0;
  for (size_t i = 0; i < out.n_events; ++i)
    if (strcmp(out.events[i].event_type, "impact") == 0 && out.events[i].body_naif_id == 10) impact = 1;
  CHECK(impact, "no impact on the Sun reported");
  CStateResult sun = {NULL, 0};
  CHECK(korvanis_get_states(g_ctx, 10, 0, epochs, 2, 1, &sun) == 0, "%s", korvanis_last_error());
  for (size_t k = 0; k < 2 && k < out.n_rows && sun.count == 2; ++k) {
    double dv = 0.0, dr = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double v = fabs(out.rows[k].state[3 + i] - sun.states[k].state[3 + i]);
      if (v > dv) dv = v;
      const double d = out.rows[k].state[i] - sun.states[k].state[i];
      dr += d * d;
    }
    CHECK(dv * kAuKm / kDayS < 1e-9, "row %zu moves %g km/s relative to the Sun", k, dv * kAuKm / kDayS);
    /* On the Sun's surface (its radius, 695700 km), where it hit: within a km. */
    const double r2 = dr * kAuKm * kAuKm;
    CHECK(r2 > 695699.0 * 695699.0 && r2 < 695701.0 * 695701.0, "row %zu is sqrt(%g) km from the Sun's centre", k,
          r2);
  }
  korvanis_state_result_free(&sun);
  korvanis_propagation_result_free(&out);
}

/* An orbit 0.02 AU from the Earth that passes it at about 12,000 km ten days
 * later: with a body filter, every event that names a body names one of the
 * filter, whichever detector found it. */
static void body_filter_admits_only_its_bodies(void) {
  CStateResult earth = {NULL, 0};
  CHECK(korvanis_get_states(g_ctx, 399, 0, &kT0, 1, 1, &earth) == 0, "%s", korvanis_last_error());
  if (earth.count != 1) return;
  Request r = sample_request();
  memcpy(r.orbit.state.elements, earth.states[0].state, sizeof r.orbit.state.elements);
  korvanis_state_result_free(&earth);
  r.orbit.state.origin = 0;
  r.orbit.state.has_covariance = 0;
  r.orbit.state.elements[0] += 0.02;
  r.orbit.state.elements[1] += 0.0005;
  r.orbit.state.elements[3] -= 0.002;
  r.options.events.close_approaches = 1;
  r.options.events.shadow_events = 1;
  static const int32_t kFilters[][1] = {{399}, {301}, {10}};
  const double epoch = kT0 + 20.0;
  for (size_t f = 0; f < sizeof kFilters / sizeof kFilters[0]; ++f) {
    r.options.events.n_body_filter = 1;
    r.options.events.body_filter_naif = kFilters[f];
    CPropagationResult out;
    memset(&out, 0, sizeof out);
    const int32_t status = korvanis_propagate(g_ctx, &r.orbit, 1, &epoch, 1, &r.options, &out);
    CHECK(status == 0, "filter %d: %s", (int)kFilters[f][0], korvanis_last_error());
    int earth_approach = 0;
    for (size_t i = 0; i < out.n_events; ++i) {
      const CEventRecord* e = &out.events[i];
      if (e->body == NULL || e->body[0] == '\0') continue;
      CHECK(e->body_naif_id == kFilters[f][0], "filter %d lets through %s of %s", (int)kFilters[f][0],
            e->event_type, e->body);
      if (e->body_naif_id == 399) earth_approach = 1;
    }
    /* The filter is no blanket: the Earth's own events stay under its filter
     * (the run starts inside its zone, so the approach has no start event). */
    if (kFilters[f][0] == 399) CHECK(earth_approach, "the Earth's approach was filtered out");
    korvanis_propagation_result_free(&out);
  }
}

/* An integration that runs out of the kernels names the epoch it was asked
 * for, not only the edge it reached (the sample kernels begin at MJD 36934). */
static void integration_failure_names_the_requested_epoch(void) {
  Request r = sample_request();
  r.orbit.state.epoch_mjd_tdb = 36940.0;
  r.orbit.state.has_covariance = 0;
  const double epoch = 36800.0;
  CPropagationResult out;
  memset(&out, 0, sizeof out);
  CHECK(korvanis_propagate(g_ctx, &r.orbit, 1, &epoch, 1, &r.options, &out) == -2, "status");
  CHECK_LAST_ERROR_PREFIX("Propagation error: Integration error for 'sample': Force model error: ");
  CHECK(strstr(korvanis_last_error(), "(while integrating toward the requested epoch MJD TDB 36800)") != NULL,
        "the requested epoch is not named: %s", korvanis_last_error());
}

/* The series clears `*out` before it refuses an orbit index. */
static void series_out_of_range_clears_out(void) {
  Request r = sample_request();
  r.options.compute_stm = 1;
  const double epoch = kT0 + 1.0;
  CPropagationResult result;
  memset(&result, 0, sizeof result);
  CHECK(korvanis_propagate(g_ctx, &r.orbit, 1, &epoch, 1, &r.options, &result) == 0, "%s", korvanis_last_error());
  CTaggedCovarianceSeries* series = (CTaggedCovarianceSeries*)&result; /* must be reset */
  CHECK(korvanis_propagation_covariance_series_cartesian(&result, 1, &series) == -2, "status");
  CHECK_LAST_ERROR("orbit_index 1 out of range (have 1 sensitivity chains)");
  CHECK(series == NULL, "series pointer not reset");
  korvanis_propagation_result_free(&result);
}

int main(void) {
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  g_ctx = korvanis_context_from_data_dir_with(kDataDir, &data);
  CHECK(g_ctx != NULL, "sample context: %s", korvanis_last_error());
  if (g_ctx == NULL) return failures;
  CHECK(korvanis_builtsystem_new(g_ctx, 0, 1, &g_handle, 0.0) == 0, "handle: %s", korvanis_last_error());
  if (g_handle == NULL) return failures;

  refusals();
  near_symmetric_covariance();
  rows_after_an_impact_ride_on_the_body();
  body_filter_admits_only_its_bodies();
  integration_failure_names_the_requested_epoch();
  series_out_of_range_clears_out();

  korvanis_builtsystem_free(g_handle);
  korvanis_context_free(g_ctx);
  return failures;
}
