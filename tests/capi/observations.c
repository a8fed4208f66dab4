/* Observation records through the public header only: the text entry points'
 * refusals and warnings, deep copies of caller arrays and their release. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Builds a record in which what the caller did not give reads as absent: NULL for the texts, NaN
   for the numbers and -1 for the star count. Tests then set just the fields they are about.
   obs_time is stored as a pointer, not copied, so the string must outlive the record. */
static COpticalObservation optical(const char* stn, const char* obs_time, double ra, double dec) {
  COpticalObservation o;
  memset(&o, 0, sizeof o);
  /* Copies at most the size of the field. A shorter code such as "F51" leaves the zero bytes of
     the memset behind it, which the four-byte memcmp checks on stn rely on. */
  memcpy(o.stn, stn, strlen(stn) < sizeof o.stn ? strlen(stn) : sizeof o.stn);
  o.obs_time = obs_time;
  o.ra = ra;
  o.dec = dec;
  /* The memset left 0.0 here, which would pass for a measured value, so each optional number is
     set to NaN by hand. ra and dec are not optional and come from the arguments. */
  o.ctr = o.pos1 = o.pos2 = o.pos3 = NAN;
  o.rms_ra = o.rms_dec = o.rms_corr = o.mag = o.rms_mag = NAN;
  o.phot_ap = o.log_snr = o.seeing = o.exp = o.rms_fit = NAN;
  /* An integer has no NaN, and 0 could be a real count, so a negative number stands for absent. */
  o.n_stars = -1;
  return o;
}

/* Runs texts and arguments that must be refused, and checks status, message and outputs for each.
   Null pointers and bytes that are not UTF-8 give -1; text that decodes but does not parse gives
   -2. */
static void read_ades_refusals(void) {
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  /* 7 is a marker no case could produce as a real count, so a refused call that writes even a zero
     is noticed. */
  size_t n_obs = 7, n_radar = 7;
  /* use_null_output replaces only the obs argument with NULL; the other outputs stay valid. The
     index in the UTF-8 case counts bytes from zero over the whole text: the header line takes 26
     with its line end, the row up to the bad byte 29, hence 55. */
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
    /* The outputs are set once before the loop and not reset, so they must survive all the cases,
       not just the current one. */
    CHECK(obs == NULL && radar == NULL && n_obs == 7 && n_radar == 7, "case %zu: outputs touched", i);
  }
}

/* The cases a new user met: standard and unknown ADES columns read every row;
 * values outside their domains, rows without a header and lines of another
 * format are refused, naming the line and the field. */
static void read_ades_domains(void) {
  char text[8192];
  /* `at` is the write position. snprintf returns the length it wanted to write, so `at` is right
     only while everything fits: 72 bytes of head and 27 rows of 50 make 1422, well under 8192.
     Much longer rows would need a larger buffer, or `sizeof text - at` would wrap round. */
  size_t at = (size_t)snprintf(text, sizeof text,
                               "# version=2022\npermID|stn|obsTime|ra|dec|disc|uncTime|deprecated|myNote\n");
  /* The row number goes into both the minute and the right ascension, so a lost or reordered row
     shows. The last row, i = 26, has minute 26 and ra 36.5, the values checked below. */
  for (int i = 0; i < 27; ++i) {
    at += (size_t)snprintf(text + at, sizeof text - at, "433|568|2016-08-25T11:%02d:00Z|%d.5|-5.25|*|0.1|0|x\n", i,
                           10 + i);
  }
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  size_t n_obs = 0, n_radar = 0;
  CHECK(korvanis_read_ades(text, &obs, &n_obs, &radar, &n_radar) == 0, "%s", korvanis_last_error());
  CHECK(n_obs == 27 && n_radar == 0, "%zu of 27 observations", n_obs);
  /* CHECK is followed by a guard because row 26 may be read only if the count is right. */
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
    /* The free above left obs pointing at released records, so it must be reset before it can show
       that a refused call wrote nothing. */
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
  /* A non-null marker that is never dereferenced. It proves that the call stores something itself,
     which matters most below, where the expected result is NULL. */
  char* warnings = (char*)1;
  CHECK(korvanis_read_ades_with_warnings(text, &obs, &n_obs, &radar, &n_radar, &warnings) == 0, "%s",
        korvanis_last_error());
  CHECK(n_obs == 1, "%zu observations", n_obs);
  CHECK(same_text(warnings,
                  "2 rows under the header of line 2 passed over: the header has neither ra and dec nor delay or "
                  "doppler\nline 5: columns that are not ADES fields ignored: 'myNote'"),
        "warnings \"%s\"", KORVANIS_TEXT_OR_NULL(warnings));
  /* The warning text belongs to the caller and has its own release function, separate from the one
     for the records. */
  korvanis_string_free(warnings);
  korvanis_observations_free(obs, n_obs);

  /* Nothing passed over: NULL. An MPC text says its radar lines. */
  warnings = (char*)1;
  CHECK(korvanis_read_ades_with_warnings("permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|10.5|5\n", &obs,
                                         &n_obs, &radar, &n_radar, &warnings) == 0 && warnings == NULL, "none");
  /* Released before the next call, which overwrites obs and would lose the only pointer to these
     records. */
  korvanis_observations_free(obs, n_obs);
  CHECK(korvanis_read_ades_with_warnings(
            "00433         C2023 01 06.44375 05 08 01.5  +22 33 44.5          12.1 GV     568\n"
            "     K05Y55U  R2011 11 08.000000                                             253\n",
            &obs, &n_obs, &radar, &n_radar, &warnings) == 0 && n_obs == 1, "%s", korvanis_last_error());
  CHECK(same_text(warnings, "1 radar line ('R' or 'r' in column 15) passed over, the first at line 2: this reader "
                            "takes optical positions only"), "radar warning \"%s\"", KORVANIS_TEXT_OR_NULL(warnings));
  korvanis_string_free(warnings);
  korvanis_observations_free(obs, n_obs);

  /* Cleared because the last free left it stale; the check needs NULL to see that the refused call
     stored nothing. The text itself is readable, so the missing warnings pointer is the sole
     reason for the -1. */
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
  /* About 4 MB: both records, the blank lines between them and one byte for the terminator. If the
     host cannot supply it, the test is skipped rather than failed. */
  char* text = (char*)malloc(strlen(head) + blanks + strlen(tail) + 1);
  if (text == NULL) return;
  strcpy(text, head);
  /* Overwrites the terminator that strcpy put after the head; until the tail is copied the buffer
     is not a valid C string. */
  memset(text + strlen(head), '\n', blanks);
  strcpy(text + strlen(head) + blanks, tail);
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  size_t n_obs = 0, n_radar = 0;
  CHECK(korvanis_read_ades(text, &obs, &n_obs, &radar, &n_radar) == 0, "%s", korvanis_last_error());
  CHECK(n_obs == 2 && n_radar == 0, "%zu observations", n_obs);
  /* The second record lies behind all the blank lines, so its value shows that the reader went
     through them to the end. */
  if (n_obs == 2) CHECK(obs[1].ra == 11.5, "second record");
  korvanis_observations_free(obs, n_obs);
  free(text);
}

/* Checks that a copied array owns its texts, keeps absent values absent, and that bad arguments
   are refused with the outputs cleared. */
