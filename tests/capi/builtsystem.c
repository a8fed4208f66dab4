/* BuiltSystem handles through the C interface: public header, shared library
 * only. Digests are checked against sha256sum's; the handle checks of the
 * exports that will take handles are tested in builtsystem_test.cpp. */
#define _XOPEN_SOURCE 700

#include "korvanis.h"

#include <ftw.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"

/* Builds force-model handles over sample kernels and compares status codes, error texts and
   descriptions with expected values. Expected manifest rows start as a kind and a file name;
   fill_digests adds the digest and size read from disk, and check_entry then compares a described
   entry with its row. Each test makes its own contexts, so the tests share only the scratch
   directory, the sample kernel table and the failure count kept by CHECK. main must create the
   scratch directory before the tests run, and removes it after them. */
static const char kSample[] = KORVANIS_SAMPLE_DATA_DIR;
static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";
/* The name expected of the one entry that has no file; check_entry compares it in place of a path. */
static const char kBuiltinEarth[] = "Earth J2-J4 zonal harmonics (built-in)";
/* Expected for tier 3 from both constructors. The comparison is byte for byte, so the dash must be
   encoded here as it is in the library. */
static const char kFull[] =
    "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — pass 2 "
    "for Standard tier";

/* Writable because mkdtemp replaces the X's of the template in place. The template takes 33 bytes
   with its terminator. */
static char scratch[64];

/* snprintf cuts a result that does not fit, so `size` must cover the directory, the slash, the
   name and the terminator. */
static void path_in(char* out, size_t size, const char* dir, const char* name) {
  snprintf(out, size, "%s/%s", dir, name);
}

/* Callback for nftw. A nonzero return stops the walk, so the first entry that cannot be removed
   ends the cleanup. remove takes a directory only when it is empty, hence the depth-first walk in
   main. */
static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* The first word sha256sum prints for `path`. */
static void sha256sum(const char* path, char out[65]) {
  /* Callers build paths of at most 511 characters; the command word and quotes add 12, so 600
     bytes hold the whole line. */
  char command[600];
  snprintf(command, sizeof command, "sha256sum '%s'", path);
  /* Leaves an empty string if the command cannot run or prints nothing, so the later digest
     comparison fails instead of reading old contents. */
  out[0] = '\0';
  FILE* p = popen(command, "r");
  CHECK(p != NULL, "cannot run %s", command);
  if (p == NULL) return;
  /* A SHA-256 digest is 32 bytes, printed as 64 hex digits. The width stops fscanf there, and the
     terminator takes the last of the 65 bytes. */
  CHECK(fscanf(p, "%64s", out) == 1, "no digest from %s", command);
  pclose(p);
}

/* stat follows symbolic links, so a link gives the size of its target. A failure gives -1, which
   keeps a missing file apart from an empty one. */
static long long file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

/* A manifest entry as the description should hold it. */
struct WantEntry {
  /* As the tables here use it: 0 for .bsp, 1 for .bpc, 2 for .tpc, 3 for the built-in entry and 4
     for the .json file. */
  uint32_t kind;
  const char* file; /* in `dir`; NULL for the built-in entry */
  /* Empty in the tables; fill_digests writes it at run time. */
  char sha256[65];
  /* Signed so that it can hold the -1 of file_size. */
  long long bytes;
};

/* An entry is either a file, with path, digest and size but no name, or built in, with a name and
   no file fields. Fields of the other sort must be unset, so a half-filled entry fails too. `i`
   serves only the messages. */
