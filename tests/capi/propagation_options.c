/* Refusals of a propagation request through the C interface, on the context
 * entry point and through a handle: each bad option with its status and text,
 * a non-finite output epoch, NULL arguments; and what the result and
 * covariance queries do with a record no propagation filled. Public header and
 * shared library only. */
#include "korvanis.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"

/* The path is joined at compile time by literal concatenation, so KORVANIS_SAMPLE_DATA_DIR has to
   be a string literal supplied by the build. */
static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";

/* A heliocentric ecliptic orbit about 1 AU from the Sun (Cartesian). */
static COrbit sample_orbit(void) {
  /* The record is returned by value, and orbit_id points at a string literal, so the caller's copy
     stays valid after this function returns. The memset comes first so that only the fields that
     differ from zero need naming. At x = 1.2 AU the y speed of 0.0157 AU per day is close to the
     circular speed, 0.0172 / sqrt(1.2). */
  COrbit o;
  memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = 60000.0;
  o.state.elements[0] = 1.2;
  o.state.elements[4] = 0.0157;
  o.state.representation = 0;
  o.state.frame = 1;
  o.state.origin = 10;
  /* Set explicitly because the memset above would otherwise leave 0 here, which is a finite value. */
  o.non_grav_dt = NAN;
  o.orbit_id = "sample";
  return o;
}

/* Each function of this type receives options that are all zero bytes and spoils just the fields
   its case is about, so the expected text can be tied to those fields. */
typedef void (*Mutate)(CPropagationOptions*);

/* Both lists have static storage because the mutators store only their address in the options,
   which are read after the mutator has returned. */
static const int32_t kBadId[] = {3};
/* An id the body filter accepts. It also serves filter_endless, where the refusal therefore cannot
   come from the id and has to come from the length. */
static const int32_t kAsteroid[] = {2000001};

/* Tier 3 is known but reserved and has its own text, while 4 below falls into the general message
   for unknown tiers. */
static void tier_full(CPropagationOptions* o) { o->force_model = 3; }
static void tier_unknown(CPropagationOptions* o) { o->force_model = 4; }
static void excluded_bad(CPropagationOptions* o) {
  o->n_excluded_perturbers = 1;
  o->excluded_perturbers_naif = kBadId;
}
static void method_unknown(CPropagationOptions* o) { o->uncertainty_method.tag = 6; }
static void frame_unknown(CPropagationOptions* o) { o->frame = 4; }
static void filter_bad(CPropagationOptions* o) {
  o->events.n_body_filter = 1;
  o->events.body_filter_naif = kBadId;
}
/* The valid codes are 0 and 1, so 2 is the first value past the range. */
static void policy_unknown(CPropagationOptions* o) { o->ephemeris_overlap_policy = 2; }
/* So small a value also pins how numbers are printed: the text must read -0.0000001, not an
   exponent form. */
static void first_step_tiny_backward(CPropagationOptions* o) { o->advanced.dt_initial = -1e-7; }
static void first_step_backward(CPropagationOptions* o) { o->advanced.dt_initial = -0.5; }
/* The limit is 100 days and is itself allowed: accepted_options passes exactly 100.0, so these two
   cases enclose the boundary. */
static void floor_above_largest(CPropagationOptions* o) { o->advanced.dt_min = 100.5; }
static void floor_backward(CPropagationOptions* o) { o->advanced.dt_min = -1.0; }
/* Infinity is refused for the tolerance, whereas accepted_options shows that an infinite
   dt_initial is not refused. */
static void tolerance_infinite(CPropagationOptions* o) { o->advanced.epsilon = INFINITY; }
static void tolerance_one(CPropagationOptions* o) { o->advanced.epsilon = 1.0; }
/* The message must spell out 10000000000 without an exponent, the large counterpart of the tiny
   backward step. */
static void tolerance_huge(CPropagationOptions* o) { o->advanced.epsilon = 1e10; }
/* The usable range is open at 0 and closed at 0.001. This value lies just outside, and
   accepted_options covers 1e-3 itself. */
static void tolerance_just_above(CPropagationOptions* o) { o->advanced.epsilon = 0.0011; }
/* The count is 2 here and 1 in filter_null, so the length quoted in each message has to come from
   that list's own count. */
