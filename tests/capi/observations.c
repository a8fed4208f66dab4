/* Observation records through the public header only: the text entry points'
 * refusals and warnings, deep copies of caller arrays and their release. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

static COpticalObservation optical(const char* stn, const char* obs_time, double ra, double dec) {
  COpticalObservation o;
  memset(&o, 0, sizeof o);
  memcpy(o.stn, stn, strlen(stn) < sizeof o.stn ? strlen(stn) : sizeof o.stn);
  o.obs_time = obs_time;
  o.ra = ra;
  o.dec = dec;
  o.ctr = o.pos1 = o.pos2 = o.pos3 = NAN;
  o.rms_ra = o.rms_dec = o.rms_corr = o.mag = o.rms_mag = NAN;
  o.phot_ap = o.log_snr = o.seeing = o.exp = o.rms_fit = NAN;
  o.n_stars = -1;
  return o;
}

static void read_ades_refusals(void) {
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  size_t n_obs = 7, n_radar = 7;
  struct {
    const char* text;
    int use_null_output;
    int32_t status;
    const char* error;
  } cases[] = {
      {NULL, 0, -1, "null pointer argument"},
      {"permID|stn|obsTime|ra|dec\n", 1, -1, "null pointer argument"},
      {"permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|\xff|5\n", 0, -1,
       "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 55"},
      {"permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|east|5\n", 0, -2,
       "ADES parse error: PSV parse error: line 2: cannot parse 'east' as float for 'ra'"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const int32_t status = korvanis_read_ades(cases[i].text, cases[i].use_null_output ? NULL : &obs, &n_obs,
                                              &radar, &n_radar);
    CHECK(status == cases[i].status, "case %zu: status %d", i, status);
    CHECK_LAST_ERROR(cases[i].error);
    CHECK(obs == NULL && radar == NULL && n_obs == 7 && n_radar == 7, "case %zu: outputs touched", i);
  }
}

/* The cases a new user met: standard and unknown ADES columns read every row;
 * values outside their domains, rows without a header and lines of another
 * format are refused, naming the line and the field. */
static void read_ades_domains(void) {
  char text[8192];
  size_t at = (size_t)snprintf(text, sizeof text,
                               "# version=2022\npermID|stn|obsTime|ra|dec|disc|uncTime|deprecated|myNote\n");
  for (int i = 0; i < 27; ++i) {
    at += (size_t)snprintf(text + at, sizeof text - at, "433|568|2016-08-25T11:%02d:00Z|%d.5|-5.25|*|0.1|0|x\n", i,
                           10 + i);
  }
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  size_t n_obs = 0, n_radar = 0;
  CHECK(korvanis_read_ades(text, &obs, &n_obs, &radar, &n_radar) == 0, "%s", korvanis_last_error());
  CHECK(n_obs == 27 && n_radar == 0, "%zu of 27 observations", n_obs);
  if (n_obs == 27) {
    CHECK(obs[26].ra == 36.5 && obs[26].dec == -5.25 && same_text(obs[26].obs_time, "2016-08-25T11:26:00Z"),
          "row 27");
  }
  korvanis_observations_free(obs, n_obs);

  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|10.5|95\n",
       "ADES parse error: PSV parse error: line 2: invalid value '95' for 'dec': declination must lie in [-90, 90] "
       "degrees"},
      {"permID|stn|obsTime|ra|dec\n433|568|2026-13-45T99:00:00Z|10.5|5\n",
       "ADES parse error: PSV parse error: line 2: invalid value '2026-13-45T99:00:00Z' for 'obsTime': month 13 out "
       "of range 1-12"},
      {"     K19A12B  C2026 02 32.52345 12 30 15.123-05 45 12.34         18.5 VL     F51\n",
       "ADES parse error: MPC80 parse error: MPC 80-col line 1: day out of range: '32.52345 '"},
      {"# version=2017\n     K19A12B  C2019 03 05.52345 12 30 15.123-05 45 12.34         18.5 VL     F51\n",
       "ADES parse error: PSV parse error: line 2: neither a table row nor a keyword line: ADES text cannot hold "
       "lines of another format"},
      {"# version=2017\n433|568|2016-08-25T11:00:00Z|10.5|5\n",
       "ADES parse error: PSV parse error: line 2: data row without a table header (a header row must follow each "
       "'# observatory' line)"},
      {"permID|stn|obsTime|deltaRA|deltaDec\n433|568|2016-08-25T11:00:00Z|10.5|5\n",
       "ADES parse error: PSV parse error: line 2: no observation read: every data row lies under a header with "
       "neither ra and dec nor delay or doppler"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    obs = NULL;
    n_obs = 7;
    CHECK(korvanis_read_ades(cases[i].text, &obs, &n_obs, &radar, &n_radar) == -2, "case %zu", i);
    CHECK_LAST_ERROR(cases[i].error);
    CHECK(obs == NULL && n_obs == 7, "case %zu: outputs touched", i);
  }
}