static void check_entry(const CKernelManifestEntry* got, const struct WantEntry* want, const char* dir, size_t i) {
  CHECK(got->kind == want->kind, "entry %zu: kind %u, want %u", i, got->kind, want->kind);
  if (want->file == NULL) {
    /* Provenance 2 goes with the built-in entry and 0 with entries read from a file. The return
       below is needed because a row without a file has no path to build. */
    CHECK(got->provenance == 2, "entry %zu: provenance %u", i, got->provenance);
    CHECK(same_text(got->name, kBuiltinEarth), "entry %zu: name %s", i, KORVANIS_TEXT_OR_NULL(got->name));
    CHECK(got->path == NULL && got->sha256 == NULL && got->bytes == 0, "entry %zu: file fields set", i);
    return;
  }
  char path[512];
  path_in(path, sizeof path, dir, want->file);
  CHECK(got->provenance == 0, "entry %zu: provenance %u", i, got->provenance);
  /* The path is compared as text, not resolved: the library must report it as directory, slash,
     name. test_manifest_failure relies on this to see a link's own path instead of its target's. */
  CHECK(same_text(got->path, path), "entry %zu: path %s, want %s", i, KORVANIS_TEXT_OR_NULL(got->path), path);
  CHECK(same_text(got->sha256, want->sha256), "entry %zu: sha256 %s, want %s", i, KORVANIS_TEXT_OR_NULL(got->sha256),
        want->sha256);
  CHECK((long long)got->bytes == want->bytes, "entry %zu: %llu bytes, want %lld", i, (unsigned long long)got->bytes,
        want->bytes);
  CHECK(got->name == NULL, "entry %zu: name set", i);
}

/* Takes the expected values from the files themselves, so replacing a sample kernel needs no edit
   here. It must run before check_entry, since unfilled rows hold an empty digest and a size of 0. */
static void fill_digests(struct WantEntry* entries, size_t count, const char* dir) {
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].file == NULL) continue;
    char path[512];
    path_in(path, sizeof path, dir, entries[i].file);
    sha256sum(path, entries[i].sha256);
    entries[i].bytes = file_size(path);
  }
}

/* The context's kernels in the order it lists them. */
static struct WantEntry kSampleKernels[] = {
    {0, "de440.bsp", "", 0},
    {1, "earth_2025_sample_2126_predict.bpc", "", 0},
    {2, "gm_de440.tpc", "", 0},
    {4, "obscodes_extended.json", "", 0},
    {1, "earth_620120_sample.bpc", "", 0},
    {1, "earth_latest_high_prec.bpc", "", 0},
    {1, "moon_pa_de440_sample.bpc", "", 0},
    {0, "sb441-n16.bsp", "", 0},
    {3, NULL, "", 0},
};
/* An enum constant follows the table's length, now 9 rows, when a row is added or removed. */
enum { kSampleKernelCount = sizeof kSampleKernels / sizeof kSampleKernels[0] };

/* NAIF numbers of the perturbers at every tier, in the order the description must give them: the
   Sun, Mercury, Venus and Earth, then the barycentres 4 to 9. */
static const int32_t kPlanets[] = {10, 199, 299, 399, 4, 5, 6, 7, 8, 9};
/* The 16 extra perturbers of tier 2, listed after the planets. Each number is 2000000 plus the
   asteroid's own, so 2000003 is asteroid 3, Juno. */
static const int32_t kAsteroids[] = {2000001, 2000002, 2000003, 2000004, 2000007, 2000010, 2000015, 2000016,
                                     2000031, 2000052, 2000065, 2000087, 2000088, 2000107, 2000511, 2000704};

/* Refresh is off, so the run works on the sample files as they lie on disk, which the digests
   depend on. The caller frees the context; on NULL the failure is already counted and the caller
   just returns. */
static KorvanisContext* sample_context(void) {
  const CDataDirOptions offline = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_STANDARD};
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &offline);
  CHECK(ctx != NULL, "sample context: %s", korvanis_last_error());
  return ctx;
}

/* ---- descriptions -------------------------------------------------------- */

