/* Coordinate transforms and orbit batches as a host sees them: public header,
 * shared library only, the DE405 sample kernels. */
#include "korvanis.h"

#include <math.h> /* NAN and INFINITY only: the test links the library alone */
#include <stdio.h>
#include <string.h>

#include "check.h"

/* Drives the coordinate transform exports of the library, batch and single, and checks status,
   exact error text and numerical results. `main` opens one context on the sample kernels, lends it
   to the test functions in turn and frees it at the end. A refused call reports through two
   channels, its return value and `korvanis_last_error()`, so the text has to be read before
   another library call can replace it. Failed checks do not stop a test; they add up in
   `failures`, which becomes the exit status. */
static const char* last(void) { return korvanis_last_error() ? korvanis_last_error() : "(null)"; }

/* Runs the call once, into `status_`, before the error text is read, because that call is what
   sets the text. `want` and `text` are expanded more than once, so pass constants there. The
   do/while(0) wrapper makes the macro a single statement. */
#define CHECK_STATUS(got, want, text)                                                                    \
  do {                                                                                                   \
    int32_t status_ = (got);                                                                             \
    CHECK(status_ == (want), "status %d, want %d", (int)status_, (int)(want));                          \
    CHECK(same_text(korvanis_last_error(), text), "last error \"%s\", want \"%s\"", last(), text);       \
  } while (0)

/* Without libm: the test links the library alone. */
static double absolute(double x) { return x < 0 ? -x : x; }

/* The Sun about the barycentre at MJD TDB 60000 in the sample kernel, as read
 * by python3-jplephem (AU, AU/day). */
static const double kSunSsb[6] = {-0.008983418257505071, -0.0004470029053405037, 3.7733051182190376e-05,
                                  1.6291899643458423e-06, -8.103063396509368e-06, -3.476841544930588e-06};

/* A heliocentric ICRF state on a circular orbit of 1 AU inclined by 30 degrees
 * to the equator, its ascending node on +x. */
static CoordinateState circular(void) {
  /* At r = 1 AU a speed of sqrt(GM) gives a circle, so the expected elements are known by hand: a
     = 1, e = 0, i = 30 degrees, node at 0. Clearing the record first also leaves both covariance
     flags at 0, and tests that need a covariance switch them on. */
  CoordinateState s;
  memset(&s, 0, sizeof s);
  s.epoch_mjd_tdb = 60000.0;
  s.elements[0] = 1.0;
  /* sqrt(GM) times cos and sin of 30 degrees, GM of the sample kernel in AU^3/day^2 */
  s.elements[4] = 0.014897454687769247;
  s.elements[5] = 0.008601049474223825;
  /* Cartesian (0), in ICRF (0), about the Sun (NAIF 10). The other representation codes used below
     are 1 Keplerian, 2 cometary and 3 spherical. */
  s.representation = 0;
  s.frame = 0;
  s.origin = 10;
  return s;
}

/* Covers the refusals that concern the call itself, not a record in it: null pointers, impossible
   counts and bad target codes. These give -1 from both exports. */