static void excluded_null(CPropagationOptions* o) {
  o->n_excluded_perturbers = 2;
  o->excluded_perturbers_naif = NULL;
}
static void filter_null(CPropagationOptions* o) {
  o->events.n_body_filter = 1;
  o->events.body_filter_naif = NULL;
}
/* The list holds one element, so the length must be refused before any element is read. Had the
   first id been looked at, the text would complain about id 3 instead. */
static void excluded_endless(CPropagationOptions* o) {
  o->n_excluded_perturbers = SIZE_MAX;
  o->excluded_perturbers_naif = kBadId;
}
static void filter_endless(CPropagationOptions* o) {
  o->events.n_body_filter = SIZE_MAX;
  o->events.body_filter_naif = kAsteroid;
}
/* The first failing field wins: the tier comes before the frame. */
static void tier_and_frame(CPropagationOptions* o) {
  /* Both fields are invalid on purpose. The table expects the text for tier 4, so a change in the
     order of the checks shows up as a different message. */
  o->force_model = 4;
  o->frame = 9;
}
/* The method is checked before the steps. */
static void method_and_step(CPropagationOptions* o) {
  o->uncertainty_method.tag = 200;
  o->advanced.dt_min = 1e9;
}

/* `array`: an unreadable list, refused before anything else on both entry
 * points (-1 through a handle too). */
static const struct {
  /* The mutator spoils the options, text is the whole expected message, and entries that leave out
     array get 0 from the initializer. The two endless entries quote SIZE_MAX as
     18446744073709551615, which holds where size_t has 64 bits. */
  Mutate mutate;
  const char* text;
  int array;
} kRefusals[] = {
    {tier_full,
     "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — pass 2 "
     "for Standard tier"},
    {tier_unknown, "unknown force model tier: 4"},
    {excluded_bad, "unknown NAIF id in excluded_perturbers: 3"},
    {method_unknown, "unknown uncertainty method tag: 6"},
    {frame_unknown, "Invalid argument: unknown frame code: 4"},
    {filter_bad, "unknown NAIF id in body_filter: 3"},
    {policy_unknown, "unknown ephemeris_overlap_policy: 2 (expected 0 = SUBSTITUTE_SPK or 1 = EXCLUDE_AND_INTEGRATE)"},
    {first_step_tiny_backward, "initial step -0.0000001 days is not positive"},
    {first_step_backward, "initial step -0.5 days is not positive"},
    {floor_above_largest, "minimum step 100.5 days is above the largest step of 100 days"},
    {floor_backward, "minimum step -1 days is not positive"},
    {tolerance_infinite, "tolerance inf is not usable: it must lie in (0, 0.001]"},
    {tolerance_one, "tolerance 1 is not usable: it must lie in (0, 0.001]"},
    {tolerance_huge, "tolerance 10000000000 is not usable: it must lie in (0, 0.001]"},
    {tolerance_just_above, "tolerance 0.0011 is not usable: it must lie in (0, 0.001]"},
    {excluded_null, "excluded_perturbers_naif: non-zero length (2) with a null pointer", 1},
    {filter_null, "events.body_filter_naif: non-zero length (1) with a null pointer", 1},
    {excluded_endless, "excluded_perturbers_naif: length 18446744073709551615 cannot be held in memory", 1},
    {filter_endless, "events.body_filter_naif: length 18446744073709551615 cannot be held in memory", 1},
    {tier_and_frame, "unknown force model tier: 4"},
    {method_and_step, "unknown uncertainty method tag: 200"},
};

/* A result record no call may touch: every byte 0x5a. */
static int untouched(const CPropagationResult* r) {
  /* Looking at raw bytes includes the padding, which works because the callers fill the record
     with memset rather than by assignment. A nonzero pattern also catches a call that merely
     clears the record. */
  const unsigned char* b = (const unsigned char*)r;
  for (size_t i = 0; i < sizeof *r; ++i)
    if (b[i] != 0x5a) return 0;
  return 1;
}

/* Runs every entry of kRefusals through both entry points. The context call must return -1
   throughout, while the handle call separates a refused option (-2) from an unreadable list (-1).
   Since frame 4 differs from the handle's own frame and still gives -2, options are validated
   before the key is compared. */