static void test_descriptions(void) {
  /* Changes the static table in place, which is harmless because no other test reads it. */
  fill_digests(kSampleKernels, kSampleKernelCount, kDataDir);
  KorvanisContext* ctx = sample_context();
  if (ctx == NULL) return;
  /* Tiers 0 to 2 with frames 0 and 1 give six handles from one context. The kernel list must be
     the same for all of them; only the flags and the origins depend on the tier. */
  for (int32_t tier = 0; tier <= 2; ++tier) {
    for (int32_t frame = 0; frame <= 1; ++frame) {
      KorvanisBuiltSystem* h = NULL;
      CHECK(korvanis_builtsystem_new(ctx, tier, frame, &h, 1000.0) == 0, "tier %d frame %d: %s", (int)tier,
            (int)frame, korvanis_last_error());
      if (h == NULL) continue;
      CBuiltSystemDescription d;
      /* A nonzero pattern makes a field that describe leaves unwritten show up, where zeroed
         memory could pass for a real 0 or NULL. */
      memset(&d, 0xAB, sizeof d);
      CHECK(korvanis_builtsystem_describe(h, &d) == 0, "describe: %s", korvanis_last_error());
      CHECK(d.force_model == (uint32_t)tier && d.frame == (uint32_t)frame, "tier %u frame %u", d.force_model,
            d.frame);
      CHECK(d.encounter_timescale_divisor == 1000.0, "divisor %g", d.encounter_timescale_divisor);
      /* The flags build up with the tier: none at 0, relativity at 1, relativity and asteroids at
         2. */
      CHECK(d.relativistic == (tier >= 1) && d.asteroids == (tier == 2), "tier %d: flags %u %u", (int)tier,
            d.relativistic, d.asteroids);
      CHECK(d.has_bpc == 1, "has_bpc %u", d.has_bpc);

      /* 10 planets and the Sun's group from kPlanets, plus 16 asteroids at tier 2, make 26. */
      const size_t want_origins = tier == 2 ? 26 : 10;
      CHECK(d.perturber_origin_count == want_origins, "tier %d: %zu origins", (int)tier, d.perturber_origin_count);
      /* Bounded by both counts, so a wrong count is reported above without reading past either
         array. At tier 2 index 10 maps to kAsteroids[0] and index 25 to kAsteroids[15]. */
      for (size_t i = 0; i < d.perturber_origin_count && i < want_origins; ++i) {
        const int32_t want = i < 10 ? kPlanets[i] : kAsteroids[i - 10];
        CHECK(d.perturber_origins[i] == want, "origin %zu: %d, want %d", i, (int)d.perturber_origins[i], (int)want);
      }
      CHECK(d.kernel_count == kSampleKernelCount, "%zu kernels", d.kernel_count);
      for (size_t i = 0; i < d.kernel_count && i < kSampleKernelCount; ++i) {
        check_entry(&d.kernels[i], &kSampleKernels[i], kDataDir, i);
      }

      korvanis_builtsystem_description_free(&d);
      /* Release clears the pointers and counts together. That is what lets the second release
         below find nothing to free. */
      CHECK(d.perturber_origins == NULL && d.perturber_origin_count == 0 && d.kernels == NULL && d.kernel_count == 0,
            "arrays left after release");
      /* The scalars own no memory and stay readable after the release. */
      CHECK(d.force_model == (uint32_t)tier && d.encounter_timescale_divisor == 1000.0, "scalars changed by release");
      korvanis_builtsystem_description_free(&d); /* a second release does nothing */
      korvanis_builtsystem_free(h);
    }
  }
  /* Both release functions accept NULL, so cleanup code need not test for it. */
  korvanis_builtsystem_description_free(NULL);
  korvanis_builtsystem_free(NULL);
  korvanis_context_free(ctx);
}