static void test_arguments(const KorvanisContext* ctx) {
  CoordinateState in = circular();
  CoordinateState out;

  CHECK_STATUS(korvanis_transform_coordinates(NULL, &in, 1, 1, 0, 10, &out), -1, "null context pointer");
  /* The context is checked ahead of the count: a null context is refused even with n = 0, where
     the next call succeeds with a real one. */
  CHECK_STATUS(korvanis_transform_coordinates(NULL, NULL, 0, 1, 0, 10, NULL), -1, "null context pointer");
  /* With n = 0 the target codes are not looked at either: 99 is no valid representation or frame,
     yet the status is 0. */
  CHECK(korvanis_transform_coordinates(ctx, NULL, 0, 99, 99, 99, NULL) == 0, "n = 0 reads nothing");
  /* One record is now promised, so a null input or output array is an error, with a different text
     from the null context. */
  CHECK_STATUS(korvanis_transform_coordinates(ctx, NULL, 1, 1, 0, 10, &out), -1, "null pointer argument");
  CHECK_STATUS(korvanis_transform_coordinates(ctx, &in, 1, 1, 0, 10, NULL), -1, "null pointer argument");
  /* Counts whose arrays cannot exist are refused before anything is read. */
  CHECK_STATUS(korvanis_transform_coordinates(ctx, &in, SIZE_MAX, 1, 0, 10, &out), -1,
               "n = 18446744073709551615 states cannot be held in memory");
  /* 2^58 fits in a size_t, but the byte count does not: the 36 covariance doubles alone take 288
     bytes, and 2^58 times 64 is already 2^64. The check must therefore consider the array's size
     in bytes, not just the count. */
  CHECK_STATUS(korvanis_transform_coordinates(ctx, &in, (size_t)1 << 58, 1, 0, 10, &out), -1,
               "n = 288230376151711744 states cannot be held in memory");
  /* The single export has one text for all three pointers, so a null context reads differently
     here than from the batch export. */
  CHECK_STATUS(korvanis_transform_coordinates_single(NULL, &in, 1, 0, 10, &out), -1, "null pointer argument");
  CHECK_STATUS(korvanis_transform_coordinates_single(ctx, NULL, 1, 0, 10, &out), -1, "null pointer argument");
  CHECK_STATUS(korvanis_transform_coordinates_single(ctx, &in, 1, 0, 10, NULL), -1, "null pointer argument");

  /* Target codes, checked representation, frame, origin. */
  static const struct {
    /* Rows with two bad codes pin the order of the checks: {4, 9, 10} must complain about the
       representation although frame 9 is bad too, and {0, 9, 12345} about the frame although the
       origin is unknown. */
    int32_t representation, frame, origin;
    const char* text;
  } codes[] = {
      {4, 9, 10, "Invalid argument: unknown representation code: 4"},
      {-1, 0, 10, "Invalid argument: unknown representation code: -1"},
      {0, 9, 12345, "Invalid argument: unknown frame code: 9"},
      {0, -2, 10, "Invalid argument: unknown frame code: -2"},
      {0, 0, 2000000, "unknown NAIF id: 2000000"},
      {0, 0, 3, "unknown NAIF id: 3"},
      {0, 0, 499, "unknown NAIF id: 499"},
      {0, 0, -10, "unknown NAIF id: -10"},
      {0, 0, 3000000, "unknown NAIF id: 3000000"},
  };
  for (size_t k = 0; k < sizeof codes / sizeof codes[0]; ++k) {
    /* Both exports must agree on status and text here. A bad target belongs to the whole call, so
       the batch names no element. */
    CHECK_STATUS(korvanis_transform_coordinates(ctx, &in, 1, codes[k].representation, codes[k].frame,
                                                codes[k].origin, &out),
                 -1, codes[k].text);
    CHECK_STATUS(korvanis_transform_coordinates_single(ctx, &in, codes[k].representation, codes[k].frame,
                                                       codes[k].origin, &out),
                 -1, codes[k].text);
  }

  /* An asteroid origin is a valid target; the sample kernels just cannot reach it. */
  CHECK(korvanis_transform_coordinates_single(ctx, &in, 0, 0, 2000433, &out) == -2, "asteroid target");
  /* Just the prefix is compared, since the rest of the message is not part of what this test
     fixes. */
  CHECK(starts_with(korvanis_last_error(), "Transform error: "), "asteroid target: %s", last());
}

/* Puts the fault in the record instead of the target. The batch then answers -2 and names the
   index, while the single export answers -1 for the same unknown code. */