static void option_refusals(const KorvanisContext* ctx, const KorvanisBuiltSystem* handle) {
  const COrbit orbit = sample_orbit();
  const double epochs[] = {60010.0};
  for (size_t i = 0; i < sizeof kRefusals / sizeof kRefusals[0]; ++i) {
    CPropagationOptions options;
    /* Options are rebuilt from zero in each round, otherwise the fields spoiled by one mutator
       would leak into the next case and change which check fails first. */
    memset(&options, 0, sizeof options);
    kRefusals[i].mutate(&options);
    CPropagationResult out;
    /* The pattern is laid down once per case and inspected after both calls, so a write by either
       of them is noticed. */
    memset(&out, 0x5a, sizeof out);
    int32_t status = korvanis_propagate(ctx, &orbit, 1, epochs, 1, &options, &out);
    CHECK(status == -1, "case %zu: status %d", i, (int)status);
    CHECK_LAST_ERROR(kRefusals[i].text);
    /* Through a handle a refused option is -2, with the same text. */
    status = korvanis_builtsystem_propagate(handle, ctx, &orbit, 1, epochs, 1, &options, &out);
    CHECK(status == (kRefusals[i].array ? -1 : -2), "case %zu through a handle: status %d", i, (int)status);
    CHECK_LAST_ERROR(kRefusals[i].text);
    CHECK(untouched(&out), "case %zu: the result was written", i);
  }
}

/* An asteroid id is accepted; a list whose count is 0 is empty whatever its
 * pointer; non-finite optional values, and a tolerance at the largest usable
 * one, take their defaults or are kept. None of these is refused: whatever the
 * call returns, it is not an option refusal. */
static void accepted_options(const KorvanisContext* ctx) {
  const COrbit orbit = sample_orbit();
  const double epochs[] = {60010.0};
  /* A negative tolerance takes the default; the largest usable one is kept. */
  const double tolerances[] = {-1.0, 1e-3};
  for (size_t i = 0; i < sizeof tolerances / sizeof tolerances[0]; ++i) {
    CPropagationOptions options;
    memset(&options, 0, sizeof options);
    /* A count of 0 with a pointer to an id that would be refused: if the pointer were followed,
       the error would begin with "unknown". */
    options.n_excluded_perturbers = 0;
    options.excluded_perturbers_naif = kBadId; /* not read */
    options.events.n_body_filter = 1;
    options.events.body_filter_naif = kAsteroid;
    /* Paired with the NaN floor in the first round, this covers both kinds of non-finite step
       value. Neither may produce a message containing "step". */
    options.advanced.dt_initial = INFINITY;
    options.advanced.epsilon = tolerances[i];
    options.num_threads = UINT64_MAX; /* lowered to the CPUs the process may use */
    options.uncertainty_method.tag = KORVANIS_UNCERTAINTY_MONTE_CARLO;
    options.advanced.dt_min = i == 0 ? NAN : 100.0; /* the largest step itself is a valid floor */
    CPropagationResult out;
    /* Zeroed rather than patterned, because the record is freed below whatever the status, and a
       zeroed record is one that the free accepts. */
    memset(&out, 0, sizeof out);
    const int32_t status = korvanis_propagate(ctx, &orbit, 1, epochs, 1, &options, &out);
    /* The status may be nonzero for reasons unrelated to the options, so each check inspects the
       message instead. This one looks for the prefix shared by the unknown id, tier, method and
       policy texts. */
    CHECK(status == 0 || !starts_with(korvanis_last_error(), "unknown"), "case %zu: status %d: %s", i, (int)status,
          korvanis_last_error());
    CHECK(status == 0 || strstr(korvanis_last_error(), "step") == NULL, "case %zu: a valid step refused: %s", i,
          korvanis_last_error());
    CHECK(status == 0 || strstr(korvanis_last_error(), "tolerance") == NULL,
          "case %zu: a valid tolerance refused: %s", i, korvanis_last_error());
    CHECK(status == 0 || strstr(korvanis_last_error(), "null pointer") == NULL,
          "case %zu: a list of count 0 refused: %s", i, korvanis_last_error());
    korvanis_propagation_result_free(&out);
  }
}