/* What is passed over is said through the second entry point. */
static void read_ades_warnings(void) {
  const char* text =
      "# version=2017\n"
      "permID|stn|obsTime|raStar|decStar|deltaRA|deltaDec\n"
      "433|568|2016-08-25T11:00:00Z|10|5|0.1|0.2\n"
      "433|568|2016-08-25T11:10:00Z|10|5|0.1|0.2\n"
      "permID|stn|obsTime|ra|dec|myNote\n"
      "433|568|2016-08-25T11:20:00Z|10.5|5|n\n";
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  size_t n_obs = 0, n_radar = 0;
  char* warnings = (char*)1;
  CHECK(korvanis_read_ades_with_warnings(text, &obs, &n_obs, &radar, &n_radar, &warnings) == 0, "%s",
        korvanis_last_error());
  CHECK(n_obs == 1, "%zu observations", n_obs);
  CHECK(same_text(warnings,
                  "2 rows under the header of line 2 passed over: the header has neither ra and dec nor delay or "
                  "doppler\nline 5: columns that are not ADES fields ignored: 'myNote'"),
        "warnings \"%s\"", KORVANIS_TEXT_OR_NULL(warnings));
  korvanis_string_free(warnings);
  korvanis_observations_free(obs, n_obs);

  /* Nothing passed over: NULL. An MPC text says its radar lines. */
  warnings = (char*)1;
  CHECK(korvanis_read_ades_with_warnings("permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|10.5|5\n", &obs,
                                         &n_obs, &radar, &n_radar, &warnings) == 0 && warnings == NULL, "none");
  korvanis_observations_free(obs, n_obs);
  CHECK(korvanis_read_ades_with_warnings(
            "00433         C2023 01 06.44375 05 08 01.5  +22 33 44.5          12.1 GV     568\n"
            "     K05Y55U  R2011 11 08.000000                                             253\n",
            &obs, &n_obs, &radar, &n_radar, &warnings) == 0 && n_obs == 1, "%s", korvanis_last_error());
  CHECK(same_text(warnings, "1 radar line ('R' or 'r' in column 15) passed over, the first at line 2: this reader "
                            "takes optical positions only"), "radar warning \"%s\"", KORVANIS_TEXT_OR_NULL(warnings));
  korvanis_string_free(warnings);
  korvanis_observations_free(obs, n_obs);

  obs = NULL;
  CHECK(korvanis_read_ades_with_warnings(text, &obs, &n_obs, &radar, &n_radar, NULL) == -1 && obs == NULL,
        "NULL warnings");
  CHECK_LAST_ERROR("null pointer argument");
}

/* Records among millions of blank lines: the lists take room for the records
 * (a reservation per line once asked for gigabytes and failed as a panic). */
static void read_ades_blank_lines(void) {
  const char* head = "permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|10.5|5\n";
  const char* tail = "434|568|2016-08-25T11:10:00Z|11.5|6\n";
  const size_t blanks = 4000000;
  char* text = (char*)malloc(strlen(head) + blanks + strlen(tail) + 1);
  if (text == NULL) return;
  strcpy(text, head);
  memset(text + strlen(head), '\n', blanks);
  strcpy(text + strlen(head) + blanks, tail);
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  size_t n_obs = 0, n_radar = 0;
  CHECK(korvanis_read_ades(text, &obs, &n_obs, &radar, &n_radar) == 0, "%s", korvanis_last_error());
  CHECK(n_obs == 2 && n_radar == 0, "%zu observations", n_obs);
  if (n_obs == 2) CHECK(obs[1].ra == 11.5, "second record");
  korvanis_observations_free(obs, n_obs);
  free(text);
}

