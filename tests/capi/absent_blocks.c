/* The blocks of a propagation row, present or absent as the request asks, one
 * table of requests: an absent block is zero with its flag 0 and its arrays
 * NULL with count 0, as the header says, and a present one carries its flag.
 * Public header and shared library only; each run integrates one day. */
#include "korvanis.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "orbit_record.h"

static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";

static int all_zero(const double* v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (v[i] != 0.0 || signbit(v[i])) return 0;
  return 1;
}

typedef struct Request {
  const char* what;
  int covariance;     /* the orbit carries one */
  uint8_t stm;        /* compute_stm */
  uint8_t method;     /* KORVANIS_UNCERTAINTY_* */
  int has_covariance, has_stm, has_stt;
  int resolved_kind; /* KORVANIS_COVARIANCE_* of a row with uncertainty; 0 otherwise */
} Request;

int main(void) {
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &data);
  CHECK(ctx != NULL, "sample context: %s", korvanis_last_error());
  if (ctx == NULL) return failures;

  const Request requests[] = {
      {"nothing asked", 0, 0, KORVANIS_UNCERTAINTY_FIRST_ORDER, 0, 0, 0, 0},
      {"transition matrix alone", 0, 1, KORVANIS_UNCERTAINTY_FIRST_ORDER, 0, 1, 0, 0},
      {"first-order covariance", 1, 1, KORVANIS_UNCERTAINTY_FIRST_ORDER, 1, 1, 0, KORVANIS_COVARIANCE_FIRST_ORDER},
      {"second-order covariance", 1, 1, KORVANIS_UNCERTAINTY_SECOND_ORDER, 1, 1, 1, KORVANIS_COVARIANCE_SECOND_ORDER},
  };
  const double x[6] = {1.2, 0.0, 0.0, 0.0, 0.0157, 0.0};
  const double epochs[2] = {60000.5, 60001.0};
  for (size_t q = 0; q < sizeof requests / sizeof requests[0]; ++q) {
    const Request* r = &requests[q];
    COrbit orbit = plain_orbit("blocks", 60000.0, x, 1, 10);
    if (r->covariance) {
      for (int i = 0; i < 6; ++i) orbit.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
      orbit.state.has_covariance = 1;
    }
    CPropagationOptions options;
    memset(&options, 0, sizeof options);
    options.frame = 1;
    options.compute_stm = r->stm;
    options.uncertainty_method.tag = r->method;
    CPropagationResult out;
    memset(&out, 0, sizeof out);
    const int32_t status = korvanis_propagate(ctx, &orbit, 1, epochs, 2, &options, &out);
    CHECK(status == 0, "%s: %s", r->what, korvanis_last_error());
    if (status != 0) continue;
    CHECK(out.n_rows == 2, "%s: %zu rows", r->what, (size_t)out.n_rows);
    for (size_t k = 0; k < out.n_rows; ++k) {
      const CPropagationRow* row = &out.rows[k];
      CHECK(row->epoch_mjd_tdb == epochs[k], "%s, row %zu: epoch %.17g", r->what, k, row->epoch_mjd_tdb);
      CHECK(row->origin_naif_id == 0 && row->frame == 1, "%s, row %zu: origin %d, frame %u", r->what, k,
            (int)row->origin_naif_id, (unsigned)row->frame);
      CHECK(row->has_covariance == r->has_covariance, "%s, row %zu: has_covariance %d", r->what, k,
            (int)row->has_covariance);
      CHECK(row->has_stm == r->has_stm, "%s, row %zu: has_stm %d", r->what, k, (int)row->has_stm);
      CHECK(row->has_stt == r->has_stt, "%s, row %zu: has_stt %d", r->what, k, (int)row->has_stt);
      CHECK(row->resolved_kind == r->resolved_kind, "%s, row %zu: resolved_kind %d", r->what, k,
            (int)row->resolved_kind);
      CHECK(row->has_non_grav_cross == 0 && all_zero(row->non_grav_cross, 18), "%s, row %zu: a cross block",
            r->what, k);
      CHECK(row->state_param_cross == NULL && row->n_state_param_cross == 0 && row->param_pair_cross == NULL &&
                row->n_param_pair_cross == 0,
            "%s, row %zu: cross arrays", r->what, k);
      if (!row->has_covariance) CHECK(all_zero(row->covariance, 36), "%s, row %zu: covariance not zero", r->what, k);
      if (!row->has_stm) CHECK(all_zero(row->stm, 36), "%s, row %zu: matrix not zero", r->what, k);
      if (!row->has_stt) CHECK(all_zero(row->stt, 216), "%s, row %zu: tensor not zero", r->what, k);
      /* A present block holds numbers: a variance, a matrix near the identity after a day. */
      if (row->has_covariance) CHECK(row->covariance[0] > 0.0, "%s, row %zu: variance %g", r->what, k, row->covariance[0]);
      if (row->has_stm) CHECK(fabs(row->stm[0] - 1.0) < 0.1 && fabs(row->stm[35] - 1.0) < 0.1, "%s, row %zu: matrix", r->what, k);
    }
    korvanis_propagation_result_free(&out);
  }
  korvanis_context_free(ctx);
  return failures;
}