static void epoch_refusals(const KorvanisContext* ctx, const KorvanisBuiltSystem* handle) {
  const COrbit orbit = sample_orbit();
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  CPropagationResult out;
  /* Filled once for all cases: no call may write it, so the pattern has to survive the whole loop
     and a single check at the end is enough. */
  memset(&out, 0x5a, sizeof out);
  /* The bad value moves through the middle, first and last position, so the zero-based index in
     the text is verified at both ends of the array. The texts also fix the spelling of NaN and of
     the signed infinities. */
  const struct {
    double epochs[3];
    const char* text;
  } cases[] = {
      {{60010.0, NAN, 60020.0}, "output epoch 1 is not finite: NaN"},
      {{INFINITY, 60010.0, 60020.0}, "output epoch 0 is not finite: inf"},
      {{60010.0, 60020.0, -INFINITY}, "output epoch 2 is not finite: -inf"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(korvanis_propagate(ctx, &orbit, 1, cases[i].epochs, 3, &options, &out) == -1, "case %zu", i);
    CHECK_LAST_ERROR(cases[i].text);
    /* A bad epoch gives -1 through a handle as well, unlike a refused option, which gives -2
       there. */
    CHECK(korvanis_builtsystem_propagate(handle, ctx, &orbit, 1, cases[i].epochs, 3, &options, &out) == -1,
          "case %zu through a handle", i);
    CHECK_LAST_ERROR(cases[i].text);
  }
  CHECK(untouched(&out), "the result was written");
}

/* Exactly one argument is NULL in each call and the others are valid, so the -1 can only be due to
   that argument. */
static void null_arguments(const KorvanisContext* ctx, const KorvanisBuiltSystem* handle) {
  const COrbit orbit = sample_orbit();
  const double epoch = 60010.0;
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  CPropagationResult out;
  CHECK(korvanis_propagate(NULL, &orbit, 1, &epoch, 1, &options, &out) == -1, "ctx");
  CHECK_LAST_ERROR("null pointer argument");
  /* The count is 0 here and for the epochs below: a NULL array is refused even when there would be
     nothing to read. Option lists behave the other way round, as their pointer is ignored when the
     count is 0. */
  CHECK(korvanis_propagate(ctx, NULL, 0, &epoch, 1, &options, &out) == -1, "orbits");
  CHECK(korvanis_propagate(ctx, &orbit, 1, NULL, 0, &options, &out) == -1, "epochs");
  CHECK(korvanis_propagate(ctx, &orbit, 1, &epoch, 1, NULL, &out) == -1, "options");
  CHECK(korvanis_propagate(ctx, &orbit, 1, &epoch, 1, &options, NULL) == -1, "out");
  CHECK(korvanis_builtsystem_propagate(NULL, ctx, &orbit, 1, &epoch, 1, &options, &out) == -1, "handle");
  CHECK_LAST_ERROR("null pointer argument");
  CHECK(korvanis_builtsystem_propagate(handle, NULL, &orbit, 1, &epoch, 1, &options, &out) == -1, "ctx");
  CHECK(korvanis_builtsystem_propagate(handle, ctx, &orbit, 1, &epoch, 1, &options, NULL) == -1, "out");
}

/* A handle of another context is refused before the orbit records are read. */
static void foreign_handle(const KorvanisContext* other, const KorvanisBuiltSystem* handle) {
  COrbit orbit = sample_orbit();
  orbit.state.origin = 3; /* refused by the conversion, but never reached */
  const double epoch = 60010.0;
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  CPropagationResult out;
  /* Both contexts were opened from the same directory with the same options, so equal data is not
     enough: the handle is tied to the context it was built from. */
  CHECK(korvanis_builtsystem_propagate(handle, other, &orbit, 1, &epoch, 1, &options, &out) == -20, "foreign");
  CHECK_LAST_ERROR(
      "BuiltSystem was not built from this context's ephemeris data — rebuild the handle after loading a new "
      "context or any kernel");
}

/* A handle whose key differs from the options' in frame, tier or divisor. */
static void key_mismatch(const KorvanisContext* ctx, const KorvanisBuiltSystem* handle) {
  const COrbit orbit = sample_orbit();
  const double epoch = 60010.0;
  CPropagationResult out;
  CPropagationOptions options;
  memset(&options, 0, sizeof options);
  options.frame = 1;
  CHECK(korvanis_builtsystem_propagate(handle, ctx, &orbit, 1, &epoch, 1, &options, &out) == -21, "frame");
  /* Only the prefix is compared, so the remainder of the message may change without breaking this
     test. */
  CHECK_LAST_ERROR_PREFIX("BuiltSystem key mismatch: ");
  memset(&options, 0, sizeof options);
  options.force_model = 2;
  CHECK(korvanis_builtsystem_propagate(handle, ctx, &orbit, 1, &epoch, 1, &options, &out) == -22, "tier");
  memset(&options, 0, sizeof options);
  options.advanced.encounter_timescale_divisor = 500.0;
  CHECK(korvanis_builtsystem_propagate(handle, ctx, &orbit, 1, &epoch, 1, &options, &out) == -23, "divisor");
}

/* Queries on a record no propagation filled, and the frees on NULL and twice. */
static void empty_records(void) {
  /* A zeroed record has no retained handle, and that is what the queries refuse. They must notice
     it before using the indices 0, 0, which would otherwise look valid. */
  CPropagationResult zero;
  memset(&zero, 0, sizeof zero);
  CTaggedCovariance tagged;
  CHECK(korvanis_propagation_covariance_at_cartesian(&zero, 0, 0, &tagged) == -1, "at");
  CHECK_LAST_ERROR("propagation result carries no retained handle");
  CHECK(korvanis_propagation_covariance_at_cartesian(NULL, 0, 0, &tagged) == -1, "at NULL");
  CHECK_LAST_ERROR("null pointer argument");
  /* The pointer starts out non-NULL so that the reset can be observed. A caller that frees its
     series after a failed query depends on finding NULL there. */
  CTaggedCovarianceSeries* series = (CTaggedCovarianceSeries*)&zero; /* must be reset */
  CHECK(korvanis_propagation_covariance_series_cartesian(&zero, 0, &series) == -1, "series");
  CHECK_LAST_ERROR("propagation result carries no retained handle");
  CHECK(series == NULL, "series pointer not reset");
  COrbitCovariance joint;
  CHECK(korvanis_propagation_joint_at(&zero, 0, 0, &joint) == -1, "joint");
  CHECK_LAST_ERROR("propagation result carries no retained handle");
  CHECK(korvanis_propagation_joint_at(&zero, 0, 0, NULL) == -1, "joint NULL");

  korvanis_propagation_result_free(NULL);
  /* Repeating the free on the same record checks that an emptied record can be passed again. */
  korvanis_propagation_result_free(&zero);
  korvanis_propagation_result_free(&zero);
  korvanis_tagged_covariance_series_free(NULL);
  korvanis_orbit_covariance_free(NULL);
  /* joint is an uninitialized local and the failed queries above are not relied on to fill it, so
     it is cleared before the free reads its pointers. */
  memset(&joint, 0, sizeof joint);
  korvanis_orbit_covariance_free(&joint);
  korvanis_orbit_covariance_free(&joint);
}

int main(void) {
  const CDataDirOptions data = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &data);
  KorvanisContext* other = korvanis_context_from_data_dir_with(kDataDir, &data);
  CHECK(ctx != NULL && other != NULL, "sample context: %s", korvanis_last_error());
  /* The explicit return keeps NULL contexts out of the calls below, which would otherwise report
     many errors with a single cause. */
  if (ctx == NULL || other == NULL) return 1;
  KorvanisBuiltSystem* handle = NULL;
  /* The zeros agree with options cleared by memset. The handle tests depend on this, since any
     other key would turn their expected statuses into key mismatches. */
  CHECK(korvanis_builtsystem_new(ctx, 0, 0, &handle, 0.0) == 0, "handle: %s", korvanis_last_error());
  if (handle == NULL) return 1;

  option_refusals(ctx, handle);
  accepted_options(ctx);
  epoch_refusals(ctx, handle);
  null_arguments(ctx, handle);
  foreign_handle(other, handle);
  key_mismatch(ctx, handle);
  empty_records();

  /* The handle goes before the context it was built from. */
  korvanis_builtsystem_free(handle);
  korvanis_context_free(other);
  korvanis_context_free(ctx);
  return failures;
}
