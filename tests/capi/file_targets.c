/* What every result-table and orbit-file writer does with the thing already at
 * its path: a regular file or a symbolic link to one (also a chain of links,
 * or a link to nothing yet) is replaced by the new file, the links kept; a
 * FIFO, a character device, a directory, a link to any of them and a loop of
 * links are refused with a text naming what is there, left as they were, and
 * no temporary file stays behind. Public header and shared library only.
 *
 * The character device is a node of our own made with mknod when running as
 * root (a writer that followed the link into /dev/null would otherwise
 * replace the system's); without root, a link to /dev/null, which no such
 * writer could replace. */
#define _GNU_SOURCE
#include "korvanis.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "check.h"
#include "orbit_record.h"

static CEphemerisEntry entry;
static COrbit orbit;
static char* orbit_ids[1] = {"a"};
static COrbitsBatch batch;

static int32_t ephemeris_csv(const char* p) { return korvanis_ephemeris_write_csv(p, &entry, 1); }
static int32_t ephemeris_json(const char* p) { return korvanis_ephemeris_write_json(p, &entry, 1); }
static int32_t ephemeris_parquet(const char* p) { return korvanis_ephemeris_write_parquet(p, &entry, 1); }
static int32_t events_csv(const char* p) { return korvanis_events_write_csv(p, NULL, 0); }
static int32_t events_json(const char* p) { return korvanis_events_write_json(p, NULL, 0); }
static int32_t events_parquet(const char* p) { return korvanis_events_write_parquet(p, NULL, 0); }
static int32_t fit_summary_csv(const char* p) { return korvanis_fit_summary_write_csv(p, NULL, 0); }
static int32_t fit_summary_json(const char* p) { return korvanis_fit_summary_write_json(p, NULL, 0); }
static int32_t fit_summary_parquet(const char* p) { return korvanis_fit_summary_write_parquet(p, NULL, 0); }
static int32_t residuals_csv(const char* p) { return korvanis_residuals_write_csv(p, NULL, 0); }
static int32_t residuals_json(const char* p) { return korvanis_residuals_write_json(p, NULL, 0); }
static int32_t residuals_parquet(const char* p) { return korvanis_residuals_write_parquet(p, NULL, 0); }
static int32_t orbits_csv(const char* p) { return korvanis_orbits_write_csv(p, &batch); }
static int32_t orbits_json(const char* p) { return korvanis_orbits_write_json(p, &batch); }
static int32_t orbits_parquet(const char* p) { return korvanis_orbits_write_parquet(p, &batch); }

typedef struct {
  const char* name;
  int32_t (*write)(const char* path);
} Writer;

static const Writer kWriters[] = {
    {"ephemeris csv", ephemeris_csv},     {"ephemeris json", ephemeris_json},
    {"ephemeris parquet", ephemeris_parquet}, {"events csv", events_csv},
    {"events json", events_json},         {"events parquet", events_parquet},
    {"fit summary csv", fit_summary_csv}, {"fit summary json", fit_summary_json},
    {"fit summary parquet", fit_summary_parquet}, {"residuals csv", residuals_csv},
    {"residuals json", residuals_json},   {"residuals parquet", residuals_parquet},
    {"orbits csv", orbits_csv},           {"orbits json", orbits_json},
    {"orbits parquet", orbits_parquet},
};

static char root[64];

static const char* at(const char* name) {
  static char paths[4][256];
  static int next = 0;
  char* p = paths[next++ % 4];
  snprintf(p, sizeof paths[0], "%s/%s", root, name);
  return p;
}

/* The whole file, NUL-terminated; NULL when it cannot be read. */
static char* slurp(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* bytes = malloc((size_t)*size + 1);
  if (bytes != NULL && fread(bytes, 1, (size_t)*size, f) != (size_t)*size) {
    free(bytes);
    bytes = NULL;
  }
  if (bytes != NULL) bytes[*size] = '\0';
  fclose(f);
  return bytes;
}

static void put(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f != NULL) {
    fputs(text, f);
    fclose(f);
  }
}

static int link_reads(const char* link, const char* want) {
  char got[256];
  const ssize_t n = readlink(link, got, sizeof got - 1);
  if (n < 0) return 0;
  got[n] = '\0';
  return strcmp(got, want) == 0;
}

