/*
 * Reads astrometric observations from ADES or MPC 80-column text through the engine, and converts
 * observations between the wrapper's own structs and the engine's C records. read_ades_source()
 * decides whether a string is a file name or the text itself; both ways end in read_text(), which
 * calls the engine and improves one kind of error. Results are held in ObservationHandles, which
 * own an optical and a radar array that the engine allocated and must free. In the records an
 * absent text is null, an absent float is NaN, and integer fields use marks of their own, which
 * both directions of conversion have to agree on.
 */
#include "observations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "engine_api.h"
#include "text.h"

namespace korvanis {

namespace {

// Written for a missing float and turned back into nullopt by opt_number(), so a NaN given as a
// real value also comes back as absent.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// Only null means absent; an empty text stays present and empty. The result is a copy that does
// not depend on the engine's array.
std::optional<std::string> opt_text(const char* p) {
  if (p == nullptr) return std::nullopt;
  return utf8_lossy(p);
}
std::optional<double> opt_number(double v) {
  if (std::isnan(v)) return std::nullopt;
  return v;
}

// NUL-terminated copies that a temporary C array points into; each lives
// behind its own pointer, so growing the list never moves a text in use.
class CTexts {
 public:
  // False with the error when `text` holds a NUL byte.
  bool add(const std::optional<std::string>& text, const char* field, const char*& out, Error& error) {
    if (!text) {
      out = nullptr;
      return true;
    }
    return add(*text, field, out, error);
  }
  bool add(const std::string& text, const char* field, const char*& out, Error& error) {
    // The engine would see such a text end at the zero byte, so it is refused and the error names
    // the field; `out` is left untouched.
    if (text.find('\0') != std::string::npos) {
      error = Error::own(std::string(field) + " contains a NUL byte");
      return false;
    }
    // A short std::string may keep its characters inside the object itself, so strings held
    // directly in the vector could move when it grows and leave earlier `out` pointers dangling.
    texts_.push_back(std::make_unique<std::string>(text));
    out = texts_.back()->c_str();
    return true;
  }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
};

// `text` must hold no zero byte, since the engine gets it as a C string; read_text() checks that
// first. `warnings` is replaced only on success.
Result<ObservationHandles> call_read_ades(const std::string& text, std::vector<std::string>& warnings) {
  ObservationHandles h;
  char* said = nullptr;
  const int32_t status = engine_api().korvanis_read_ades_with_warnings(text.c_str(), &h.optical, &h.n_optical,
                                                                       &h.radar, &h.n_radar, &said);
  // The engine may have stored the optical array before failing; h releases it.
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  warnings = take_warning_lines(said);
  return h;
}

// The 1-based number of the first line the 80-column reader reads (it skips
// blank lines and those opening with '#' or '!'), 0 when there is none.
std::size_t first_read_line(std::string_view text) {
  // Skipped lines are counted too, so the number matches the one in the engine's message: for an
  // empty line, then "# note", then a record, the result is 3.
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const bool blank = line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
    // The blank test comes first and also covers an empty line, which keeps line[0] in range. A
    // '#' or '!' counts only in the first column; an indented one makes the line a read one.
    if (!blank && line[0] != '#' && line[0] != '!') return number;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}

// Text with no ADES marker whose very first observation line is no 80-column
// record is neither format (a mistyped path or JSON passed as text, say):
// saying so beats the engine's "bad year" of some column range.
Error neither_format(std::string_view text, Error error, bool given_as_text) {
  static constexpr std::string_view kPrefix = "ADES parse error: MPC80 parse error: ";
  const std::size_t first = first_read_line(text);
  // Text without a readable line, or an error from elsewhere than the 80-column reader, keeps the
  // engine's message.
  if (first == 0 || !std::string_view(error.message).starts_with(kPrefix)) return error;
  const std::string detail = error.message.substr(kPrefix.size());
  if (!detail.starts_with("MPC 80-col line " + std::to_string(first) + ": ")) return error;
  error.message = "observation text is neither ADES (no line begins with \"# version=\", \"# observatory\", "
                  "\"permID|\", \"provID|\" or \"trkSub|\") nor MPC 80-column text (" + detail + ")";
  // A str of one line is read as a file only when a regular file has that name.
  if (given_as_text && text.find('\n') == std::string_view::npos) error.message += "; no regular file has that name";
  return error;
}

}  // namespace

// The engine needs each array's length to free it, so the counts are cleared last. The arrays are
// handled separately because either may be missing, and the nulls make a second call do nothing.
void ObservationHandles::reset() {
  if (optical != nullptr) engine_api().korvanis_observations_free(optical, n_optical);
  if (radar != nullptr) engine_api().korvanis_radar_observations_free(radar, n_radar);
  optical = nullptr;
  radar = nullptr;
  n_optical = n_radar = 0;
}

// Moves both arrays over and empties the source, so each array keeps a single owner. It overwrites
// this object's pointers without freeing them: the caller must have released them before, and must
// not pass the object itself, which would lose both arrays.
void ObservationHandles::take(ObservationHandles& o) noexcept {
  optical = o.optical;
  n_optical = o.n_optical;
  radar = o.radar;
  n_radar = o.n_radar;
  o.optical = nullptr;
  o.radar = nullptr;
  o.n_optical = o.n_radar = 0;
}

namespace {

Result<ObservationHandles> read_text(std::string_view text, std::vector<std::string>& warnings, bool given_as_text) {
  // Without this check the engine would stop at the zero byte and the rest of the input would be
  // silently ignored.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(Error::own("input contains a NUL byte"));
  // The copy supplies the terminator that a string_view does not guarantee.
  auto read = call_read_ades(std::string(text), warnings);
  if (!read) return std::unexpected(neither_format(text, std::move(read.error()), given_as_text));
  return read;
}

}  // namespace

Result<ObservationHandles> read_ades_source(const std::string& source, std::vector<std::string>& warnings) {
  struct stat st {};
  // The explicit length of 2 puts the zero byte into the searched set; without it the literal
  // would end after the newline. Text with a line break is never looked up as a file, and a zero
  // byte would make stat() test a shortened name.
  const bool one_line = source.find_first_of(std::string_view("\n\0", 2)) == std::string::npos;
  // Only an existing regular file is read as one. A folder or an unknown name is parsed as text,
  // and neither_format() then adds the hint about the file name.
  if (one_line && ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return read_ades_file(source, warnings);
  return read_text(source, warnings, true);
}

// Owns the descriptor from here on and closes it on both ways out of the loop, after a read error
// and at the end of the file.
Result<ObservationHandles> read_ades_file(const std::string& path, std::vector<std::string>& warnings) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before close(), which may set errno itself.
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::os(err, path));
    }
    if (n == 0) break;
    // Appended by length, so zero bytes in the file survive and read_text() can refuse them.
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the complete content, because a multi-byte character may be split between two
  // reads.
  if (!valid_utf8(content))
    return std::unexpected(Error::own("failed to read " + path + ": stream did not contain valid UTF-8"));
  // The false leaves out the hint about a missing file, as this file was found and read.
  return read_text(content, warnings, false);
}

