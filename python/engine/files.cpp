/*
 * Converts rows of events, ephemeris entries and residuals into flat C records for the engine to
 * write as CSV, JSON or Parquet, and reads and writes orbit batches in the same three formats.
 * Each table writer checks the path, converts every row through convert(), then makes one writer
 * call through write_table(), so a row that cannot be converted stops the work before any file is
 * touched. The texts of a record are pointers into the TextStore of the same CTable, which must
 * outlive that call. Failed engine calls go through plain_file_error(), which turns them into
 * ordinary system errors where it can.
 */
#include "files.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>

#include "engine_api.h"
#include "text.h"

namespace korvanis {

namespace {

// Stands for an absent number in the records; a zero would read as a real value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An optional text: null when absent, empty or holding a zero byte.
char* optional_text(TextStore& store, const std::optional<std::string>& text) {
  // residuals_to_c() runs nul_refused() on its texts first, so the null it gets from here means
  // absent or empty.
  if (!text || text->empty() || text->find('\0') != std::string::npos) return nullptr;
  return store.add(*text);
}

// A NUL byte would end the text early in the C record: refused, as every other entry refuses it.
std::optional<Error> nul_refused(const char* what, const std::string& text) {
  if (text.find('\0') == std::string::npos) return std::nullopt;
  return Error::own(std::string(what) + " contains a NUL byte: " + utf8_lossy(text));
}

// A text in the engine's debug quotes at s[i] (\", \\, \n, \r, \t, \0,
// \u{hex}), unescaped; i moves past the closing quote. Nullopt when s[i] does
// not start one.
std::optional<std::string> unquote(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    // An unescaped quote ends the text; whatever follows it is left for the caller to look at.
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character is an unfinished escape, so the whole text is given up.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'u': {
        const std::size_t close = s.find('}', i);
        if (i + 1 >= s.size() || s[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
        unsigned cp = 0;
        if (std::from_chars(s.data() + i + 2, s.data() + close, cp, 16).ptr != s.data() + close) return std::nullopt;
        // The escaped characters are control characters, all below U+0080.
        out += static_cast<char>(cp < 0x80 ? cp : '?');
        // Leaves i on the closing brace, which the loop's own ++i then steps over.
        i = close;
        break;
      }
      // Covers \" and \\, and keeps the character after an unlisted backslash as it stands.
      default: out += s[i];
    }
  }
  // The input ran out before a closing quote, so the part gathered so far is dropped.
  return std::nullopt;
}

// The errno an engine's file error carries: "... (os error 2)" or its debug
// form "Io(Os { code: 2, ... })"; 0 when it carries none.
int os_errno_in(std::string_view text) {
  // The suffix form is tried first and counts only at the very end of the text, with digits
  // running right up to the last parenthesis: "No such file (os error 2)" gives 2. Searching from
  // the back picks the last such suffix when a message wraps another one.
  static constexpr std::string_view kSuffix = " (os error ", kDebug = "Io(Os { code: ";
  int err = 0;
  if (text.ends_with(")")) {
    if (const std::size_t at = text.rfind(kSuffix); at != std::string_view::npos) {
      const char* last = text.data() + text.size() - 1;
      if (std::from_chars(text.data() + at + kSuffix.size(), last, err).ptr == last && err > 0) return err;
    }
  }
  if (const std::size_t at = text.find(kDebug); at != std::string_view::npos) {
    const char* first = text.data() + at + kDebug.size();
    // Here the number is followed by a comma and more fields, so a successful parse is enough and
    // the stopping point is not compared. Zero or a negative code counts as no errno, which leaves
    // 0 free to mean "none".
    if (std::from_chars(first, text.data() + text.size(), err).ec == std::errc() && err > 0) return err;
  }
  return 0;
}

// Takes the engine's error and gives back the clearest one for this path, from the surest evidence
// to the weakest: what stat() finds, an errno named in the message, then the message inside a
// debug form. An error that fits none of these is returned unchanged.
Error plain_file_error(Error e, const std::string& path, bool writing) {
  // A path that names no file (for writing, no folder to hold it), or a folder,
  // is said as open() says it, whatever the engine's reader made of it.
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Error::os(EISDIR, path);
  // Nothing may run between the stat() call and this use of errno, or another call could overwrite
  // it.
  if (!exists && !writing) return Error::os(errno, path);
  // When writing, a missing target is normal, so the folder that should hold it is examined
  // instead.
  if (!exists) {
    const std::size_t slash = path.rfind('/');
    // "out.csv" gives ".", "/out.csv" gives "/", and "a/b/out.csv" gives "a/b". The root case is
    // separate because cutting at position 0 would leave an empty path, which stat() refuses.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0) return Error::os(errno, path);
    if (!S_ISDIR(st.st_mode)) return Error::os(ENOTDIR, path);
  }
  if (const int err = os_errno_in(e.message)) return Error::os(err, path);
  // The debug form of an error value that is one message: the message.
  const std::size_t colon = e.message.find(" failed: ");
  if (colon == std::string::npos) return e;
  // The marker is 9 characters long, so the prefix keeps it whole and rest starts at the error
  // value. With "write failed: Csv(\"bad row\")" the prefix is "write failed: " and the final
  // message is "write failed: bad row".
  const std::string prefix = e.message.substr(0, colon + 9);
  const std::string_view rest = std::string_view(e.message).substr(colon + 9);
  // Gives the quoted text directly after `opening`, or nullopt when rest starts otherwise or no
  // quoted text follows. It reads e.message through a view, so e must stay unmodified while this
  // is in use.
  auto field = [&](std::string_view opening) -> std::optional<std::string> {
    if (!rest.starts_with(opening)) return std::nullopt;
    std::size_t i = opening.size();
    return unquote(rest, i);
  };
  // Only a variant whose first content is a quoted text is unwrapped; one holding a nested
  // structure fails in unquote() and keeps its debug form. The engine's code is carried over to
  // the new error.
  for (std::string_view one : {"Csv(", "Json(", "Arrow(", "Parquet("})
    if (auto m = field(one)) return Error{prefix + *m, {}, e.code, 0, {}};
  // An empty frame name would leave a message that ends after "failed: ", so the original is kept
  // then.
  if (auto m = field("UnsupportedObserverFrame { frame: "); m && !m->empty())
    return Error{prefix + *m, {}, e.code, 0, {}};
  return e;
}

// Runs `fill` once per row; it sets up the record, stores its texts in the table and returns
// nullopt on success. The first error ends the conversion and drops the whole table, so a caller
// never sees a partial one.
template <class Record, class Row, class Fill>
Result<std::unique_ptr<CTable<Record>>> convert(const std::vector<Row>& rows, Fill fill) {
  // The table stays behind a pointer because TextStore declares a destructor and so has no
  // implicit move: moving a CTable by value would copy the texts and leave the records pointing
  // into the old store.
  auto table = std::make_unique<CTable<Record>>();
  table->records.reserve(rows.size());
  for (const Row& row : rows) {
    // Zeroed first, so a field that `fill` leaves alone is 0 or null and never indeterminate.
    Record r{};
    if (auto e = fill(row, r, table->texts)) return std::unexpected(std::move(*e));
    table->records.push_back(r);
  }
  return table;
}

// The shape shared by the engine's table writers: path, first record, record count, and a status
// that is 0 on success.
template <class Record>
using Writer = int32_t (*)(const char*, const Record*, size_t);

template <class Record>
Result<void> write_table(const std::string& path, const CTable<Record>& table, Writer<Record> writer) {
  // With no rows the writer is still called, with a null pointer and a count of 0.
  const int32_t status = writer(path.c_str(), table.records.empty() ? nullptr : table.records.data(),
                                table.records.size());
  // The engine's last error is fetched right after the failing call, before plain_file_error()
  // does its own file checks.
  if (status != 0) return std::unexpected(plain_file_error(Error::from_last_error(status), path, true));
  return {};
}

}  // namespace

char* TextStore::add(const std::string& text) {
  // A text with a zero byte becomes empty instead of being cut at that byte. Callers that must
  // report such a text have to check it before adding it, as nothing here signals the change.
  texts_.push_back(text.find('\0') == std::string::npos ? text : std::string());
  return texts_.back().data();
}

TextStore::~TextStore() {
  // The strings are still alive here, since members are destroyed after this body; an empty one
  // already reads as empty.
  for (std::string& t : texts_)
    if (!t.empty()) t[0] = '\0';
}

// Value-initialising the record clears it, then each optional number gets its absent mark. A
// double added to the record has to join this list too, or rows that do not set it will carry 0
// instead of NaN.
EventRow::EventRow() : values{} {
  for (double* p : {&values.distance_au, &values.distance_km, &values.relative_velocity_au_day, &values.kappa,
                    &values.threshold_below, &values.threshold_above, &values.two_body_energy,
                    &values.jacobi_constant, &values.jacobi_constant_sigma, &values.jacobi_constant_l1,
                    &values.jacobi_constant_l2, &values.impact_latitude_deg, &values.impact_longitude_deg,
                    &values.impact_altitude_km, &values.shadow_fraction, &values.illumination, &values.relative_x,
                    &values.relative_y, &values.relative_z, &values.relative_vx, &values.relative_vy,
                    &values.relative_vz, &values.effective_radius_au, &values.effective_radius_km,
                    &values.sigma_distance_au, &values.ip_linear, &values.ip_second_order, &values.nonlinearity,
                    &values.ip_agm, &values.ip_mc})
    *p = kNaN;
  values.n_periapses = -1;
  values.previous_kind = 255;
  values.regime_resolved_kind = 255;
}

// The two covariances need nothing here: as optionals they start out absent.
EphemerisEntry::EphemerisEntry() {
  values.fill(kNaN);
  aberrated_state.fill(kNaN);
}

// Sets only the numbers without a default in the declaration; dof, selected and reason get theirs
// there.
ResidualRow::ResidualRow()
    : ra_residual_arcsec(kNaN), dec_residual_arcsec(kNaN), chi2(kNaN), probability(kNaN), residual_cov_ra(kNaN),
      residual_cov_dec(kNaN), residual_cov_corr(kNaN) {
  metrics.fill(kNaN);
}

Result<std::unique_ptr<CTable<CEventRecord>>> events_to_c(const std::vector<EventRow>& rows) {
  return convert<CEventRecord>(rows, [](const EventRow& row, CEventRecord& r, TextStore& texts) -> std::optional<Error> {
    // Checked before the texts are stored, because TextStore::add() would quietly turn a text with
    // a zero byte into an empty one.
    for (auto [what, text] : {std::pair{"event_type", &row.event_type}, std::pair{"orbit_id", &row.orbit_id},
                              std::pair{"object_id", &row.object_id}})
      if (auto e = nul_refused(what, *text)) return e;
    // Overwrites the whole record, so it has to come before the pointers, the body and the epoch
    // are set.
    r = row.values;
    r.event_type = texts.add(row.event_type);
    r.orbit_id = texts.add(row.orbit_id);
    r.object_id = texts.add(row.object_id);
    // Without a body the name is an empty text, not null, and the id is -1.
    r.body = texts.add(row.body ? row.body->display_name() : std::string());
    r.body_naif_id = row.body ? row.body->naif_id() : -1;
    // The record has no field for a time scale, so every epoch is converted to TDB; a failure here
    // fails the whole table.
    auto epoch = epoch_to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
    if (!epoch) return std::move(epoch.error());
    r.epoch_mjd_tdb = *epoch;
    return std::nullopt;
  });
}

Result<std::unique_ptr<CTable<CEphemerisEntry>>> ephemeris_entries_to_c(const std::vector<EphemerisEntry>& rows) {
  return convert<CEphemerisEntry>(
      rows, [](const EphemerisEntry& row, CEphemerisEntry& r, TextStore& texts) -> std::optional<Error> {
        if (auto e = nul_refused("orbit_id", row.orbit_id)) return e;
        r.orbit_id = texts.add(row.orbit_id);
        if (auto code = observatory_code_to_c(row.obs_code, r.obs_code); !code) return std::move(code.error());
        auto epoch = epoch_to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
        if (!epoch) return std::move(epoch.error());
        r.epoch_mjd_tdb = *epoch;
        // Copies 18 doubles, 144 bytes, over the run of fields that starts at ra_deg. The
        // assertion below ties first and last field 17 doubles apart, so a field inserted between
        // them stops the build; two fields swapped inside the run would not, so their order must
        // match the row's.
        std::memcpy(&r.ra_deg, row.values.data(), sizeof row.values);
        static_assert(offsetof(CEphemerisEntry, sky_rate_deg_day) - offsetof(CEphemerisEntry, ra_deg) == 17 * 8);
        r.has_covariance = row.covariance ? 1 : 0;
        // An absent covariance is marked twice, by the flag at 0 and by 36 NaNs, so the zeroed
        // record cannot pass for a matrix of zeros.
        for (std::size_t k = 0; k < 36; ++k) r.covariance[k] = row.covariance ? (*row.covariance)[k] : kNaN;
        std::memcpy(r.aberrated_state, row.aberrated_state.data(), sizeof r.aberrated_state);
        r.has_aberrated_covariance = row.aberrated_covariance ? 1 : 0;
        for (std::size_t k = 0; k < 36; ++k)
          r.aberrated_covariance[k] = row.aberrated_covariance ? (*row.aberrated_covariance)[k] : kNaN;
        return std::nullopt;
      });
}

Result<std::unique_ptr<CTable<CResidual>>> residuals_to_c(const std::vector<ResidualRow>& rows) {
  return convert<CResidual>(rows, [](const ResidualRow& row, CResidual& r, TextStore& texts) -> std::optional<Error> {
    if (auto code = observatory_code_to_c(row.obs_code, r.obs_code); !code) return std::move(code.error());
    if (auto e = nul_refused("obs_id", row.obs_id)) return e;
    // These two may be absent, so the optional is tested before its text is checked; absence is no
    // error.
    for (auto [what, text] : {std::pair{"object_id", &row.object_id}, std::pair{"ast_cat", &row.ast_cat}})
      if (*text)
        if (auto e = nul_refused(what, **text)) return e;
    // Unlike the event texts, an empty text here becomes null, the same as an absent one.
    r.obs_id = optional_text(texts, row.obs_id);
    r.object_id = optional_text(texts, row.object_id);
    r.ast_cat = optional_text(texts, row.ast_cat);
    auto epoch = epoch_to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
    if (!epoch) return std::move(epoch.error());
    r.epoch_mjd_tdb = *epoch;
    r.ra_residual_arcsec = row.ra_residual_arcsec;
    r.dec_residual_arcsec = row.dec_residual_arcsec;
    r.chi2 = row.chi2;
    r.dof = row.dof;
    r.probability = row.probability;
    r.selected = row.selected ? 1 : 0;
    r.residual_cov_ra = row.residual_cov_ra;
    r.residual_cov_dec = row.residual_cov_dec;
    r.residual_cov_corr = row.residual_cov_corr;
    r.rejection_reason = row.reason;
    // Fills 14 consecutive doubles in one copy, under the same layout rule as the ephemeris
    // values: the assertion fixes the distance between the ends, not the order within.
    std::memcpy(&r.rejection_criterion, row.metrics.data(), sizeof row.metrics);
    static_assert(offsetof(CResidual, along_cross_covariance_arcsec2) - offsetof(CResidual, rejection_criterion) ==
                  13 * 8);
    if (row.radar) {
      r.has_radar = 1;
      r.radar_residual = row.radar->residual;
      r.radar_chi2 = row.radar->chi2;
      r.radar_probability = row.radar->probability;
      r.radar_variance = row.radar->variance.value_or(kNaN);
      r.radar_dof = row.radar->dof;
      r.radar_kind = row.radar->doppler ? 1 : 0;
    } else {
      // has_radar, radar_dof and radar_kind keep the 0 of the cleared record; only the floats need
      // the absent mark.
      r.radar_residual = r.radar_chi2 = r.radar_probability = r.radar_variance = kNaN;
    }
    return std::nullopt;
  });
}

Result<void> write_events(TableFormat format, const std::string& path, const std::vector<EventRow>& rows) {
  auto c_path = path_to_cstring(path);
  if (!c_path) return std::unexpected(std::move(c_path.error()));
  // The table is a local that lives until the return, which keeps its records and texts valid
  // throughout the writer call.
  auto table = events_to_c(rows);
  if (!table) return std::unexpected(std::move(table.error()));
  const EngineApi& api = engine_api();
  return write_table<CEventRecord>(*c_path, **table,
                                   format == TableFormat::csv    ? api.korvanis_events_write_csv
                                   : format == TableFormat::json ? api.korvanis_events_write_json
                                                                 : api.korvanis_events_write_parquet);
}

Result<void> write_ephemeris(TableFormat format, const std::string& path, const std::vector<EphemerisEntry>& rows) {
  auto c_path = path_to_cstring(path);
  if (!c_path) return std::unexpected(std::move(c_path.error()));
  auto table = ephemeris_entries_to_c(rows);
  if (!table) return std::unexpected(std::move(table.error()));
  const EngineApi& api = engine_api();
  return write_table<CEphemerisEntry>(*c_path, **table,
                                      format == TableFormat::csv    ? api.korvanis_ephemeris_write_csv
                                      : format == TableFormat::json ? api.korvanis_ephemeris_write_json
                                                                    : api.korvanis_ephemeris_write_parquet);
}

Result<void> write_residuals(TableFormat format, const std::string& path, const std::vector<ResidualRow>& rows) {
  auto c_path = path_to_cstring(path);
  if (!c_path) return std::unexpected(std::move(c_path.error()));
  auto table = residuals_to_c(rows);
  if (!table) return std::unexpected(std::move(table.error()));
  const EngineApi& api = engine_api();
  return write_table<CResidual>(*c_path, **table,
                                format == TableFormat::csv    ? api.korvanis_residuals_write_csv
                                : format == TableFormat::json ? api.korvanis_residuals_write_json
                                                              : api.korvanis_residuals_write_parquet);
}

Result<OrbitBatch> read_orbits(TableFormat format, const std::string& path) {
  auto c_path = path_to_cstring(path);
  if (!c_path) return std::unexpected(std::move(c_path.error()));
  const EngineApi& api = engine_api();
  // A format other than CSV or JSON falls to Parquet, so a new TableFormat value needs its own
  // branch here and in the writers.
  auto reader = format == TableFormat::csv    ? api.korvanis_orbits_read_csv
                : format == TableFormat::json ? api.korvanis_orbits_read_json
                                              : api.korvanis_orbits_read_parquet;
  COrbitsBatch batch{};
  const int32_t status = reader(c_path->c_str(), &batch);
  if (status != 0) return std::unexpected(plain_file_error(Error::from_last_error(status), path, false));
  // Set up only after the status check, because a failed read leaves nothing to release. The guard
  // outlasts the conversion in the return statement, so the engine's arrays are still there while
  // they are copied.
  FreeOnExit guard{batch, api.korvanis_orbits_batch_free};
  return orbits_from_c(batch);
}

Result<void> write_orbits(TableFormat format, const std::string& path, const OrbitBatch& batch) {
  auto c_path = path_to_cstring(path);
  if (!c_path) return std::unexpected(std::move(c_path.error()));
  auto c = orbit_batch_to_c(batch);
  if (!c) return std::unexpected(std::move(c.error()));
  const EngineApi& api = engine_api();
  auto writer = format == TableFormat::csv    ? api.korvanis_orbits_write_csv
                : format == TableFormat::json ? api.korvanis_orbits_write_json
                                              : api.korvanis_orbits_write_parquet;
  // `c` owns what the batch points to and must stay in scope until the writer returns.
  const int32_t status = writer(c_path->c_str(), &(*c)->batch);
  if (status != 0) return std::unexpected(plain_file_error(Error::from_last_error(status), path, true));
  return {};
}

}  // namespace korvanis