static void test_refused_records(const KorvanisContext* ctx) {
  /* Record 0 stays valid and record 1 is broken, so the index in the message is shown to be the
     failing one and not simply the first. */
  CoordinateState in[2] = {circular(), circular()};
  in[1].origin = 12345;
  CoordinateState out[2];
  /* A recognisable byte pattern in `out` makes a partial write visible. Zeros could be mistaken
     for a plausible result. */
  memset(out, 0x5a, sizeof out);
  CoordinateState untouched[2];
  memcpy(untouched, out, sizeof out);

  CHECK_STATUS(korvanis_transform_coordinates(ctx, in, 2, 1, 0, 10, out), -2,
               "batch element 1 failed to transform: Invalid argument: unknown NAIF ID: 12345");
  /* Element 0 could be transformed on its own, so this also shows that a failing batch does not
     leave its good results behind. */
  CHECK(memcmp(out, untouched, sizeof out) == 0, "out written on failure");
  /* The single export reports the same record as an invalid argument. */
  CHECK_STATUS(korvanis_transform_coordinates_single(ctx, &in[1], 1, 0, 10, out), -1,
               "Invalid argument: unknown NAIF ID: 12345");
  /* The origin is repaired before the frame is broken, and the frame before the representation, so
     that each message has a single cause. */
  in[1].origin = 10;
  in[1].frame = 7;
  CHECK_STATUS(korvanis_transform_coordinates_single(ctx, &in[1], 1, 0, 10, out), -1,
               "Invalid argument: unknown frame code: 7");
  in[1].frame = 0;
  in[1].representation = 4;
  CHECK_STATUS(korvanis_transform_coordinates(ctx, in, 2, 1, 0, 10, out), -2,
               "batch element 1 failed to transform: Invalid argument: unknown representation code: 4");

  /* A failing transform: no rotation into the Earth-fixed frame. */
  CoordinateState one = circular();
  /* Here the record and the target codes are valid and the transform itself fails, hence -2 from
     both exports, unlike the bad records above. */
  CHECK(korvanis_transform_coordinates(ctx, &one, 1, 0, 2, 10, out) == -2, "ITRF93 batch");
  CHECK(starts_with(korvanis_last_error(), "Transform error: batch element 0 failed to transform: "), "%s", last());
  /* `out` was also handed to the refused single calls above, so this comparison covers those as
     well. */
  CHECK(memcmp(out, untouched, sizeof out) == 0, "out written on failure");
  CHECK(korvanis_transform_coordinates_single(ctx, &one, 0, 2, 10, out) == -2, "ITRF93 single");
  /* The single export must give the reason without the batch wording, as its caller has no index
     to relate it to. */
  CHECK(starts_with(korvanis_last_error(), "Transform error: ") && !strstr(korvanis_last_error(), "batch element"),
        "%s", last());
}

/* States the transforms cannot take, or that have no elements of the target
 * set: refused (-1 single, -2 batch naming the index) with the element named,
 * where they used to come back as NaN with status 0. */
enum Field { kEpoch, kElement, kCovariance, kCross };

/* `kOwn` selects a valid state in the case's own representation. The other three are Cartesian
   states with zero velocity, zero position, or velocity parallel to position. */
enum Base { kOwn, kAtRest, kAtOrigin, kRadial };

/* One row of the table: a base state, at most one entry overwritten, a target and the expected
   reason. A NULL `text` means the transform must succeed. */
struct StateCase {
  int32_t representation;
  enum Base base;     /* a valid state of the representation, or a Cartesian one */
  enum Field field;   /* the one entry set to `value` (no element for index -1) */
  int index;
  double value;
  int32_t target;     /* representation; frame and origin are kept */
  const char* text;   /* after "Transform error: " */
};

/* Runs each case through the single export and, if a refusal is expected, again as element 1 of a
   batch. The reason must be the same in both, with only the status and the index prefix differing. */