// Looks at the first optical observation alone and prefers the permanent id, then the provisional
// one, then the tracklet id; an empty id is passed over like a missing one. The result is empty
// when there is no optical observation or it has none of the three.
std::string first_designation(const ObservationHandles& observations) {
  if (observations.optical == nullptr || observations.n_optical == 0) return {};
  const COpticalObservation& first = observations.optical[0];
  for (const char* id : {first.perm_id, first.prov_id, first.trk_sub})
    if (id != nullptr && *id != '\0') return engine_text(id);
  return {};
}

// Builds temporary C arrays and lets the engine make its own from them. An empty list skips its
// engine call and leaves a null pointer and a count of 0. If the radar half fails, the optical
// array already made is released with `out`.
Result<ObservationHandles> observations_to_c(const std::vector<OpticalObservation>& optical,
                                             const std::vector<RadarObservation>& radar) {
  ObservationHandles out;
  Error error;
  if (!optical.empty()) {
    // The records point into these texts, so both must last until the engine call at the end of
    // the block has returned.
    CTexts texts;
    std::vector<COpticalObservation> records(optical.size());
    for (std::size_t i = 0; i < optical.size(); ++i) {
      const OpticalObservation& o = optical[i];
      COpticalObservation& c = records[i];
      // The chain stops at the first text that is refused, so `error` describes that field.
      const bool ok =
          texts.add(o.perm_id, "perm_id", c.perm_id, error) && texts.add(o.prov_id, "prov_id", c.prov_id, error) &&
          texts.add(o.trk_sub, "trk_sub", c.trk_sub, error) && texts.add(o.obs_id, "obs_id", c.obs_id, error) &&
          texts.add(o.obs_sub_id, "obs_sub_id", c.obs_sub_id, error) &&
          texts.add(o.trk_id, "trk_id", c.trk_id, error) && texts.add(o.mode, "mode", c.mode, error) &&
          texts.add(o.prog, "prog", c.prog, error) && texts.add(o.sys, "sys", c.sys, error) &&
          texts.add(o.ast_cat, "ast_cat", c.ast_cat, error) && texts.add(o.band, "band", c.band, error) &&
          texts.add(o.phot_cat, "phot_cat", c.phot_cat, error) && texts.add(o.notes, "notes", c.notes, error) &&
          texts.add(o.remarks, "remarks", c.remarks, error) && texts.add(o.obs_time, "obs_time", c.obs_time, error);
      if (!ok) return std::unexpected(std::move(error));
      if (auto code = observatory_code_to_c(o.stn, c.stn); !code) return std::unexpected(std::move(code.error()));
      c.ctr = o.ctr.value_or(kAbsent);
      c.pos1 = o.pos1.value_or(kAbsent);
      c.pos2 = o.pos2.value_or(kAbsent);
      c.pos3 = o.pos3.value_or(kAbsent);
      c.ra = o.ra;
      c.dec = o.dec;
      c.rms_ra = o.rms_ra;
      c.rms_dec = o.rms_dec;
      c.rms_corr = o.rms_corr.value_or(kAbsent);
      c.mag = o.mag.value_or(kAbsent);
      c.rms_mag = o.rms_mag.value_or(kAbsent);
      c.phot_ap = o.phot_ap.value_or(kAbsent);
      c.log_snr = o.log_snr.value_or(kAbsent);
      c.seeing = o.seeing.value_or(kAbsent);
      c.exp = o.exp.value_or(kAbsent);
      c.rms_fit = o.rms_fit.value_or(kAbsent);
      // A count cannot be NaN, so -1 means absent; observation_from_c() takes any negative count
      // that way.
      c.n_stars = o.n_stars.value_or(-1);
    }
    const int32_t status =
        engine_api().korvanis_observations_from_array(records.data(), records.size(), &out.optical, &out.n_optical);
    if (status != 0) return std::unexpected(Error::from_last_error(status));
  }
  if (!radar.empty()) {
    CTexts texts;
    std::vector<CRadarObservation> records(radar.size());
    for (std::size_t i = 0; i < radar.size(); ++i) {
      const RadarObservation& r = radar[i];
      CRadarObservation& c = records[i];
      const bool ok =
          texts.add(r.perm_id, "perm_id", c.perm_id, error) && texts.add(r.prov_id, "prov_id", c.prov_id, error) &&
          texts.add(r.trk_sub, "trk_sub", c.trk_sub, error) && texts.add(r.remarks, "remarks", c.remarks, error) &&
          texts.add(r.obs_time, "obs_time", c.obs_time, error);
      // `out` releases the optical array already made.
      if (!ok) return std::unexpected(std::move(error));
      constexpr std::string_view kWhole = "cutting it would name another station";
      // Transmitter and receiver go through the same check under their own labels, so the error
      // tells which of the two codes was refused.
      if (auto code = station_code_to_c(r.trx, c.trx, "radar transmitter code", kWhole); !code)
        return std::unexpected(std::move(code.error()));
      if (auto code = station_code_to_c(r.rcv, c.rcv, "radar receiver code", kWhole); !code)
        return std::unexpected(std::move(code.error()));
      // One value and its sigma go into the pair of columns for their kind, and the other pair is
      // marked absent. A delay of 5.0 with sigma 0.1 gives delay 5.0 and rms_delay 0.1, with
      // doppler and rms_doppler NaN.
      c.kind = r.doppler ? KORVANIS_RADAR_KIND_DOPPLER : KORVANIS_RADAR_KIND_DELAY;
      c.delay = r.doppler ? kAbsent : r.value;
      c.rms_delay = r.doppler ? kAbsent : r.sigma;
      c.doppler = r.doppler ? r.value : kAbsent;
      c.rms_doppler = r.doppler ? r.sigma : kAbsent;
      c.frq = r.frq;
      // Three states in one integer: 1 for true, 0 for false, 255 for not given.
      c.com = r.com ? (*r.com ? 1 : 0) : 255;
      c.log_snr = r.log_snr.value_or(kAbsent);
    }
    const int32_t status =
        engine_api().korvanis_radar_observations_from_array(records.data(), records.size(), &out.radar, &out.n_radar);
    if (status != 0) return std::unexpected(Error::from_last_error(status));
  }
  return out;
}