static int has_type(const char* path, mode_t type) {
  struct stat st;
  return lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

static int same_file(const char* path, const char* bytes, long size) {
  long got_size = 0;
  char* got = slurp(path, &got_size);
  const int same = got != NULL && got_size == size && memcmp(got, bytes, (size_t)size) == 0;
  free(got);
  return same;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

static void clear_root(void) {
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  mkdir(root, 0700);
}

static size_t entries_in_root(void) {
  size_t n = 0;
  DIR* d = opendir(root);
  if (d == NULL) return 0;
  for (struct dirent* e; (e = readdir(d)) != NULL;) n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  return n;
}

/* The character device for the refusal case: a node of our own, or with no
 * right to make one, /dev/null when we cannot replace it. NULL: neither. */
static const char* character_device(void) {
  static char node[256];
  snprintf(node, sizeof node, "%s/null-node", root);
  if (mknod(node, S_IFCHR | 0666, makedev(1, 3)) == 0) return node;
  return geteuid() != 0 ? "/dev/null" : NULL;
}

static void check_writer(const Writer* w) {
  clear_root();
  const char* device = character_device();
  if (device == NULL) fprintf(stderr, "file_targets: no character device to try, that case skipped\n");
  /* The file as written to a fresh path. */
  CHECK(w->write(at("plain")) == 0, "%s: plain: %s", w->name, korvanis_last_error());
  long size = 0;
  char* expected = slurp(at("plain"), &size);
  CHECK(expected != NULL && size > 0, "%s: the plain file holds the table", w->name);
  if (expected == NULL) return;

  /* A chain of relative links to an old file: the file replaced, both links kept. */
  put(at("real"), "old contents");
  symlink("real", at("link"));
  symlink("link", at("link-to-link"));
  CHECK(w->write(at("link-to-link")) == 0, "%s: link: %s", w->name, korvanis_last_error());
  CHECK(link_reads(at("link-to-link"), "link") && link_reads(at("link"), "real"), "%s: links kept", w->name);
  CHECK(same_file(at("real"), expected, size), "%s: the linked file holds the table", w->name);

  /* An absolute link to a file not there yet: created, link kept. */
  const char* absent = at("absent");
  symlink(absent, at("dangling"));
  CHECK(w->write(at("dangling")) == 0, "%s: dangling link: %s", w->name, korvanis_last_error());
  CHECK(link_reads(at("dangling"), at("absent")), "%s: dangling link kept", w->name);
  CHECK(same_file(at("absent"), expected, size), "%s: the link's target holds the table", w->name);

  /* Refusals: what is there stays, and so does nothing else. */
  mkfifo(at("fifo"), 0600);
  symlink("fifo", at("to-fifo"));
  mkdir(at("directory"), 0700);
  symlink("loop-b", at("loop-a"));
  symlink("loop-a", at("loop-b"));
  if (device != NULL) symlink(device, at("to-device"));
  const size_t before = entries_in_root();
  struct {
    const char* path;
    const char* why;
  } const refused[] = {{"fifo", "is a FIFO, not a regular file"},
                       {"to-fifo", "is a FIFO, not a regular file"},
                       {"directory", "is a directory, not a regular file"},
                       {"loop-a", "Too many levels of symbolic links"},
                       {"to-device", "is a character device, not a regular file"}};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    if (strcmp(refused[i].path, "to-device") == 0 && device == NULL) continue;
    CHECK(w->write(at(refused[i].path)) == -2, "%s: %s: status", w->name, refused[i].path);
    CHECK(strstr(korvanis_last_error(), refused[i].why) != NULL, "%s: %s: last error \"%s\"", w->name,
          refused[i].path, korvanis_last_error());
  }
  CHECK(has_type(at("fifo"), S_IFIFO) && has_type(at("directory"), S_IFDIR), "%s: FIFO and directory stay",
        w->name);
  CHECK(link_reads(at("to-fifo"), "fifo") && link_reads(at("loop-a"), "loop-b"), "%s: refused links stay", w->name);
  if (device != NULL) {
    CHECK(link_reads(at("to-device"), device), "%s: the link to the device stays", w->name);
    CHECK(has_type(device, S_IFCHR), "%s: the device stays", w->name);
  }
  CHECK(entries_in_root() == before, "%s: %zu entries, %zu before: a temporary stayed", w->name,
        entries_in_root(), before);
  free(expected);
}

int main(void) {
  snprintf(root, sizeof root, "/tmp/korvanis_file_targets.XXXXXX");
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  entry.orbit_id = "a";
  memcpy(entry.obs_code, "500", 4);
  entry.epoch_mjd_tdb = 60000.5;
  const double x[6] = {1.0, 0.5, 0.1, 0.001, 0.01, 0.0};
  orbit = plain_orbit("a", 60000.5, x, 0, 0);
  batch.orbits = &orbit;
  batch.orbit_ids = orbit_ids;
  batch.count = 1;

  for (size_t i = 0; i < sizeof kWriters / sizeof kWriters[0]; ++i) check_writer(&kWriters[i]);
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures == 0) printf("file_targets: all checks passed\n");
  return failures;
}