static void test_refused_states(const KorvanisContext* ctx) {
  /* The bases are valid before the one overwritten entry, so a refusal can be traced to that
     entry. `kComet` has e = 1, a parabola, which the cometary set accepts and the Keplerian set
     does not. `kOutward` has r x v = 1.0 * 0.02 - 2.0 * 0.01 = 0, hence no orbital plane. */
  static const double kCircle[6] = {1.0, 0, 0, 0, 0.014897454687769247, 0.008601049474223825};
  static const double kEllipse[6] = {1.5, 0.2, 10.0, 20.0, 30.0, 40.0};
  static const double kComet[6] = {0.5, 1.0, 10.0, 20.0, 30.0, 59990.0};
  static const double kSphere[6] = {1.0, 20.0, 30.0, 0.001, 0.5, 0.1};
  static const double kStill[6] = {1.0, 0.5, 0.2, 0, 0, 0};
  static const double kCentred[6] = {0, 0, 0, 0.01, 0.002, 0};
  static const double kOutward[6] = {1.0, 2.0, 0, 0.01, 0.02, 0};
  /* Matrix indices are flat and row-major. Covariance index 15 is 2 * 6 + 3, reported as [2][3];
     cross-covariance index 13 is 4 * 3 + 1, reported as [4][1], because that block has three
     columns. */
  const struct StateCase cases[] = {
      {0, kOwn, kEpoch, 0, NAN, 1, "invalid Cartesian state: epoch MJD NaN (TDB) is not finite"},
      {0, kOwn, kEpoch, 0, -INFINITY, 0, "invalid Cartesian state: epoch MJD -inf (TDB) is not finite"},
      /* The identity transform too. */
      {0, kOwn, kElement, 3, INFINITY, 0, "invalid Cartesian state: vx (element 3) is inf"},
      {0, kOwn, kCovariance, 15, NAN, 3, "invalid Cartesian state: covariance entry [2][3] is NaN"},
      {0, kOwn, kCross, 13, -INFINITY, 1,
       "invalid Cartesian state: non-gravitational cross-covariance entry [4][1] is -inf"},
      {1, kOwn, kElement, 1, -0.1, 0, "invalid Keplerian state: e = -0.1 is negative"},
      {1, kOwn, kElement, 0, -2.0, 0,
       "invalid Keplerian state: a = -2.0 does not fit e = 0.2: an ellipse (e < 1) has a > 0"},
      {1, kOwn, kElement, 0, 0.0, 2,
       "invalid Keplerian state: a = 0.0 does not fit e = 0.2: an ellipse (e < 1) has a > 0"},
      {1, kOwn, kElement, 1, 1.5, 0,
       "invalid Keplerian state: a = 1.5 does not fit e = 1.5: a hyperbola (e > 1) has a < 0"},
      {1, kOwn, kElement, 1, 1.0, 2,
       "invalid Keplerian state: e = 1.0 makes a parabola, which has no semi-major axis a; use the cometary set"},
      {1, kOwn, kElement, 2, NAN, 0, "invalid Keplerian state: i (element 2) is NaN"},
      {2, kOwn, kElement, 0, 0.0, 0, "invalid Cometary state: q = 0.0 is not positive"},
      {2, kOwn, kElement, 0, -1.0, 1, "invalid Cometary state: q = -1.0 is not positive"},
      {2, kOwn, kElement, 1, -1.0, 0, "invalid Cometary state: e = -1.0 is negative"},
      {2, kOwn, kElement, 5, -INFINITY, 0, "invalid Cometary state: tp (element 5) is -inf"},
      {3, kOwn, kElement, 0, 0.0, 0, "invalid Spherical state: r = 0.0 is not positive"},
      {3, kOwn, kElement, 0, -1.0, 1, "invalid Spherical state: r = -1.0 is not positive"},
      {3, kOwn, kElement, 4, NAN, 0, "invalid Spherical state: vlon (element 4) is NaN"},
      /* Cartesian states without elements of the target set. */
      {0, kAtRest, kElement, -1, 0, 1, "the state has no Keplerian elements: its velocity is zero (v = 0)"},
      {0, kAtOrigin, kElement, -1, 0, 1, "the state has no Keplerian elements: its position is its origin's (r = 0)"},
      {0, kAtOrigin, kElement, -1, 0, 2, "the state has no Cometary elements: its position is its origin's (r = 0)"},
      {0, kAtOrigin, kElement, -1, 0, 3, "the state has no Spherical elements: its position is its origin's (r = 0)"},
      {0, kRadial, kElement, -1, 0, 2,
       "the state has no Cometary elements: it moves along the line through its origin (zero angular momentum)"},
      /* A valid ellipse given as Keplerian elements has Keplerian elements back: no refusal. */
      {1, kOwn, kElement, -1, 0, 1, NULL},
      {0, kAtRest, kElement, -1, 0, 3, NULL},
      {0, kAtOrigin, kElement, -1, 0, 0, NULL},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct StateCase* c = &cases[i];
    /* Both records are rebuilt for each case, so flags and values set by one case do not reach the
       next. */
    CoordinateState in[2] = {circular(), circular()};
    CoordinateState* s = &in[1];
    s->representation = c->representation;
    /* Indexed by representation code, so the order must stay Cartesian, Keplerian, cometary,
       spherical. */
    static const double* const kOwnStates[4] = {kCircle, kEllipse, kComet, kSphere};
    const double* base = c->base == kOwn ? kOwnStates[c->representation]
                         : c->base == kAtRest ? kStill
                         : c->base == kAtOrigin ? kCentred
                                                : kOutward;
    memcpy(s->elements, base, sizeof s->elements);
    /* Epoch, frame and origin keep the values from `circular()` unless the case changes the epoch.
       The covariance cases also raise the flags that mark the blocks present, the cross block
       together with the covariance it belongs to. */
    switch (c->field) {
      case kEpoch: s->epoch_mjd_tdb = c->value; break;
      case kElement: if (c->index >= 0) s->elements[c->index] = c->value; break;
      case kCovariance: s->has_covariance = 1; s->covariance[c->index] = c->value; break;
      case kCross: s->has_covariance = 1; s->has_non_grav_cross = 1; s->non_grav_cross[c->index] = c->value; break;
    }
    CoordinateState out[2], untouched[2];
    memset(out, 0x5a, sizeof out);
    memcpy(untouched, out, sizeof out);
    /* `out` is passed here too, so the final comparison covers both exports. */
    const int32_t single = korvanis_transform_coordinates_single(ctx, s, c->target, 0, 10, out);
    if (c->text == NULL) {
      CHECK(single == 0, "case %zu: %s", i, last());
      /* Accepted cases stop here. There is no text to format, and the batch call below expects a
         refusal. */
      continue;
    }
    char want[512];
    snprintf(want, sizeof want, "Transform error: %s", c->text);
    CHECK(single == -1, "case %zu: single status %d", i, (int)single);
    CHECK(same_text(korvanis_last_error(), want), "case %zu: \"%s\", want \"%s\"", i, last(), want);
    snprintf(want, sizeof want, "Transform error: batch element 1 failed to transform: %s", c->text);
    const int32_t batch = korvanis_transform_coordinates(ctx, in, 2, c->target, 0, 10, out);
    CHECK(batch == -2, "case %zu: batch status %d", i, (int)batch);
    CHECK(same_text(korvanis_last_error(), want), "case %zu: \"%s\", want \"%s\"", i, last(), want);
    /* Element 0 is the valid circular state, so a batch that wrote results as it went would be
       caught here. */
    CHECK(memcmp(out, untouched, sizeof out) == 0, "case %zu: out written on failure", i);
  }
}

/* Checks successful transforms against values known independently, then compares the single export
   with the batch byte for byte. Later steps reuse `out`, so their order matters. */
static void test_transforms(const KorvanisContext* ctx) {
  CoordinateState in[2] = {circular(), circular()};
  /* Two different orbits let the comparisons notice a batch that mixes up its elements. */
  in[1].elements[1] = 1e-3; /* a slightly different second orbit */
  CoordinateState out[2], single;

  /* Representation only: no kernels needed. */
  CHECK(korvanis_transform_coordinates(ctx, in, 2, 1, 0, 10, out) == 0, "Keplerian batch: %s", last());
  CHECK(out[0].representation == 1 && out[0].frame == 0 && out[0].origin == 10, "target codes");
  /* From the energy equation with r = 1 and v squared = GM, 1/a = 2/r - v^2/GM = 2 - 1 = 1. */
  CHECK(absolute(out[0].elements[0] - 1.0) < 1e-12, "a = %.17g", out[0].elements[0]);
  CHECK(absolute(out[0].elements[1]) < 1e-12, "e = %.17g", out[0].elements[1]);
  CHECK(absolute(out[0].elements[2] - 30.0) < 1e-10, "i = %.17g degrees", out[0].elements[2]);
  /* A node at zero may come out a rounding error below it and wrap to just under 360, so both ends
     are accepted. The argument of periapsis is left unchecked because a circle has no definite
     one. */
  CHECK(absolute(out[0].elements[3]) < 1e-10 || absolute(out[0].elements[3] - 360.0) < 1e-10, "raan = %.17g degrees", out[0].elements[3]);
  CHECK(out[0].epoch_mjd_tdb == 60000.0 && out[0].has_covariance == 0 && out[0].has_non_grav_cross == 0, "fields");
  CHECK(korvanis_transform_coordinates_single(ctx, &in[1], 1, 0, 10, &single) == 0, "single: %s", last());
  CHECK(memcmp(&single, &out[1], sizeof single) == 0, "single and batch differ");

  /* Back to Cartesian. */
  CoordinateState back;
  CHECK(korvanis_transform_coordinates_single(ctx, &out[0], 0, 0, 10, &back) == 0, "back: %s", last());
  for (int k = 0; k < 6; ++k) {
    CHECK(absolute(back.elements[k] - in[0].elements[k]) < 1e-14, "element %d: %.17g", k, back.elements[k]);
  }

  /* Origin change: the kernels place the Sun about the barycentre. */
  CHECK(korvanis_transform_coordinates(ctx, in, 2, 0, 0, 0, out) == 0, "barycentric: %s", last());
  for (int k = 0; k < 6; ++k) {
    /* Changing the origin adds the Sun's barycentric state to the heliocentric one: x goes from
       1.0 to about 0.9910166, a shift of -0.0089834. */
    const double shift = out[0].elements[k] - in[0].elements[k];
    CHECK(absolute(shift - kSunSsb[k]) < 1e-13, "element %d shifted by %.17g, want %.17g", k, shift, kSunSsb[k]);
  }
  CHECK(out[0].origin == 0, "origin %d", (int)out[0].origin);
  CHECK(korvanis_transform_coordinates_single(ctx, &in[1], 0, 0, 0, &single) == 0, "single: %s", last());
  CHECK(memcmp(&single, &out[1], sizeof single) == 0, "single and batch differ");

  /* Inputs of different origins in one batch. */
  CoordinateState mixed[2] = {out[0], in[1]};
  CHECK(korvanis_transform_coordinates(ctx, mixed, 2, 0, 0, 10, out) == 0, "mixed origins: %s", last());
  CHECK(absolute(out[0].elements[0] - in[0].elements[0]) < 1e-15, "x back %.17g", out[0].elements[0]);
  /* A state already in the target representation, frame and origin must come back with identical
     bits, not merely close. */
  CHECK(out[1].origin == 10 && memcmp(out[1].elements, in[1].elements, sizeof in[1].elements) == 0, "identity");

  /* The A1-A3 cross block travels with its covariance. */
  CoordinateState cross = circular();
  cross.has_covariance = 1;
  /* Index 7 * k walks the diagonal of the row-major 6 x 6 matrix: 0, 7, 14, up to 35. */
  for (int k = 0; k < 6; ++k) cross.covariance[7 * k] = 1e-10;
  cross.has_non_grav_cross = 1;
  /* The 18 entries all differ, from 1e-12 to 1.8e-11, so a misplaced entry would change the value
     checked below. */
  for (int k = 0; k < 18; ++k) cross.non_grav_cross[k] = 1e-12 * (k + 1);
  CHECK(korvanis_transform_coordinates_single(ctx, &cross, 0, 1, 10, &single) == 0, "ecliptic: %s", last());
  CHECK(single.frame == 1 && single.has_covariance == 1 && single.has_non_grav_cross == 1, "flags");
  /* x rows are unchanged by the rotation about x. */
  CHECK(absolute(single.non_grav_cross[0] - 1e-12) < 1e-24, "cross %.17g", single.non_grav_cross[0]);
  CHECK(korvanis_transform_coordinates(ctx, &cross, 1, 1, 0, 10, out) == 0, "Keplerian cross: %s", last());
  CHECK(out[0].has_non_grav_cross == 1, "batch cross flag");
}