static void optical_copies(void) {
  COpticalObservation in[2] = {optical("F51", "2024-01-01T00:00:00Z", 10.0, -5.0),
                               optical("W8 ", "2024-01-02T00:00:00Z", 11.0, -6.0)};
  in[0].remarks = "first";
  in[0].rms_corr = -0.25;
  in[1].perm_id = "433";
  in[1].n_stars = 12;
  /* Marker values for both outputs, so the checks pass only if the call has stored the new array
     and its count. */
  COpticalObservation* out = (COpticalObservation*)1;
  size_t n = 9;
  CHECK(korvanis_observations_from_array(in, 2, &out, &n) == 0, "%s", korvanis_last_error());
  CHECK(n == 2 && out != NULL, "count %zu", n);
  if (out != NULL && n == 2) {
    /* A different address with equal content is what shows a deep copy; equal content alone would
       also hold for a shared pointer. */
    CHECK(out[0].remarks != in[0].remarks && same_text(out[0].remarks, "first"), "remarks not duplicated");
    CHECK(out[0].perm_id == NULL, "NULL text stays NULL");
    /* Compares the trailing space and the zero byte after it, so a copy that trimmed the code to
       "W8" fails. */
    CHECK(memcmp(out[1].stn, "W8 ", 4) == 0, "stn bytes");
    CHECK(same_text(out[1].perm_id, "433") && out[1].n_stars == 12, "second record");
    CHECK(out[0].rms_corr == -0.25 && isnan(out[1].rms_corr) && out[1].ra == 11.0, "numbers");
  }
  korvanis_observations_free(out, n);

  /* Count 0 is empty whatever the pointer; a count without an array is refused. */
  out = (COpticalObservation*)1;
  CHECK(korvanis_observations_from_array(NULL, 0, &out, &n) == 0 && out == NULL && n == 0, "empty copy");
  out = (COpticalObservation*)1;
  /* Unlike korvanis_read_ades, which leaves its outputs alone when it refuses, this call sets them
     to NULL and 0. A caller may therefore pass them to the free function after a failure. */
  CHECK(korvanis_observations_from_array(NULL, 2, &out, &n) == -1 && out == NULL && n == 0, "NULL with count");
  CHECK_LAST_ERROR("null input pointer with num > 0");
  CHECK(korvanis_observations_from_array(in, 2, NULL, &n) == -1, "NULL output");
  CHECK_LAST_ERROR("null output pointer");
  /* A count no array could have is refused, not a crash. */
  CHECK(korvanis_observations_from_array(in, SIZE_MAX / 8, &out, &n) == -1 && out == NULL, "huge count");
  /* The number is SIZE_MAX / 8 for a 64-bit size_t. The length has to be refused before any
     element is read, since `in` holds two records. */
  CHECK_LAST_ERROR("obs: length 2305843009213693951 cannot be held in memory");
  /* Releasing NULL must do nothing, even when the count beside it is not zero. */
  korvanis_observations_free(NULL, 3);
}

static void radar_copies(void) {
  CRadarObservation in = goldstone_doppler();
  /* 255 is what the reader stores when com is absent, so the copy must pass it through unchanged. */
  in.com = 255;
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
  /* out still holds the released array and n its old count, so NULL and 0 can only come from this
     call. */
  CHECK(korvanis_radar_observations_from_array(NULL, 1, &out, &n) == -1 && out == NULL && n == 0, "NULL");
  CHECK(korvanis_radar_observations_from_array(&in, SIZE_MAX / 8, &out, &n) == -1, "huge count");
  CHECK_LAST_ERROR("obs: length 2305843009213693951 cannot be held in memory");
}

/* Each optical field its own value, so that a field filled from its
 * neighbour shows; `texts` are the 15 texts in record order. */
static void check_optical_fields(const COpticalObservation* o, const char* const texts[15], const char* where) {
  /* The order here must match that of `texts`, index by index; obs_time is number 9. A new text
     field needs an entry in both and a larger bound in the loop. */
  const char* got[15] = {o->perm_id, o->prov_id, o->trk_sub, o->obs_id, o->obs_sub_id, o->trk_id, o->mode,
                         o->prog,    o->sys,     o->obs_time, o->ast_cat, o->band,  o->phot_cat, o->notes,
                         o->remarks};
  for (int k = 0; k < 15; ++k) {
    CHECK(same_text(got[k], texts[k]), "%s: text %d \"%s\", want \"%s\"", where, k, KORVANIS_TEXT_OR_NULL(got[k]),
          texts[k]);
  }
  CHECK(memcmp(o->stn, "W84", 4) == 0, "%s: stn", where);
  /* The star count is widened to double so that it fits the same table; 17 converts exactly. */
  const double numbers[17] = {o->ctr,     o->pos1, o->pos2,    o->pos3,    o->ra,     o->dec,
                              o->rms_ra,  o->rms_dec, o->rms_corr, o->mag, o->rms_mag, o->phot_ap,
                              o->log_snr, o->seeing, o->exp,     o->rms_fit, (double)o->n_stars};
  const double want[17] = {399, 1.5, 2.5, 3.5, 123.25, -45.75, 0.11, 0.12, 0.13, 19.5, 0.14, 4.5, 5.5, 6.5, 7.5,
                           0.15, 17};
  /* Compared with == on purpose. Values such as 0.11 have no exact binary form, so text read back
     must round to the same double as the compiler's constant. A field left at NaN fails too, as
     NaN equals nothing. */
  for (int k = 0; k < 17; ++k) CHECK(numbers[k] == want[k], "%s: number %d is %.17g, want %.17g", where, k, numbers[k], want[k]);
}

/* Sends one fully filled record through the array copy and then through ADES text, with the same
   field check after both, and does the like for radar records. */
static void every_field_crosses_on_its_own(void) {
  static const char* const texts[15] = {"perm", "prov", "trksub", "obsid", "obssub", "trkid", "CCD", "07",
                                        "ICRF_KM", "2024-03-04T05:06:07.5Z", "Gaia3", "G", "Gaia2", "K", "rem"};
  COpticalObservation in = optical("W84", texts[9], 123.25, -45.75);
  in.perm_id = texts[0];
  in.prov_id = texts[1];
  in.trk_sub = texts[2];
  in.obs_id = texts[3];
  in.obs_sub_id = texts[4];
  in.trk_id = texts[5];
  in.mode = texts[6];
  in.prog = texts[7];
  in.sys = texts[8];
  in.ast_cat = texts[10];
  in.band = texts[11];
  in.phot_cat = texts[12];
  in.notes = texts[13];
  in.remarks = texts[14];
  in.ctr = 399;
  in.pos1 = 1.5;
  in.pos2 = 2.5;
  in.pos3 = 3.5;
  in.rms_ra = 0.11;
  in.rms_dec = 0.12;
  in.rms_corr = 0.13;
  in.mag = 19.5;
  in.rms_mag = 0.14;
  in.phot_ap = 4.5;
  in.log_snr = 5.5;
  in.seeing = 6.5;
  in.exp = 7.5;
  in.rms_fit = 0.15;
  in.n_stars = 17;
  COpticalObservation* out = NULL;
  size_t n = 0;
  CHECK(korvanis_observations_from_array(&in, 1, &out, &n) == 0 && n == 1, "%s", korvanis_last_error());
  if (n == 1) check_optical_fields(out, texts, "copy");
  korvanis_observations_free(out, n);

  /* The same record as ADES text, read back into a library record. */
  COpticalObservation* obs = NULL;
  CRadarObservation* radar = NULL;
  size_t n_obs = 0, n_radar = 0;
  /* The columns stand in another order than the record's fields, with stn last, so the values must
     be matched by column name and not by position. */
  const char* ades =
      "permID|provID|trkSub|obsID|obsSubID|trkID|mode|prog|sys|ctr|pos1|pos2|pos3|obsTime|ra|dec|rmsRA|rmsDec|"
      "rmsCorr|astCat|mag|rmsMag|band|photCat|photAp|logSNR|seeing|exp|rmsFit|nStars|notes|remarks|stn\n"
      "perm|prov|trksub|obsid|obssub|trkid|CCD|07|ICRF_KM|399|1.5|2.5|3.5|2024-03-04T05:06:07.5Z|123.25|-45.75|0.11|"
      "0.12|0.13|Gaia3|19.5|0.14|G|Gaia2|4.5|5.5|6.5|7.5|0.15|17|K|rem|W84\n";
  CHECK(korvanis_read_ades(ades, &obs, &n_obs, &radar, &n_radar) == 0 && n_obs == 1, "%s", korvanis_last_error());
  if (n_obs == 1) check_optical_fields(obs, texts, "read");
  korvanis_observations_free(obs, n_obs);

  /* Delay and Doppler are both filled whatever the kind, since a copy must carry each number as
     given. Clearing the pair that does not belong to the kind is left to the text reader, checked
     further down. */
  for (uint8_t kind = 0; kind < 2; ++kind) {
    CRadarObservation r;
    memset(&r, 0, sizeof r);
    r.perm_id = "perm";
    r.prov_id = "prov";
    r.trk_sub = "trksub";
    /* Four bytes take the terminator along with the three-character code. */
    memcpy(r.trx, "253", 4);
    memcpy(r.rcv, "251", 4);
    r.obs_time = "2011-09-14T07:00:00Z";
    r.kind = kind;
    r.delay = 11.5;
    r.rms_delay = 0.25;
    r.doppler = -12.5;
    r.rms_doppler = 0.75;
    r.frq = 2380.0;
    r.com = 1;
    r.log_snr = 1.25;
    r.remarks = "rem";
    CRadarObservation* copy = NULL;
    CHECK(korvanis_radar_observations_from_array(&r, 1, &copy, &n) == 0 && n == 1, "%s", korvanis_last_error());
    if (n != 1) continue;
    CHECK(same_text(copy->perm_id, "perm") && same_text(copy->prov_id, "prov") && same_text(copy->trk_sub, "trksub") &&
              same_text(copy->remarks, "rem") && same_text(copy->obs_time, "2011-09-14T07:00:00Z"),
          "radar texts");
    CHECK(memcmp(copy->trx, "253", 4) == 0 && memcmp(copy->rcv, "251", 4) == 0 && copy->kind == kind, "codes");
    CHECK(copy->delay == 11.5 && copy->rms_delay == 0.25 && copy->doppler == -12.5 && copy->rms_doppler == 0.75,
          "values %g %g %g %g", copy->delay, copy->rms_delay, copy->doppler, copy->rms_doppler);
    CHECK(copy->frq == 2380.0 && copy->com == 1 && copy->log_snr == 1.25, "frq, com, log_snr");
    korvanis_radar_observations_free(copy, n);
  }

  /* Radar rows read back: the other pair NaN, an absent com 255. */
  const char* echoes =
      "permID|provID|trkSub|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com|logSNR|remarks\n"
      "perm|prov|trksub|253|251|2011-09-14T07:00:00Z|11.5|0.25|||2380||1.25|rem\n"
      "perm|prov|trksub|251|253|2011-09-14T08:00:00Z|||-12.5|0.75|8560|0||\n";
  /* obs still holds the address released above, so finding NULL shows that a successful read with
     no optical rows stores NULL itself. */
  CHECK(korvanis_read_ades(echoes, &obs, &n_obs, &radar, &n_radar) == 0 && n_radar == 2 && n_obs == 0 && obs == NULL,
        "%s", korvanis_last_error());
  if (n_radar == 2) {
    const CRadarObservation* d = &radar[0];
    const CRadarObservation* f = &radar[1];
    CHECK(same_text(d->perm_id, "perm") && same_text(d->prov_id, "prov") && same_text(d->trk_sub, "trksub") &&
              same_text(d->remarks, "rem") && same_text(d->obs_time, "2011-09-14T07:00:00Z"),
          "delay texts");
    CHECK(memcmp(d->trx, "253", 4) == 0 && memcmp(d->rcv, "251", 4) == 0 && memcmp(f->trx, "251", 4) == 0, "codes");
    CHECK(d->kind == KORVANIS_RADAR_KIND_DELAY && d->delay == 11.5 && d->rms_delay == 0.25 && isnan(d->doppler) &&
              isnan(d->rms_doppler),
          "delay values");
    CHECK(d->frq == 2380.0 && d->com == 255 && d->log_snr == 1.25, "delay com %d", d->com);
    CHECK(f->kind == KORVANIS_RADAR_KIND_DOPPLER && f->doppler == -12.5 && f->rms_doppler == 0.75 && isnan(f->delay) &&
              isnan(f->rms_delay),
          "Doppler values");
    /* A given com of 0 stays 0 rather than becoming 255, an empty number becomes NaN and an empty
       text becomes NULL, not "". */
    CHECK(f->frq == 8560.0 && f->com == 0 && isnan(f->log_snr) && f->remarks == NULL, "Doppler com %d", f->com);
  }
  korvanis_radar_observations_free(radar, n_radar);
}