static void test_divisors(void) {
  KorvanisContext* ctx = sample_context();
  if (ctx == NULL) return;
  const struct {
    /* `kept` is what the description must report. Zero, negative zero, negative numbers and NaN
       fall back to 1000; positive values stay, even one as small as 0.001. */
    double given, kept;
  } cases[] = {{0.0, 1000.0}, {-5.0, 1000.0}, {-0.0, 1000.0}, {NAN, 1000.0}, {250.0, 250.0}, {1e-3, 1e-3}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KorvanisBuiltSystem* h = NULL;
    CHECK(korvanis_builtsystem_new(ctx, 1, 0, &h, cases[i].given) == 0, "case %zu: %s", i, korvanis_last_error());
    CBuiltSystemDescription d;
    /* The && keeps a NULL handle away from describe. The check only counts the failure, so the
       test below must still skip the round before `d` is read. */
    CHECK(h != NULL && korvanis_builtsystem_describe(h, &d) == 0, "case %zu: no description", i);
    if (h == NULL) continue;
    /* Exact comparison is right here: the value is stored, not computed, and both sides come from
       the same literal. */
    CHECK(d.encounter_timescale_divisor == cases[i].kept, "case %zu: divisor %g", i, d.encounter_timescale_divisor);
    korvanis_builtsystem_description_free(&d);
    korvanis_builtsystem_free(h);
  }
  /* The orbit-determination handle: EclipticJ2000 with the default divisor. */
  for (int32_t tier = 0; tier <= 2; ++tier) {
    KorvanisBuiltSystem* h = NULL;
    CHECK(korvanis_builtsystem_new_for_od(ctx, tier, &h) == 0, "tier %d: %s", (int)tier, korvanis_last_error());
    CBuiltSystemDescription d;
    CHECK(h != NULL && korvanis_builtsystem_describe(h, &d) == 0, "tier %d: no description", (int)tier);
    if (h == NULL) continue;
    CHECK(d.force_model == (uint32_t)tier && d.frame == 1 && d.encounter_timescale_divisor == 1000.0,
          "tier %u frame %u divisor %g", d.force_model, d.frame, d.encounter_timescale_divisor);
    korvanis_builtsystem_description_free(&d);
    korvanis_builtsystem_free(h);
  }
  korvanis_context_free(ctx);
}

/* ---- refusals -------------------------------------------------------------- */

