/* Engine contexts through the C interface: public header, shared library only.
 * Downloads against a loopback server are tested in context_exports_test.cpp;
 * here only refreshes that cannot reach any server. */
#define _XOPEN_SOURCE 700

#include "korvanis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"

static const char kSample[] = KORVANIS_SAMPLE_DATA_DIR;
static const char kDataDir[] = KORVANIS_SAMPLE_DATA_DIR "/datadir";

/* The files a STANDARD context needs, in the order a missing list names them. */
static const char* const kStandardFiles[] = {
    "de440.bsp",     "gm_de440.tpc",           "earth_latest_high_prec.bpc", "earth_620120_sample.bpc",
    "earth_2025_sample_2126_predict.bpc", "moon_pa_de440_sample.bpc", "sb441-n16.bsp",
    "obscodes_extended.json", "bias.dat"};
enum { kStandardCount = sizeof kStandardFiles / sizeof kStandardFiles[0] };

/* What an empty directory lacks: the catalogue's names, in the same order. */
static const char* const kMissingAll[] = {"de440.bsp",
                                          "gm_de440.tpc",
                                          "earth_latest_high_prec.bpc",
                                          "earth_620120_260806.bpc",
                                          "earth_2026_260806_2126_predict.bpc",
                                          "moon_pa_de440_200625.bpc",
                                          "sb441-n16.bsp",
                                          "obscodes_extended.json",
                                          "bias.dat"};
enum { kMissingAllCount = sizeof kMissingAll / sizeof kMissingAll[0] };

static char scratch[64];