/* A failure after the optical block read leaves nothing with the caller; the
 * text's line ends and a byte-order mark do not lose records. */
static void read_ades_failures_keep_nothing(void) {
  /* Markers that are neither NULL nor real records and are never dereferenced. Starting from NULL
     would hide a failing call that clears its outputs. */
  COpticalObservation* obs = (COpticalObservation*)8;
  CRadarObservation* radar = (CRadarObservation*)8;
  size_t n_obs = 7, n_radar = 7;
  /* The optical table is valid and comes first; the radar row then fails because "2530" has four
     characters where a code holds three. The optical records already read must not reach the
     caller. */
  const char* four_byte_code =
      "permID|stn|obsTime|ra|dec\n433|568|2016-08-25T11:00:00Z|10.5|5\n"
      "permID|trx|rcv|obsTime|delay|rmsDelay|frq\n101955|2530|253|2011-09-14T07:00:00Z|12.5|0.5|8560\n";
  CHECK(korvanis_read_ades(four_byte_code, &obs, &n_obs, &radar, &n_radar) == -2, "four-byte code");
  CHECK_LAST_ERROR("radar observation 0: trx \"2530\" is longer than 3 bytes");
  CHECK(obs == (COpticalObservation*)8 && n_obs == 7 && radar == (CRadarObservation*)8 && n_radar == 7,
        "outputs touched");
  /* The count is above 2147483647, the largest 32-bit signed integer, and must be refused rather
     than cut down to fit. */
  CHECK(korvanis_read_ades("permID|stn|obsTime|ra|dec|nStars\n433|568|2016-08-25T11:00:00Z|10.5|5|99999999999\n", &obs,
                           &n_obs, &radar, &n_radar) == -2,
        "nStars");
  CHECK_LAST_ERROR("ADES parse error: PSV parse error: line 2: invalid value '99999999999' for 'nStars': a star count "
                   "must not exceed 2147483647");

  /* Both texts start with a byte-order mark and end lines with a lone carriage return; the first
     also has no line end after its last row. The second literal is split after the mark because a
     hex escape takes in every hex digit that follows, and "00433" would become part of it. */
  const char* texts[] = {
      "\xEF\xBB\xBFpermID|stn|obsTime|ra|dec\r433|568|2016-08-25T11:00:00Z|10.5|5\r434|568|2016-08-25T11:10:00Z|11.5|6",
      "\xEF\xBB\xBF"
      "00433         C2023 01 06.44375 05 08 01.5  +22 33 44.5          12.1 GV     568\r"
      "00434         C2023 01 06.44375 05 08 01.5  +22 33 44.5          12.1 GV     568\r",
  };
  for (size_t i = 0; i < 2; ++i) {
    /* obs starts as the marker 8 and later as a released address, neither of which may reach the
       free below if a read fails. radar keeps its marker for the first text, so the NULL check
       shows that the reader stored it. */
    obs = NULL;
    n_obs = 0;
    CHECK(korvanis_read_ades(texts[i], &obs, &n_obs, &radar, &n_radar) == 0, "text %zu: %s", i, korvanis_last_error());
    CHECK(n_obs == 2 && n_radar == 0 && radar == NULL, "text %zu: %zu observations", i, n_obs);
    if (n_obs == 2) CHECK(same_text(obs[1].perm_id, "434") && memcmp(obs[1].stn, "568", 4) == 0, "text %zu", i);
    korvanis_observations_free(obs, n_obs);
  }
}

/* Runs all the tests even after a failure and turns the shared `failures` counter into the exit
   status. Each test declares its own outputs, so they do not depend on this order. */
int main(void) {
  every_field_crosses_on_its_own();
  read_ades_failures_keep_nothing();
  read_ades_refusals();
  read_ades_domains();
  read_ades_warnings();
  read_ades_blank_lines();
  optical_copies();
  radar_copies();
  return failures == 0 ? 0 : 1;
}