static void test_refusals(void) {
  KorvanisContext* ctx = sample_context();
  if (ctx == NULL) return;
  /* Any non-null address that is not a handle will do; it is compared and never followed. A
     refused call must leave the output as it was, and starting from NULL could not tell an
     untouched output from one set to NULL. */
  KorvanisBuiltSystem* const sentinel = (KorvanisBuiltSystem*)&ctx;
  const struct {
    int od; /* through korvanis_builtsystem_new_for_od */
    /* Rows with `od` set ignore `frame`, since that constructor takes none. */
    int32_t tier, frame;
    /* -2 for a bad value or a failed build. Null pointers give -1 and are tested after the loop. */
    int32_t status;
    /* The whole message. The row with tier 3 and frame 9 shows that the tier is judged before the
       frame code. Codes 2 and 3 are known frames refused by the builder, and 4 is the first
       unknown one. The builder's wording for tier 0 differs from that for tiers 1 and 2. */
    const char* text;
  } cases[] = {
      {0, 3, 0, -2, kFull},
      {0, 3, 9, -2, kFull},
      {1, 3, 0, -2, kFull},
      {0, 7, 0, -2, "unknown force model tier: 7"},
      {0, -1, 0, -2, "unknown force model tier: -1"},
      {1, INT32_MIN, 0, -2, "unknown force model tier: -2147483648"},
      {0, 2, 9, -2, "Invalid argument: unknown frame code: 9"},
      {0, 0, -1, -2, "Invalid argument: unknown frame code: -1"},
      {0, 2, 4, -2, "Invalid argument: unknown frame code: 4"},
      /* Frames that exist but cannot be integrated in: the builder refuses. */
      {0, 2, 2, -2, "System build error: ITRF93 is not a valid integration frame"},
      {0, 1, 3, -2, "System build error: Galactic frame not supported for body-fixed rotations"},
      {0, 0, 2, -2, "System build error: ITRF93 is not a valid integration frame for DynamicalSystem"},
      {0, 0, 3, -2, "System build error: Galactic is not a valid integration frame for DynamicalSystem"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Reset on each round, so a write in one case cannot hide in the next. */
    KorvanisBuiltSystem* h = sentinel;
    const int32_t status = cases[i].od ? korvanis_builtsystem_new_for_od(ctx, cases[i].tier, &h)
                                       : korvanis_builtsystem_new(ctx, cases[i].tier, cases[i].frame, &h, 1000.0);
    CHECK(status == cases[i].status, "case %zu: status %d", i, (int)status);
    CHECK(h == sentinel, "case %zu: out written", i);
    CHECK(same_text(korvanis_last_error(), cases[i].text), "case %zu: \"%s\"", i, korvanis_last_error());
  }

  KorvanisBuiltSystem* h = sentinel;
  CHECK(korvanis_builtsystem_new(NULL, 2, 0, &h, 1000.0) == -1 && h == sentinel, "NULL context accepted");
  CHECK_LAST_ERROR("null pointer argument");
  /* Tier 3 would give -2 by itself; -1 shows that the pointers are checked first. */
  CHECK(korvanis_builtsystem_new(ctx, 3, 0, NULL, 1000.0) == -1, "NULL out accepted");
  CHECK_LAST_ERROR("null pointer argument");
  CHECK(korvanis_builtsystem_new_for_od(NULL, 2, &h) == -1 && h == sentinel, "NULL context accepted");
  CHECK(korvanis_builtsystem_new_for_od(ctx, 2, NULL) == -1, "NULL out accepted");
  CHECK_LAST_ERROR("null pointer argument");

  CBuiltSystemDescription d;
  memset(&d, 0x5A, sizeof d);
  /* A copy of the pattern to compare with, since a refused describe must write nothing. */
  const CBuiltSystemDescription untouched = d;
  CHECK(korvanis_builtsystem_describe(NULL, &d) == -1, "NULL handle described");
  CHECK(memcmp(&d, &untouched, sizeof d) == 0, "description written for a NULL handle");
  /* A real handle is needed here, so that the NULL description is the only reason left to refuse
     the next call. */
  CHECK(korvanis_builtsystem_new(ctx, 0, 0, &h, 0.0) == 0, "%s", korvanis_last_error());
  CHECK(korvanis_builtsystem_describe(h, NULL) == -1, "NULL description accepted");
  CHECK_LAST_ERROR("null pointer argument");
  korvanis_builtsystem_free(h);
  korvanis_context_free(ctx);
}

/* ---- kernels the builder cannot use ----------------------------------------- */

static void write_text(const char* path, const char* contents) {
  FILE* f = fopen(path, "w");
  CHECK(f != NULL, "cannot write %s", path);
  if (f == NULL) return;
  fputs(contents, f);
  fclose(f);
}

/* Contexts made from one ephemeris file and one GM file show what each tier needs: tier 0 builds
   with these two, while tier 2 and a GM file without Venus are refused. */
static void test_minimal_kernels(void) {
  char de405[512], gm405[512], no_venus[512];
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  KorvanisContext* ctx = korvanis_context_new_minimal(de405, gm405);
  CHECK(ctx != NULL, "minimal context: %s", korvanis_last_error());
  if (ctx == NULL) return;

  /* Two files, no orientation set, no built-in gravity entry. */
  KorvanisBuiltSystem* h = NULL;
  CHECK(korvanis_builtsystem_new(ctx, 0, 1, &h, 1000.0) == 0, "approximate: %s", korvanis_last_error());
  CBuiltSystemDescription d;
  CHECK(h != NULL && korvanis_builtsystem_describe(h, &d) == 0, "no description");
  if (h != NULL) {
    /* The manifest lists the ephemeris first and the GM file second, the order of the
       constructor's arguments. */
    struct WantEntry want[] = {{0, "de405.bsp", "", 0}, {2, "gm_de405.tpc", "", 0}};
    fill_digests(want, 2, kSample);
    CHECK(d.kernel_count == 2 && d.has_bpc == 0 && d.perturber_origin_count == 10, "%zu kernels, has_bpc %u",
          d.kernel_count, d.has_bpc);
    for (size_t i = 0; i < d.kernel_count && i < 2; ++i) check_entry(&d.kernels[i], &want[i], kSample, i);
    korvanis_builtsystem_description_free(&d);
  }

  /* The GM kernel lacks Juno's GM and the context has no Earth field. */
  KorvanisBuiltSystem* const sentinel = h;
  CHECK(korvanis_builtsystem_new(ctx, 2, 1, &h, 1000.0) == -2 && h == sentinel, "standard built");
  /* Two things are lacking for this tier; the text shows that the missing GM is reported, not the
     missing Earth field. */
  CHECK_LAST_ERROR("System build error: No GM for Asteroid 3 (Juno) (NAIF 2000003)");
  korvanis_builtsystem_free(h);
  korvanis_context_free(ctx);

  /* A planet without a GM. */
  path_in(no_venus, sizeof no_venus, scratch, "gm-no-venus.tpc");
  /* Gives GMs for 10, 199, 399 and 301 only. Bodies 4 to 9 are missing as well, but the error
     names 299, the first gap in the order of kPlanets. */
  write_text(no_venus,
             "KPL/PCK\n\\begindata\nBODY10_GM = ( 1.3271244001798698E+11 )\nBODY199_GM = ( 2.2032E+04 )\n"
             "BODY399_GM = ( 3.986E+05 )\nBODY301_GM = ( 4.9028E+03 )\n");
  /* The context itself is accepted; the missing GM matters only when a system is built. */
  ctx = korvanis_context_new_minimal(de405, no_venus);
  CHECK(ctx != NULL, "minimal context without Venus: %s", korvanis_last_error());
  h = NULL;
  CHECK(korvanis_builtsystem_new(ctx, 0, 0, &h, 1000.0) == -2 && h == NULL, "built without Venus' GM");
  CHECK_LAST_ERROR("System build error: No GM for Venus (NAIF 299)");
  korvanis_context_free(ctx);
}

/* The manifest is hashed by the first construction and kept: a kernel file
 * deleted afterwards fails only contexts that had not hashed it yet. */
static void test_manifest_failure(void) {
  char dir[128], spk[512], gm[512], de405[512], gm405[512];
  path_in(dir, sizeof dir, scratch, "kernels");
  CHECK(mkdir(dir, 0700) == 0, "mkdir %s", dir);
  path_in(spk, sizeof spk, dir, "planets.bsp");
  path_in(gm, sizeof gm, dir, "gm.tpc");
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  /* Links let the test delete a kernel path while the sample file stays in place. */
  CHECK(symlink(de405, spk) == 0 && symlink(gm405, gm) == 0, "symlinks");

  /* Both contexts open the same paths before the deletion. They differ only in that `hashed`
     builds a system first. */
  KorvanisContext* hashed = korvanis_context_new_minimal(spk, gm);
  KorvanisContext* fresh = korvanis_context_new_minimal(spk, gm);
  CHECK(hashed != NULL && fresh != NULL, "minimal contexts: %s", korvanis_last_error());
  if (hashed == NULL || fresh == NULL) return;
  KorvanisBuiltSystem* h = NULL;
  CHECK(korvanis_builtsystem_new(hashed, 0, 0, &h, 1000.0) == 0, "%s", korvanis_last_error());
  /* The manifest stays with the context, so this handle is not needed to keep it. */
  korvanis_builtsystem_free(h);

  CHECK(unlink(gm) == 0, "unlink %s", gm);
  h = NULL;
  /* `fresh` opened its kernels while the link existed, so what fails here is opening the file
     again to hash it. */
  CHECK(korvanis_builtsystem_new(fresh, 0, 0, &h, 1000.0) == -2 && h == NULL, "built over a deleted kernel");
  char want[1024];
  /* The ending is the system's text for ENOENT. It is in English because the program never calls
     setlocale and so runs in the C locale. */
  snprintf(want, sizeof want,
           "kernel manifest: I/O error: cannot open kernel file for hashing %s: No such file or directory", gm);
  CHECK_LAST_ERROR(want);
  /* Nothing was stored: the next try hashes again. */
  CHECK(korvanis_builtsystem_new(fresh, 0, 0, &h, 1000.0) == -2 && h == NULL, "built over a deleted kernel");
  CHECK_LAST_ERROR(want);

  /* Tier 1 after a first build at tier 0: the kept manifest serves any tier, and the deleted file
     is not opened again. */
  CHECK(korvanis_builtsystem_new(hashed, 1, 0, &h, 1000.0) == 0, "cached manifest: %s", korvanis_last_error());
  CBuiltSystemDescription d;
  CHECK(h != NULL && korvanis_builtsystem_describe(h, &d) == 0, "no description");
  if (h != NULL) {
    struct WantEntry entries[] = {{0, "de405.bsp", "", 0}, {2, "gm_de405.tpc", "", 0}};
    /* The digests come from the sample files because the gm.tpc link is gone. The names are
       changed only afterwards: the manifest must pair the contents of gm_de405.tpc with the path
       given to the context, gm.tpc in `dir`. */
    fill_digests(entries, 2, kSample);
    entries[0].file = "planets.bsp";
    entries[1].file = "gm.tpc";
    CHECK(d.kernel_count == 2, "%zu kernels", d.kernel_count);
    for (size_t i = 0; i < d.kernel_count && i < 2; ++i) check_entry(&d.kernels[i], &entries[i], dir, i);
    korvanis_builtsystem_description_free(&d);
  }
  korvanis_builtsystem_free(h);
  korvanis_context_free(hashed);
  korvanis_context_free(fresh);
}

/* ---- lifetimes --------------------------------------------------------------- */

static void test_lifetimes(void) {
  char de405[512], gm405[512], n16[512];
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  path_in(n16, sizeof n16, kDataDir, "sb441-n16.bsp");
  KorvanisContext* ctx = korvanis_context_new_minimal(de405, gm405);
  CHECK(ctx != NULL, "minimal context: %s", korvanis_last_error());
  if (ctx == NULL) return;

  /* One handle from before the addition, one from after it, and one released before it. */
  KorvanisBuiltSystem *before = NULL, *after = NULL, *freed_first = NULL;
  CHECK(korvanis_builtsystem_new(ctx, 0, 0, &before, 1000.0) == 0, "%s", korvanis_last_error());
  CHECK(korvanis_builtsystem_new(ctx, 1, 1, &freed_first, 1000.0) == 0, "%s", korvanis_last_error());
  korvanis_builtsystem_free(freed_first);

  /* A live handle does not block a kernel addition; the handle keeps its own manifest. */
  CHECK(korvanis_context_with_spk(ctx, n16) == 0, "adding beside a handle: %s", korvanis_last_error());
  CHECK(korvanis_builtsystem_new(ctx, 0, 0, &after, 1000.0) == 0, "%s", korvanis_last_error());
  /* Freed while two handles are alive. The descriptions below must come from what the handles hold
     themselves. */
  korvanis_context_free(ctx);

  /* Both handles outlive the context. */
  CBuiltSystemDescription d;
  CHECK(before != NULL && korvanis_builtsystem_describe(before, &d) == 0, "no description");
  if (before != NULL) {
    /* Still the two files of its construction, though the context had gained a third. */
    CHECK(d.kernel_count == 2, "handle from before the addition lists %zu kernels", d.kernel_count);
    korvanis_builtsystem_description_free(&d);
  }
  CHECK(after != NULL && korvanis_builtsystem_describe(after, &d) == 0, "no description");
  if (after != NULL) {
    /* The added file comes last, at index 2. The count is tested first, so that index is read only
       when it exists. */
    CHECK(d.kernel_count == 3 && d.kernels[2].kind == 0 && same_text(d.kernels[2].path, n16),
          "handle from after the addition lists %zu kernels", d.kernel_count);
    korvanis_builtsystem_description_free(&d);
  }
  korvanis_builtsystem_free(before);
  korvanis_builtsystem_free(after);
}

int main(void) {
  /* Written at run time because mkdtemp needs the template in a writable array, with the six X's
     at its end. */
  snprintf(scratch, sizeof scratch, "/tmp/korvanis-builtsystem-XXXXXX");
  if (mkdtemp(scratch) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  test_descriptions();
  test_divisors();
  test_refusals();
  test_minimal_kernels();
  test_manifest_failure();
  test_lifetimes();
  /* FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS does
     not follow links, so the links to the sample kernels are deleted and the kernels are not. At
     most 8 directories are held open. */
  nftw(scratch, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  /* Returns 1 instead of the count, because an exit status keeps only its low 8 bits and 256
     failures would read as success. */
  return failures == 0 ? 0 : 1;
}