/* Motion along a line through the origin has no orbital plane, along any axis
 * or between them: each component of r x v must vanish, not just one. Dyadic
 * values keep r x v exactly zero. */
static void test_radial_states(const KorvanisContext* ctx) {
  /* The velocity is a multiple of the position in each row, some inward and some outward. In the
     fourth, v = r / 8, so the products cancel in pairs, for example -4.0 * 0.125 - 1.0 * -0.5 = 0,
     although no single component of r or v is zero. */
  static const double kLines[][6] = {{2.0, 0, 0, -0.25, 0, 0},
                                     {0, 2.0, 0, 0, 0.25, 0},
                                     {0, 0, 2.0, 0, 0, -0.25},
                                     {2.0, -4.0, 1.0, 0.25, -0.5, 0.125},
                                     {0, 1.0, 1.0, 0, 0.25, 0.25}};
  for (size_t i = 0; i < sizeof kLines / sizeof kLines[0]; ++i) {
    for (int32_t target = 1; target <= 3; ++target) {
      CoordinateState s = circular();
      memcpy(s.elements, kLines[i], sizeof s.elements);
      CoordinateState out;
      const int32_t status = korvanis_transform_coordinates_single(ctx, &s, target, 0, 10, &out);
      /* Spherical coordinates need a nonzero distance but no orbital plane, so these states are
         accepted, including the third line, which lies on the polar axis. */
      if (target == 3) {
        CHECK(status == 0, "line %zu to Spherical: %s", i, last());
        continue;
      }
      char want[256];
      snprintf(want, sizeof want,
               "Transform error: the state has no %s elements: it moves along the line through its origin "
               "(zero angular momentum)",
               target == 1 ? "Keplerian" : "Cometary");
      CHECK(status == -1 && same_text(korvanis_last_error(), want), "line %zu target %d: status %d \"%s\"", i,
            (int)target, (int)status, last());
    }
  }
}

/* Freeing must tolerate a null pointer and a batch that holds nothing, so a host can clean up
   without testing first. */
static void test_batch_free(void) {
  korvanis_orbits_batch_free(NULL);
  COrbitsBatch empty = {NULL, NULL, NULL, 0};
  korvanis_orbits_batch_free(&empty);
  CHECK(empty.orbits == NULL && empty.count == 0, "empty batch");
}

int main(void) {
  KorvanisContext* ctx =
      korvanis_context_new_minimal(KORVANIS_SAMPLE_DATA_DIR "/de405.bsp", KORVANIS_SAMPLE_DATA_DIR "/gm_de405.tpc");
  CHECK(ctx != NULL, "context: %s", last());
  /* The tests below need a real context, so the program stops here instead of reporting follow-on
     failures. */
  if (ctx == NULL) return 1;
  test_arguments(ctx);
  test_refused_records(ctx);
  test_refused_states(ctx);
  test_radial_states(ctx);
  test_transforms(ctx);
  test_batch_free();
  korvanis_context_free(ctx);
  if (failures) fprintf(stderr, "%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