static void make_scratch(void) {
  snprintf(scratch, sizeof scratch, "/tmp/korvanis-ctest-XXXXXX");
  if (mkdtemp(scratch) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static void path_in(char* out, size_t size, const char* dir, const char* name) {
  snprintf(out, size, "%s/%s", dir, name);
}

/* A fresh directory under the scratch folder linking the sample files except `skip` (NULL-terminated). */
static void linked_dir(const char* dir, const char* const* skip) {
  CHECK(mkdir(dir, 0700) == 0, "mkdir %s", dir);
  for (int i = 0; i < kStandardCount; ++i) {
    int skipped = 0;
    for (const char* const* s = skip; *s != NULL; ++s) skipped |= strcmp(*s, kStandardFiles[i]) == 0;
    if (skipped) continue;
    char from[512], to[512];
    path_in(from, sizeof from, kDataDir, kStandardFiles[i]);
    path_in(to, sizeof to, dir, kStandardFiles[i]);
    CHECK(symlink(from, to) == 0, "symlink %s", to);
  }
}

/* The thread's missing-files record equals `want` (`count` names). */
static void check_missing(const char* const* want, size_t count) {
  CMissingDataFiles m = {NULL, 99};
  CHECK(korvanis_missing_data_files(&m) == 0, "missing-files copy failed");
  CHECK(m.count == count, "%zu missing names, want %zu", m.count, count);
  for (size_t i = 0; i < m.count && i < count; ++i) {
    CHECK(same_text(m.names[i], want[i]), "missing name %zu: \"%s\", want \"%s\"", i, m.names[i], want[i]);
  }
  CHECK((count == 0) == (m.names == NULL), "names array presence");
  korvanis_missing_data_files_free(&m);
}

/* ---- refusals before any work -------------------------------------------- */

static const CDataDirOptions kOffline = {KORVANIS_DATA_REFRESH_OFF, KORVANIS_DATA_TIER_DEFAULT};

struct PathCase {
  int export_id; /* 0 from_data_dir, 1 from_data_dir_with, 2 download, 3 minimal, 4 with_spk */
  const char* first;
  const char* second;
  int32_t status; /* for the status exports */
  const char* text;
};

static void test_refused_paths(void) {
  char de405[512], gm405[512];
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  KorvanisContext* ctx = korvanis_context_new_minimal(de405, gm405);
  CHECK(ctx != NULL, "minimal context: %s", korvanis_last_error());

  const struct PathCase cases[] = {
      {0, "\xff", NULL, 0, "invalid UTF-8 in data_dir: invalid utf-8 sequence of 1 bytes from index 0"},
      {1, "/tmp/a\xe2\x82", NULL, 0, "invalid UTF-8 in data_dir: incomplete utf-8 byte sequence from index 6"},
      {2, "ok/\xc0\xafno", NULL, -1, "invalid UTF-8 in data_dir: invalid utf-8 sequence of 1 bytes from index 3"},
      {3, NULL, gm405, 0, "null path argument"},
      {3, de405, NULL, 0, "null path argument"},
      {3, NULL, NULL, 0, "null path argument"},
      {3, "x\xed\xa0\x80", "\xff", 0, "invalid UTF-8 in de440_path: invalid utf-8 sequence of 1 bytes from index 1"},
      {3, de405, "g\xf0\x9f\x98", 0, "invalid UTF-8 in gm_path: incomplete utf-8 byte sequence from index 1"},
      {4, NULL, de405, -1, "null pointer argument"},
      {4, "ctx", NULL, -1, "null pointer argument"},
      {4, "ctx", "a\xf5", -1, "invalid UTF-8 in spk_path: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct PathCase* c = &cases[i];
    KorvanisContext* made = NULL;
    int32_t status = 0;
    switch (c->export_id) {
      case 0: made = korvanis_context_from_data_dir(c->first); break;
      case 1: made = korvanis_context_from_data_dir_with(c->first, &kOffline); break;
      case 2: status = korvanis_download_data(c->first); break;
      case 3: made = korvanis_context_new_minimal(c->first, c->second); break;
      case 4: status = korvanis_context_with_spk(c->first ? ctx : NULL, c->second); break;
    }
    CHECK(made == NULL, "case %zu: context built", i);
    CHECK(status == c->status, "case %zu: status %d", i, (int)status);
    CHECK(same_text(korvanis_last_error(), c->text), "case %zu: \"%s\"", i, korvanis_last_error());
    korvanis_context_free(made);
  }
  korvanis_context_free(ctx);
  korvanis_context_free(NULL);
}

struct OptionCase {
  int refresh;
  int32_t tier;
  const char* text;
};

static void test_refused_options(void) {
  static const char kFull[] =
      "data-dir tier FULL is not exposed at this ABI: the propagation surface has no Full force-model tier in this "
      "release, so its ~290 MB of spherical-harmonics kernels could be acquired but never integrated under. Pass "
      "KORVANIS_DATA_TIER_STANDARD (or 0 for the default).";
  const struct OptionCase cases[] = {
      {3, 9, "unknown data-dir refresh mode: 3 (expected 0 = DEFAULT, 1 = ON, or 2 = OFF / strict offline)"},
      {255, 0, "unknown data-dir refresh mode: 255 (expected 0 = DEFAULT, 1 = ON, or 2 = OFF / strict offline)"},
      {2, 4, kFull},
      {0, 4, kFull},
      {2, 5, "unknown data-dir tier: 5 (expected 0 = DEFAULT, 1 = APPROXIMATE, 2 = BASIC, or 3 = STANDARD)"},
      {2, -1, "unknown data-dir tier: -1 (expected 0 = DEFAULT, 1 = APPROXIMATE, 2 = BASIC, or 3 = STANDARD)"},
      {1, INT32_MIN,
       "unknown data-dir tier: -2147483648 (expected 0 = DEFAULT, 1 = APPROXIMATE, 2 = BASIC, or 3 = STANDARD)"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CDataDirOptions options;
    memset(&options, 0xAB, sizeof options); /* padding is not read */
    options.refresh = (uint8_t)cases[i].refresh;
    options.tier = cases[i].tier;
    /* The options are refused before the directory is looked at: the sample one would load. */
    KorvanisContext* made = korvanis_context_from_data_dir_with(kDataDir, &options);
    CHECK(made == NULL, "case %zu: context built", i);
    CHECK(same_text(korvanis_last_error(), cases[i].text), "case %zu: \"%s\"", i, korvanis_last_error());
    korvanis_context_free(made);
  }
}

/* ---- strict offline ------------------------------------------------------- */

static void test_strict_offline_missing_files(void) {
  char empty[128], partial[128];
  path_in(empty, sizeof empty, scratch, "empty");
  path_in(partial, sizeof partial, scratch, "partial");
  CHECK(mkdir(empty, 0700) == 0, "mkdir");

  /* Every tier needs the same files (the gravity fields belong to FULL alone). */
  static const char kMissingText[] =
      "Missing data files: de440.bsp, gm_de440.tpc, earth_latest_high_prec.bpc, earth_620120_260806.bpc, "
      "earth_2026_260806_2126_predict.bpc, moon_pa_de440_200625.bpc, sb441-n16.bsp, obscodes_extended.json, "
      "bias.dat";
  for (int32_t tier = 0; tier <= 3; ++tier) {
    const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, tier};
    KorvanisContext* made = korvanis_context_from_data_dir_with(empty, &options);
    CHECK(made == NULL, "tier %d: context built from an empty directory", (int)tier);
    CHECK_LAST_ERROR(kMissingText);
    check_missing(kMissingAll, kMissingAllCount);
    korvanis_context_free(made);
  }
  /* Reading the list does not consume it. */
  check_missing(kMissingAll, kMissingAllCount);

  /* Catalogue files first, then the debiasing table. */
  static const char* const kSkip[] = {"bias.dat", "sb441-n16.bsp", "gm_de440.tpc", NULL};
  linked_dir(partial, kSkip);
  KorvanisContext* made = korvanis_context_from_data_dir_with(partial, &kOffline);
  CHECK(made == NULL, "context built from a partial directory");
  CHECK_LAST_ERROR("Missing data files: gm_de440.tpc, sb441-n16.bsp, bias.dat");
  static const char* const kMissingSome[] = {"gm_de440.tpc", "sb441-n16.bsp", "bias.dat"};
  check_missing(kMissingSome, 3);

  /* Any later failure replaces the list. */
  CHECK(korvanis_context_new_minimal(NULL, NULL) == NULL, "NULL paths accepted");
  check_missing(NULL, 0);

  /* A file where the directory should be. */
  char file_dir[512];
  path_in(file_dir, sizeof file_dir, kDataDir, "bias.dat");
  made = korvanis_context_from_data_dir_with(file_dir, &kOffline);
  CHECK(made == NULL, "context built from a file");
  char want[1024];
  snprintf(want, sizeof want, "I/O error: data directory %s exists but is not a directory", file_dir);
  CHECK_LAST_ERROR(want);
  check_missing(NULL, 0);
}

static void test_sample_directory(void) {
  for (int32_t tier = 0; tier <= 3; ++tier) {
    const CDataDirOptions options = {KORVANIS_DATA_REFRESH_OFF, tier};
    KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &options);
    CHECK(ctx != NULL, "tier %d: %s", (int)tier, korvanis_last_error());
    /* The kernels are not shared yet, so one more SPK can be added. */
    char extra[512];
    path_in(extra, sizeof extra, kSample, "de405.bsp");
    CHECK(korvanis_context_with_spk(ctx, extra) == 0, "tier %d: %s", (int)tier, korvanis_last_error());
    korvanis_context_free(ctx);
  }
  /* A successful construction leaves the previous failure readable. */
  CHECK(korvanis_context_new_minimal(NULL, "x") == NULL, "NULL path accepted");
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(kDataDir, &kOffline);
  CHECK(ctx != NULL, "sample directory: %s", korvanis_last_error());
  CHECK_LAST_ERROR("null path argument");
  korvanis_context_free(ctx);
}

/* The list describes the thread's last construction or download: each clears
 * it as it starts, whether it then succeeds, fails or refuses its argument. */
static void test_missing_list_follows_the_last_call(void) {
  char empty[128], de405[512], gm405[512];
  path_in(empty, sizeof empty, scratch, "empty-for-list");
  CHECK(mkdir(empty, 0700) == 0, "mkdir");
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  enum { kFromDir, kMinimal, kDownload };
  static const struct {
    int call;
    const char* dir; /* kFromDir, kDownload */
    int built;
  } calls[] = {
      {kFromDir, kDataDir, 1},
      {kMinimal, NULL, 1},
      {kDownload, "/not-utf-8-\xff", 0},
      {kFromDir, "/not-utf-8-\xff", 0},
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    KorvanisContext* failed = korvanis_context_from_data_dir_with(empty, &kOffline);
    CHECK(failed == NULL, "case %zu: context built from an empty directory", i);
    CMissingDataFiles before = {NULL, 0};
    CHECK(korvanis_missing_data_files(&before) == 0 && before.count == 9, "case %zu: %zu names before", i,
          before.count);
    korvanis_missing_data_files_free(&before);
    KorvanisContext* ctx = NULL;
    switch (calls[i].call) {
      case kFromDir: ctx = korvanis_context_from_data_dir_with(calls[i].dir, &kOffline); break;
      case kMinimal: ctx = korvanis_context_new_minimal(de405, gm405); break;
      case kDownload: CHECK(korvanis_download_data(calls[i].dir) == -1, "case %zu: download ran", i); break;
    }
    CHECK((ctx != NULL) == calls[i].built, "case %zu: %s", i, korvanis_last_error());
    check_missing(NULL, 0);
    korvanis_context_free(ctx);
  }
}

/* ---- two explicit files and added kernels ---------------------------------- */

struct LoadCase {
  const char* spk;    /* relative to the sample folder, or absolute */
  const char* gm;
  const char* text; /* the error text, %s standing for the failing file's path; NULL: loads */
  int gm_fails;     /* the failing file is the GM kernel, not the SPK */
};

static void sample_path(char* out, size_t size, const char* name) {
  if (name[0] == '/') {
    snprintf(out, size, "%s", name);
  } else {
    path_in(out, size, kSample, name);
  }
}

static void test_minimal_context(void) {
  const struct LoadCase cases[] = {
      {"de405.bsp", "gm_de405.tpc", NULL, 0},
      {"datadir/de440.bsp", "datadir/gm_de440.tpc", NULL, 0},
      {"/nonexistent/de440.bsp", "gm_de405.tpc", "I/O error: %s: No such file or directory", 0},
      {"de405.bsp", "/nonexistent/gm.tpc", "I/O error: %s: No such file or directory", 1},
      {"gm_de405.tpc", "gm_de405.tpc", "DAF error: %s: Invalid Format: File is smaller than one DAF record (1024 bytes).",
       0},
      {"de405.bsp", "datadir/obscodes_extended.json", "TPC error: %s: TPC invalid header: expected KPL/PCK, got {", 1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char spk[512], gm[512];
    sample_path(spk, sizeof spk, cases[i].spk);
    sample_path(gm, sizeof gm, cases[i].gm);
    CHECK(korvanis_context_new_minimal(NULL, NULL) == NULL, "NULL paths accepted");
    KorvanisContext* ctx = korvanis_context_new_minimal(spk, gm);
    if (cases[i].text == NULL) {
      CHECK(ctx != NULL, "case %zu: %s", i, korvanis_last_error());
      CHECK_LAST_ERROR("null path argument");
    } else {
      char want[1024];
      snprintf(want, sizeof want, cases[i].text, cases[i].gm_fails ? gm : spk);
      CHECK(ctx == NULL, "case %zu: context built", i);
      CHECK(same_text(korvanis_last_error(), want), "case %zu: \"%s\"", i, korvanis_last_error());
    }
    korvanis_context_free(ctx);
  }

  /* GM kernels whose values the engine cannot use are refused as they are read. */
  static const struct {
    const char* name;
    const char* contents;
    const char* text;
  } gm_cases[] = {
      {"gm-empty.tpc", "KPL/PCK\n\\begintext\nBODY10_GM = ( 1.0 )\n",
       "TPC error: %s: TPC holds no GM: no BODYnnn_GM assignment in a \\begindata block"},
      {"gm-negative.tpc", "KPL/PCK\n\\begindata\nBODY10_GM = ( -1.0 )\n",
       "TPC error: %s: TPC parse error at line 3: BODY10_GM = -1.0 is not a finite positive GM\n"
       "  line: BODY10_GM = ( -1.0 )"},
      {"gm-nan.tpc", "KPL/PCK\n\\begindata\nBODY10_GM = ( 1.0 )\nBODY399_GM = ( nan )\n",
       "TPC error: %s: TPC parse error at line 4: BODY399_GM = NaN is not a finite positive GM\n"
       "  line: BODY399_GM = ( nan )"},
      {"gm-zero.tpc", "KPL/PCK\n\\begindata\nBODY301_GM = ( 0 )\n",
       "TPC error: %s: TPC parse error at line 3: BODY301_GM = 0.0 is not a finite positive GM\n"
       "  line: BODY301_GM = ( 0 )"},
  };
  char spk[512];
  sample_path(spk, sizeof spk, "de405.bsp");
  for (size_t i = 0; i < sizeof gm_cases / sizeof gm_cases[0]; ++i) {
    char gm[512];
    path_in(gm, sizeof gm, scratch, gm_cases[i].name);
    FILE* f = fopen(gm, "w");
    CHECK(f != NULL, "cannot write %s", gm);
    if (f == NULL) continue;
    fputs(gm_cases[i].contents, f);
    fclose(f);
    KorvanisContext* ctx = korvanis_context_new_minimal(spk, gm);
    CHECK(ctx == NULL, "%s: context built", gm_cases[i].name);
    char want[1024];
    snprintf(want, sizeof want, gm_cases[i].text, gm);
    CHECK_LAST_ERROR(want);
    korvanis_context_free(ctx);
  }
}

static void test_added_kernels(void) {
  char de405[512], gm405[512], n16[512];
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  path_in(n16, sizeof n16, kDataDir, "sb441-n16.bsp");
  KorvanisContext* ctx = korvanis_context_new_minimal(de405, gm405);
  CHECK(ctx != NULL, "minimal context: %s", korvanis_last_error());

  CHECK(korvanis_context_with_spk(ctx, n16) == 0, "adding sb441-n16: %s", korvanis_last_error());

  CHECK(korvanis_context_with_spk(ctx, "/nonexistent/extra.bsp") == -2, "missing SPK accepted");
  CHECK_LAST_ERROR("load_spk failed: I/O error: /nonexistent/extra.bsp: No such file or directory");
  CHECK(korvanis_context_with_spk(ctx, gm405) == -2, "text kernel accepted as SPK");
  char want[1024];
  snprintf(want, sizeof want,
           "load_spk failed: DAF error: %s: Invalid Format: File is smaller than one DAF record (1024 bytes).", gm405);
  CHECK_LAST_ERROR(want);
  check_missing(NULL, 0);

  /* A failed addition leaves the context usable. */
  CHECK(korvanis_context_with_spk(ctx, de405) == 0, "adding after a failure: %s", korvanis_last_error());
  korvanis_context_free(ctx);
}

/* ---- files that are not what they should be -------------------------------- */

/* Builds minimal contexts over and over until told to stop (at most 1000), so
 * that a build in another thread can be seen not to wait for it. */
struct Builder {
  atomic_int stop;
  int built, failed;
};

static void* build_minimal_contexts(void* arg) {
  struct Builder* b = arg;
  char de405[512], gm405[512];
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  while (!atomic_load(&b->stop) && b->built + b->failed < 1000) {
    KorvanisContext* ctx = korvanis_context_new_minimal(de405, gm405);
    if (ctx != NULL) ++b->built; else ++b->failed;
    korvanis_context_free(ctx);
  }
  return NULL;
}

/* `size` bytes: `head`, then a hole that reads as NULs and takes no space. */
static void sparse_file(const char* path, const char* head, off_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0, "create %s", path);
  CHECK(write(fd, head, strlen(head)) == (ssize_t)strlen(head), "write %s", path);
  CHECK(ftruncate(fd, size) == 0, "ftruncate %s", path);
  close(fd);
}

/* One DAF record whose summary chain starts at record 5, past the file's end. */
static void short_daf(const char* path) {
  unsigned char record[1024] = {0};
  memcpy(record, "DAF/SPK ", 8);
  record[8] = 2;  /* ND, little-endian */
  record[12] = 6; /* NI */
  record[76] = 5; /* FWARD */
  memcpy(record + 88, "LTL-IEEE", 8);
  FILE* f = fopen(path, "wb");
  CHECK(f != NULL && fwrite(record, 1, sizeof record, f) == sizeof record, "write %s", path);
  if (f != NULL) fclose(f);
}

struct FileCase {
  const char* name;  /* in the scratch folder, the SPK or the GM kernel in its place */
  int as_gm;
  const char* text;  /* %s: the file's path */
};

/* Every refusal names the file and says what is wrong with it, at once: a FIFO
 * nobody writes to, /dev/zero and a sparse file of NULs would otherwise hang or
 * run through memory, and none of them holds up a build in another thread. */
static void test_files_that_are_not_kernels(void) {
  alarm(120); /* a hang fails the test instead of stalling the run */
  char dir[128], path[512], de405[512], gm405[512];
  path_in(dir, sizeof dir, scratch, "odd-files");
  CHECK(mkdir(dir, 0700) == 0, "mkdir %s", dir);
  path_in(de405, sizeof de405, kSample, "de405.bsp");
  path_in(gm405, sizeof gm405, kSample, "gm_de405.tpc");
  path_in(path, sizeof path, dir, "fifo");
  CHECK(mkfifo(path, 0600) == 0, "mkfifo %s", path);
  path_in(path, sizeof path, dir, "zero");
  CHECK(symlink("/dev/zero", path) == 0, "symlink %s", path);
  path_in(path, sizeof path, dir, "directory.bsp");
  CHECK(mkdir(path, 0700) == 0, "mkdir %s", path);
  path_in(path, sizeof path, dir, "nuls.tpc");
  sparse_file(path, "KPL/PCK\n\\begindata\nBODY399_GM = ( 3.986E+05 )\n", (off_t)256 * 1024 * 1024 + 1);
  path_in(path, sizeof path, dir, "short.bsp");
  short_daf(path);

  const struct FileCase cases[] = {
      {"fifo", 0, "I/O error: %s: is a FIFO, not a regular file"},
      {"fifo", 1, "I/O error: %s: is a FIFO, not a regular file"},
      {"zero", 0, "I/O error: %s: is a character device, not a regular file"},
      {"zero", 1, "I/O error: %s: is a character device, not a regular file"},
      {"directory.bsp", 0, "I/O error: %s: is a directory, not a regular file"},
      {"directory.bsp", 1, "I/O error: %s: is a directory, not a regular file"},
      {"nuls.tpc", 1, "I/O error: %s: exceeds the size bound of 256 MiB for this kind of file"},
      {"short.bsp", 0, "DAF error: %s: Invalid Format: Record 5 at offset 4096..5120 exceeds file size 1024"},
  };
  struct Builder builder = {0, 0, 0};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, build_minimal_contexts, &builder) == 0, "pthread_create");
  KorvanisContext* ctx = korvanis_context_new_minimal(de405, gm405);
  CHECK(ctx != NULL, "minimal context: %s", korvanis_last_error());
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct FileCase* c = &cases[i];
    char want[1024];
    path_in(path, sizeof path, dir, c->name);
    snprintf(want, sizeof want, c->text, path);
    KorvanisContext* made = korvanis_context_new_minimal(c->as_gm ? de405 : path, c->as_gm ? path : gm405);
    CHECK(made == NULL, "case %zu: context built", i);
    CHECK(same_text(korvanis_last_error(), want), "case %zu: \"%s\", want \"%s\"", i, korvanis_last_error(), want);
    korvanis_context_free(made);
    if (!c->as_gm) {
      char added[1100];
      snprintf(added, sizeof added, "load_spk failed: %s", want);
      CHECK(korvanis_context_with_spk(ctx, path) == -2, "case %zu: added", i);
      CHECK(same_text(korvanis_last_error(), added), "case %zu: \"%s\"", i, korvanis_last_error());
    }
  }
  korvanis_context_free(ctx);

  /* The same in a data directory, one file in place of each kind of kernel. */
  static const char* const kReplaced[] = {"earth_620120_sample.bpc", "de440.bsp", "gm_de440.tpc",
                                          "obscodes_extended.json", "sb441-n16.bsp"};
  for (size_t i = 0; i < sizeof kReplaced / sizeof kReplaced[0]; ++i) {
    char data[256], want[1024];
    snprintf(data, sizeof data, "%s/data-%zu", dir, i);
    const char* skip[] = {kReplaced[i], NULL};
    linked_dir(data, skip);
    path_in(path, sizeof path, data, kReplaced[i]);
    if (i % 2 == 0) {
      CHECK(mkfifo(path, 0600) == 0, "mkfifo %s", path);
      snprintf(want, sizeof want, "I/O error: %s: is a FIFO, not a regular file", path);
    } else {
      CHECK(mkdir(path, 0700) == 0, "mkdir %s", path);
      snprintf(want, sizeof want, "I/O error: %s: is a directory, not a regular file", path);
    }
    KorvanisContext* made = korvanis_context_from_data_dir_with(data, &kOffline);
    CHECK(made == NULL, "%s: context built", kReplaced[i]);
    CHECK(same_text(korvanis_last_error(), want), "%s: \"%s\"", kReplaced[i], korvanis_last_error());
    korvanis_context_free(made);
  }

  atomic_store(&builder.stop, 1);
  pthread_join(thread, NULL);
  CHECK(builder.built > 0 && builder.failed == 0, "other thread: %d built, %d failed", builder.built, builder.failed);

  /* Unreadable files; root reads anything, so the case needs another user. */
  if (geteuid() != 0) {
    path_in(path, sizeof path, dir, "locked.bsp");
    short_daf(path);
    CHECK(chmod(path, 0) == 0, "chmod %s", path);
    char want[1024];
    snprintf(want, sizeof want, "I/O error: %s: Permission denied", path);
    CHECK(korvanis_context_new_minimal(path, gm405) == NULL, "unreadable SPK accepted");
    CHECK_LAST_ERROR(want);
  }
  alarm(0);
}

/* ---- default data directory ----------------------------------------------- */

struct DirCase {
  const char* korvanis_data_dir; /* NULL: unset */
  const char* xdg_data_home;     /* NULL: unset */
  const char* home;
  const char* want; /* the directory, or the error when refused */
  int refused;
};

static const char kEmptyVariable[] =
    "KORVANIS_DATA_DIR is set but empty; name a directory, or unset it for the platform's data directory";

static void test_default_data_dir(void) {
  const struct DirCase cases[] = {
      {"/srv/korvanis data", "/xdg", "/home/u", "/srv/korvanis data", 0},
      {"relative/dir", NULL, "/home/u", "relative/dir", 0},
      {NULL, "/xdg", "/home/u", "/xdg/korvanis/data", 0},
      {NULL, "relative-xdg", "/home/u", "/home/u/.local/share/korvanis/data", 0},
      {NULL, NULL, "/home/u", "/home/u/.local/share/korvanis/data", 0},
      /* A variable that is set is used or refused, never passed over. */
      {"/bad\xff", "/xdg", "/home/u",
       "KORVANIS_DATA_DIR is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 4", 1},
      {"", "/xdg", "/home/u", kEmptyVariable, 1},
      {NULL, "/xdg\xff", "/home/u", "default data dir contains non-UTF-8 bytes", 1},
      {NULL, NULL, "/home/\xc3", "default data dir contains non-UTF-8 bytes", 1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct DirCase* c = &cases[i];
    if (c->korvanis_data_dir) setenv("KORVANIS_DATA_DIR", c->korvanis_data_dir, 1); else unsetenv("KORVANIS_DATA_DIR");
    if (c->xdg_data_home) setenv("XDG_DATA_HOME", c->xdg_data_home, 1); else unsetenv("XDG_DATA_HOME");
    setenv("HOME", c->home, 1);
    CHECK(korvanis_context_new_minimal(NULL, NULL) == NULL, "NULL paths accepted");
    char* dir = korvanis_default_data_dir();
    if (!c->refused) {
      CHECK(same_text(dir, c->want), "case %zu: \"%s\", want \"%s\"", i, dir ? dir : "(null)", c->want);
      CHECK_LAST_ERROR("null path argument");
    } else {
      CHECK(dir == NULL, "case %zu: \"%s\" returned", i, dir);
      CHECK_LAST_ERROR(c->want);
    }
    korvanis_string_free(dir);
  }
  unsetenv("KORVANIS_DATA_DIR");
  unsetenv("XDG_DATA_HOME");
}

/* A NULL data directory is the default one. */
static void test_null_data_dir_is_the_default(void) {
  char empty[128];
  path_in(empty, sizeof empty, scratch, "default-empty");
  CHECK(mkdir(empty, 0700) == 0, "mkdir");
  setenv("KORVANIS_DATA_DIR", empty, 1);
  CHECK(korvanis_context_from_data_dir_with(NULL, &kOffline) == NULL, "empty default directory accepted");
  CHECK_LAST_ERROR_PREFIX("Missing data files: de440.bsp, ");

  /* An empty variable names no directory: refused, before any download. */
  char want[256];
  snprintf(want, sizeof want, "Invalid argument: %s", kEmptyVariable);
  setenv("KORVANIS_DATA_DIR", "", 1);
  CHECK(korvanis_context_from_data_dir_with(NULL, &kOffline) == NULL, "empty variable accepted");
  CHECK_LAST_ERROR(want);
  CHECK(korvanis_context_from_data_dir(NULL) == NULL, "empty variable accepted");
  CHECK_LAST_ERROR(want);
  CHECK(korvanis_download_data(NULL) == -1, "empty variable accepted for a download");
  CHECK_LAST_ERROR(want);

  setenv("KORVANIS_DATA_DIR", kDataDir, 1);
  KorvanisContext* ctx = korvanis_context_from_data_dir_with(NULL, &kOffline);
  CHECK(ctx != NULL, "sample directory as the default: %s", korvanis_last_error());
  korvanis_context_free(ctx);
  unsetenv("KORVANIS_DATA_DIR");
}

/* ---- refresh without a network ------------------------------------------- */

/* A proxy on the loopback interface that closes every connection it accepts:
 * with https_proxy naming it, every download fails as it does on a machine
 * without a network, and no request leaves this host. */
struct RefusingProxy {
  int fd;
  int port;
  atomic_int stop;
  atomic_int connections;
  pthread_t thread;
};

static void* refuse_connections(void* arg) {
  struct RefusingProxy* proxy = arg;
  while (!atomic_load(&proxy->stop)) {
    struct pollfd ready = {proxy->fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    int connection = accept(proxy->fd, NULL, NULL);
    if (connection < 0) continue;
    atomic_fetch_add(&proxy->connections, 1);
    close(connection);
  }
  return NULL;
}

static int start_refusing_proxy(struct RefusingProxy* proxy) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  proxy->fd = socket(AF_INET, SOCK_STREAM, 0);
  atomic_init(&proxy->stop, 0);
  atomic_init(&proxy->connections, 0);
  if (proxy->fd < 0 || bind(proxy->fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(proxy->fd, 16) != 0 || getsockname(proxy->fd, (struct sockaddr*)&address, &length) != 0) {
    perror("loopback proxy");
    return 0;
  }
  proxy->port = ntohs(address.sin_port);
  return pthread_create(&proxy->thread, NULL, refuse_connections, proxy) == 0;
}

static void stop_refusing_proxy(struct RefusingProxy* proxy) {
  atomic_store(&proxy->stop, 1);
  pthread_join(proxy->thread, NULL);
  close(proxy->fd);
}

struct OfflineCase {
  const char* dir;          /* under the scratch folder */
  const char* const* skip;  /* sample files left out, NULL-terminated; NULL: the directory does not exist */
  int call;                 /* 0 korvanis_context_from_data_dir, 1 ..._with refresh ON, 2 korvanis_download_data */
  int named;                /* the directory is the argument; 0: NULL, the directory in KORVANIS_DATA_DIR */
  const char* url;          /* the download that fails first */
  const char* const* want;  /* the missing names */
  size_t count;
};

/* A refresh that cannot download fails with the download's text, and the names
 * of the files the directory still lacks stay readable, as with strict offline:
 * for the default directory (NULL), a named one and korvanis_download_data. */
static void test_offline_refresh_names_the_missing_files(void) {
  alarm(120); /* a hang fails the test instead of stalling the run */
  struct RefusingProxy proxy;
  if (!start_refusing_proxy(&proxy)) {
    CHECK(0, "no loopback proxy");
    return;
  }
  char value[64], home[128];
  snprintf(value, sizeof value, "http://127.0.0.1:%d", proxy.port);
  setenv("https_proxy", value, 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  path_in(home, sizeof home, scratch, "offline-home"); /* the per-user cache link goes here */
  CHECK(mkdir(home, 0700) == 0, "mkdir %s", home);
  setenv("HOME", home, 1);
  unsetenv("XDG_CACHE_HOME");

  static const char* const kTwoAbsent[] = {"sb441-n16.bsp", "bias.dat", NULL};
  static const char* const kTwoMissing[] = {"sb441-n16.bsp", "bias.dat"};
  static const char kDe440[] = "https://naif.jpl.nasa.gov/pub/naif/generic_kernels/spk/planets/de440.bsp";
  static const char kSb441[] = "https://ssd.jpl.nasa.gov/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp";
  const struct OfflineCase cases[] = {
      {"offline-fresh", NULL, 0, 0, kDe440, kMissingAll, kMissingAllCount},
      {"offline-two", kTwoAbsent, 0, 1, kSb441, kTwoMissing, 2},
      {"offline-two", kTwoAbsent, 1, 1, kSb441, kTwoMissing, 2},
      {"offline-two", kTwoAbsent, 2, 1, kSb441, kTwoMissing, 2},
      {"offline-fresh", NULL, 2, 0, kDe440, kMissingAll, kMissingAllCount},
  };
  static const CDataDirOptions kRefresh = {KORVANIS_DATA_REFRESH_ON, KORVANIS_DATA_TIER_DEFAULT};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct OfflineCase* c = &cases[i];
    char dir[128];
    path_in(dir, sizeof dir, scratch, c->dir);
    struct stat st;
    if (c->skip != NULL && stat(dir, &st) != 0) linked_dir(dir, c->skip);
    const int before = atomic_load(&proxy.connections);
    setenv("KORVANIS_DATA_DIR", dir, 1);
    const char* argument = c->named ? dir : NULL;
    KorvanisContext* made = NULL;
    int32_t status = KORVANIS_OPERATION_FAILED;
    switch (c->call) {
      case 0: made = korvanis_context_from_data_dir(argument); break;
      case 1: made = korvanis_context_from_data_dir_with(argument, &kRefresh); break;
      case 2: status = korvanis_download_data(argument); break;
    }
    CHECK(made == NULL && status == KORVANIS_OPERATION_FAILED, "case %zu: status %d", i, (int)status);
    char want[256];
    snprintf(want, sizeof want, "Data download failed: GET %s: ", c->url);
    CHECK(starts_with(korvanis_last_error(), want), "case %zu: \"%s\", want \"%s...\"", i,
          KORVANIS_TEXT_OR_NULL(korvanis_last_error()), want);
    CHECK(atomic_load(&proxy.connections) > before, "case %zu: the download did not go through the proxy", i);
    check_missing(c->want, c->count);
    korvanis_context_free(made);
  }
  /* The names stay readable after later successful calls of other exports. */
  double mjd = 0.0;
  CHECK(korvanis_iso_to_mjd("2029-04-13T21:46:00Z", KORVANIS_SCALE_TDB, &mjd) == 0, "%s", korvanis_last_error());
  check_missing(kMissingAll, kMissingAllCount);

  stop_refusing_proxy(&proxy);
  unsetenv("https_proxy");
  unsetenv("KORVANIS_DATA_DIR");
  alarm(0);
}

int main(void) {
  make_scratch();
  test_refused_paths();
  test_refused_options();
  test_strict_offline_missing_files();
  test_missing_list_follows_the_last_call();
  test_sample_directory();
  test_minimal_context();
  test_added_kernels();
  test_files_that_are_not_kernels();
  test_default_data_dir();
  test_null_data_dir_is_the_default();
  test_offline_refresh_names_the_missing_files();
  nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