static void optical_copies(void) {
  COpticalObservation in[2] = {optical("F51", "2024-01-01T00:00:00Z", 10.0, -5.0),
                               optical("W8 ", "2024-01-02T00:00:00Z", 11.0, -6.0)};
  in[0].remarks = "first";
  in[0].rms_corr = -0.25;
  in[1].perm_id = "433";
  in[1].n_stars = 12;
  COpticalObservation* out = (COpticalObservation*)1;
  size_t n = 9;
  CHECK(korvanis_observations_from_array(in, 2, &out, &n) == 0, "%s", korvanis_last_error());
  CHECK(n == 2 && out != NULL, "count %zu", n);
  if (out != NULL && n == 2) {
    CHECK(out[0].remarks != in[0].remarks && same_text(out[0].remarks, "first"), "remarks not duplicated");
    CHECK(out[0].perm_id == NULL, "NULL text stays NULL");
    CHECK(memcmp(out[1].stn, "W8 ", 4) == 0, "stn bytes");
    CHECK(same_text(out[1].perm_id, "433") && out[1].n_stars == 12, "second record");
    CHECK(out[0].rms_corr == -0.25 && isnan(out[1].rms_corr) && out[1].ra == 11.0, "numbers");
  }
  korvanis_observations_free(out, n);

  /* Count 0 is empty whatever the pointer; a count without an array is refused. */
  out = (COpticalObservation*)1;
  CHECK(korvanis_observations_from_array(NULL, 0, &out, &n) == 0 && out == NULL && n == 0, "empty copy");
  out = (COpticalObservation*)1;
  CHECK(korvanis_observations_from_array(NULL, 2, &out, &n) == -1 && out == NULL && n == 0, "NULL with count");
  CHECK_LAST_ERROR("null input pointer with num > 0");
  CHECK(korvanis_observations_from_array(in, 2, NULL, &n) == -1, "NULL output");
  CHECK_LAST_ERROR("null output pointer");
  /* A count no array could have is refused, not a crash. */
  CHECK(korvanis_observations_from_array(in, SIZE_MAX / 8, &out, &n) == -1 && out == NULL, "huge count");
  CHECK_LAST_ERROR("obs: length 2305843009213693951 cannot be held in memory");
  korvanis_observations_free(NULL, 3);
}

static void radar_copies(void) {
  CRadarObservation in;
  memset(&in, 0, sizeof in);
  memcpy(in.trx, "253", 4);
  memcpy(in.rcv, "251", 4);
  in.obs_time = "2011-09-14T07:00:00Z";
  in.kind = KORVANIS_RADAR_KIND_DOPPLER;
  in.delay = in.rms_delay = NAN;
  in.doppler = -1234.5;
  in.rms_doppler = 0.1;
  in.frq = 8560.0;
  in.com = 255;
  in.log_snr = NAN;
  in.remarks = "dop";
  CRadarObservation* out = NULL;
  size_t n = 0;
  CHECK(korvanis_radar_observations_from_array(&in, 1, &out, &n) == 0, "%s", korvanis_last_error());
  if (out != NULL && n == 1) {
    CHECK(memcmp(out[0].rcv, "251", 4) == 0 && out[0].kind == 1 && out[0].doppler == -1234.5, "fields");
    CHECK(out[0].com == 255 && out[0].frq == 8560.0 && same_text(out[0].remarks, "dop"), "fields");
    CHECK(out[0].remarks != in.remarks && same_text(out[0].obs_time, in.obs_time), "texts duplicated");
  }
  korvanis_radar_observations_free(out, n);
  CHECK(korvanis_radar_observations_from_array(NULL, 1, &out, &n) == -1 && out == NULL && n == 0, "NULL");
  CHECK(korvanis_radar_observations_from_array(&in, SIZE_MAX / 8, &out, &n) == -1, "huge count");
  CHECK_LAST_ERROR("obs: length 2305843009213693951 cannot be held in memory");
}

int main(void) {
  read_ades_refusals();
  read_ades_domains();
  read_ades_warnings();
  read_ades_blank_lines();
  optical_copies();
  radar_copies();
  return failures == 0 ? 0 : 1;
}