// The reverse of the optical half of observations_to_c(), with the same absent marks. A field
// added to one has to be added to the other, or it is lost on a round trip.
OpticalObservation observation_from_c(const COpticalObservation& c) {
  OpticalObservation o;
  o.perm_id = opt_text(c.perm_id);
  o.prov_id = opt_text(c.prov_id);
  o.trk_sub = opt_text(c.trk_sub);
  o.obs_id = opt_text(c.obs_id);
  o.obs_sub_id = opt_text(c.obs_sub_id);
  o.trk_id = opt_text(c.trk_id);
  o.stn = station_code_from_c(c.stn);
  o.mode = opt_text(c.mode);
  o.prog = opt_text(c.prog);
  o.sys = opt_text(c.sys);
  o.ctr = opt_number(c.ctr);
  o.pos1 = opt_number(c.pos1);
  o.pos2 = opt_number(c.pos2);
  o.pos3 = opt_number(c.pos3);
  o.obs_time = engine_text(c.obs_time);
  o.ra = c.ra;
  o.dec = c.dec;
  o.rms_ra = c.rms_ra;
  o.rms_dec = c.rms_dec;
  o.rms_corr = opt_number(c.rms_corr);
  o.ast_cat = opt_text(c.ast_cat);
  o.mag = opt_number(c.mag);
  o.rms_mag = opt_number(c.rms_mag);
  o.band = opt_text(c.band);
  o.phot_cat = opt_text(c.phot_cat);
  o.phot_ap = opt_number(c.phot_ap);
  o.log_snr = opt_number(c.log_snr);
  o.seeing = opt_number(c.seeing);
  o.exp = opt_number(c.exp);
  o.rms_fit = opt_number(c.rms_fit);
  if (c.n_stars >= 0) o.n_stars = c.n_stars;
  o.notes = opt_text(c.notes);
  o.remarks = opt_text(c.remarks);
  return o;
}

// Gives an empty list for a null array, whatever `n` says.
std::vector<RadarObservation> radar_observations_from_c(const CRadarObservation* records, std::size_t n) {
  std::vector<RadarObservation> out;
  if (records == nullptr) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CRadarObservation& c = records[i];
    RadarObservation r;
    // A kind other than Doppler is taken as a delay, and this choice decides which pair of columns
    // is read below; the other pair is ignored.
    r.doppler = c.kind == KORVANIS_RADAR_KIND_DOPPLER;
    r.value = r.doppler ? c.doppler : c.delay;
    r.sigma = r.doppler ? c.rms_doppler : c.rms_delay;
    r.perm_id = opt_text(c.perm_id);
    r.prov_id = opt_text(c.prov_id);
    r.trk_sub = opt_text(c.trk_sub);
    r.trx = station_code_from_c(c.trx);
    r.rcv = station_code_from_c(c.rcv);
    r.obs_time = engine_text(c.obs_time);
    r.frq = c.frq;
    // 255, or another value outside 0 and 1, leaves the flag absent.
    if (c.com == 0 || c.com == 1) r.com = c.com == 1;
    r.log_snr = opt_number(c.log_snr);
    r.remarks = opt_text(c.remarks);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvanis
