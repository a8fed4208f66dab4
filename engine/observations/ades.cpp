/*
 * Reads observation text into optical and radar records, taking the ADES table path when a marker
 * line is found and the MPC 80-column path otherwise. In the ADES path each header row becomes a
 * list of columns and a table kind, and these decide how the data rows below it are read until
 * another header replaces them or an observatory line clears them. Cells and column names are
 * views into the input text or static tables, so the text must outlive the parse; records own
 * copies of their strings. The first bad row ends the read with an error, while ignored columns
 * and passed-over rows only add warnings.
 */
#include "observations/ades.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "observations/lines.h"
#include "text/parse.h"
#include "time/epoch.h"

namespace korvanis::observations {

using detail::trim;

// Which members carry meaning depends on the kind: Io puts its message in `value`, and only
// InvalidValue uses `reason`. Io and NoDataHeader print no line number.
std::string ObservationParseError::to_string() const {
  const std::string l = std::to_string(line);
  switch (kind) {
    case Kind::Io: return "I/O error: " + value;
    case Kind::MissingField: return "line " + l + ": missing required field '" + field + "'";
    case Kind::InvalidFloat: return "line " + l + ": cannot parse '" + value + "' as float for '" + field + "'";
    case Kind::InvalidInteger: return "line " + l + ": cannot parse '" + value + "' as integer for '" + field + "'";
    case Kind::NoDataHeader: return "no data table header found";
    case Kind::RadarBothValues:
      return "line " + l + ": radar record has both a delay and a Doppler value (only one is allowed)";
    case Kind::RadarNoValue: return "line " + l + ": radar record has neither a delay nor a Doppler value";
    case Kind::NoHeader:
      return "line " + l + ": data row without a table header (a header row must follow each '# observatory' line)";
    case Kind::NotAdesLine:
      return "line " + l +
             ": neither a table row nor a keyword line: ADES text cannot hold lines of another format";
    case Kind::InvalidValue:
      return "line " + l + ": invalid value '" + value + "' for '" + field + "': " + reason;
    case Kind::NothingRead:
      return "line " + l +
             ": no observation read: every data row lies under a header with neither ra and dec nor delay or "
             "doppler";
  }
  // Reached only for a kind outside the enumerators; the text is then empty.
  return {};
}

std::string ObservationTextError::to_string() const {
  if (const auto* psv = std::get_if<ObservationParseError>(&error)) return "PSV parse error: " + psv->to_string();
  return "MPC80 parse error: " + std::get<Mpc80Error>(error).to_string();
}

namespace {

// The ADES names; the kept ones map to the record field they fill.
enum class Field : std::uint8_t {
  // A recognised name whose cells are not stored. Both row readers drop it in their default case,
  // so its content is not checked either.
  Ignored,
  PermId, ProvId, TrkSub, ObsId, ObsSubId, TrkId, Mode, Stn, Trx, Rcv, Prog, ObsTime, Ra, Dec,
  RmsRa, RmsDec, RmsCorr, Delay, RmsDelay, Doppler, RmsDoppler, Com, Frq, AstCat, Mag, RmsMag,
  Band, PhotCat, PhotAp, LogSnr, Seeing, Exp, RmsFit, NStars, Notes, Remarks, Sys, Ctr, Pos1,
  Pos2, Pos3,
};

struct NameField {
  std::string_view name;
  Field field;
};

// The size is part of the type: a new entry needs the 66 raised, or the code does not compile. A
// size larger than the list would leave entries with an empty name mapped to Ignored.
constexpr std::array<NameField, 66> kFields = {{
    {"permID", Field::PermId},     {"provID", Field::ProvId},     {"artSat", Field::Ignored},
    {"trkSub", Field::TrkSub},     {"obsID", Field::ObsId},       {"obsSubID", Field::ObsSubId},
    {"trkID", Field::TrkId},       {"trkMPC", Field::Ignored},    {"mode", Field::Mode},
    {"stn", Field::Stn},           {"trx", Field::Trx},           {"rcv", Field::Rcv},
    {"prog", Field::Prog},         {"obsTime", Field::ObsTime},   {"ra", Field::Ra},
    {"dec", Field::Dec},           {"raStar", Field::Ignored},    {"decStar", Field::Ignored},
    {"deltaRA", Field::Ignored},   {"deltaDec", Field::Ignored},  {"dist", Field::Ignored},
    {"pa", Field::Ignored},        {"rmsRA", Field::RmsRa},       {"rmsDec", Field::RmsDec},
    {"rmsCorr", Field::RmsCorr},   {"rmsdist", Field::Ignored},   {"rmsPA", Field::Ignored},
    {"delay", Field::Delay},       {"rmsDelay", Field::RmsDelay}, {"doppler", Field::Doppler},
    {"rmsDoppler", Field::RmsDoppler}, {"com", Field::Com},       {"frq", Field::Frq},
    {"ref", Field::Ignored},       {"orbProd", Field::Ignored},   {"orbID", Field::Ignored},
    {"resDelay", Field::Ignored},  {"selDelay", Field::Ignored},  {"sigDelay", Field::Ignored},
    {"resDoppler", Field::Ignored}, {"selDoppler", Field::Ignored}, {"sigDoppler", Field::Ignored},
    {"astCat", Field::AstCat},     {"mag", Field::Mag},           {"rmsMag", Field::RmsMag},
    {"band", Field::Band},         {"photCat", Field::PhotCat},   {"photAp", Field::PhotAp},
    {"logSNR", Field::LogSnr},     {"seeing", Field::Seeing},     {"exp", Field::Exp},
    {"rmsFit", Field::RmsFit},     {"nStars", Field::NStars},     {"notes", Field::Notes},
    {"remarks", Field::Remarks},   {"sys", Field::Sys},           {"ctr", Field::Ctr},
    {"pos1", Field::Pos1},         {"pos2", Field::Pos2},         {"pos3", Field::Pos3},
    {"precTime", Field::Ignored},  {"precRA", Field::Ignored},    {"precDec", Field::Ignored},
    {"subFmt", Field::Ignored},    {"obsCenter", Field::Ignored}, {"shapeOcc", Field::Ignored},
}};

// Built once, on first use, and shared by later lookups. The keys are views of string literals, so
// they stay valid for the whole run.
const std::unordered_map<std::string_view, Field>& field_map() {
  static const std::unordered_map<std::string_view, Field> map = [] {
    std::unordered_map<std::string_view, Field> m;
    for (const NameField& nf : kFields) m.emplace(nf.name, nf.field);
    return m;
  }();
  return map;
}

// The match is exact and case-sensitive. An absent result means the name is not in kFields, which
// differs from a present Field::Ignored.
std::optional<Field> lookup(std::string_view name) {
  const auto& map = field_map();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Fields of the ADES standard outside the 66 the reader names; columns of these
// are ignored without a warning.
constexpr std::string_view kOtherStandardFields[] = {
    "disc",   "uncTime", "deprecated", "localUse", "rmsTime", "rmsDist", "subFrm",  "nucMag",   "vel1",
    "vel2",   "vel3",    "posCov11",   "posCov12", "posCov13", "posCov22", "posCov23", "posCov33", "resRA",
    "resDec", "selAst",  "sigRA",      "sigDec",   "sigCorr", "sigTime", "biasRA",  "biasDec",  "biasTime",
    "photProd", "resMag", "selPhot",   "sigMag",   "biasMag", "photMod", "fitMag",
};

// A header cell: an ASCII letter, then letters, digits or '_'. Data rows
// always hold a cell that is none (obsTime has '-' and ':'), so a row of names
// can only be a header.
bool is_name_token(std::string_view cell) {
  // This test also protects the read of cell[0] below.
  if (cell.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alpha(cell[0])) return false;
  for (char c : cell) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Links one header cell to the data cells under it. The position is the index in the split row,
// with empty header cells counted, so it can be used directly on a data row.
struct Column {
  std::size_t position;
  Field field;
  std::string_view name;  // points into kFields
};

// Gives the table's own copy of a name, which does not depend on the input text's lifetime; an
// unlisted name gives an empty view.
std::string_view canonical_name(std::string_view name) {
  for (const NameField& nf : kFields) {
    if (nf.name == name) return nf.name;
  }
  return {};
}

// For the kinds that need no reason text; `invalid` below fills the reason for a domain failure.
ObservationParseError error(ObservationParseError::Kind kind, std::uint64_t line, std::string_view field = {},
                            std::string_view value = {}) {
  return ObservationParseError{kind, line, std::string(field), std::string(value), {}};
}

ObservationParseError invalid(std::uint64_t line, std::string_view field, std::string_view value, std::string reason) {
  return ObservationParseError{ObservationParseError::Kind::InvalidValue, line, std::string(field),
                               std::string(value), std::move(reason)};
}

// substr clamps the length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits at every bar and trims each piece, keeping empty ones so that positions line up with the
// header: "a| b |" gives "a", "b" and "". There is at least one cell even for an empty line. The
// vector is cleared but keeps its storage, which lets the caller reuse it for each row.
void split_cells(std::string_view line, std::vector<std::string_view>& cells) {
  cells.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      cells.push_back(trim(line.substr(start)));
      return;
    }
    cells.push_back(trim(line.substr(start, bar - start)));
    start = bar + 1;
  }
}

using Result = std::expected<void, ObservationParseError>;

// Why a value of a checked field lies outside its domain, or none. The
// ranges are ADES's; the uncertainties are the ones a determination weighs
// with (a zero or negative sigma would weigh as none), radar ones as the C
// record takes them.
std::optional<std::string> domain_problem(Field field, double v) {
  // Each test is the negation of the accepted range, so a NaN would fail it as well. The bounds
  // differ in kind: a right ascension of 0 passes and 360 fails, while declinations of −90 and 90
  // both pass. Optical sigmas must exceed zero, but radar ones may equal it.
  switch (field) {
    case Field::Ra:
      if (!(v >= 0.0 && v < 360.0)) return "right ascension must lie in [0, 360) degrees";
      break;
    case Field::Dec:
      if (!(v >= -90.0 && v <= 90.0)) return "declination must lie in [-90, 90] degrees";
      break;
    case Field::RmsRa:
    case Field::RmsDec:
      if (!(v > 0.0)) return "an uncertainty must be positive";
      break;
    case Field::RmsCorr:
      if (!(v >= -1.0 && v <= 1.0)) return "a correlation must lie in [-1, 1]";
      break;
    case Field::RmsDelay:
    case Field::RmsDoppler:
      if (!(v >= 0.0)) return "an uncertainty must not be negative";
      break;
    case Field::Frq:
      if (!(v > 0.0)) return "a frequency must be positive";
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Reads one real cell into its slot; both row readers share it.
Result read_real(std::string_view cell, const Column& c, std::uint64_t line, std::optional<double>& slot) {
  // Parsing comes before the domain check, so "abc" for ra gives InvalidFloat and "400" gives
  // InvalidValue. The slot is written only after both succeed.
  auto v = parse_float_field(cell, c.name, line);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto problem = domain_problem(c.field, *v)) return std::unexpected(invalid(line, c.name, trim(cell), *problem));
  slot = *v;
  return {};
}

// Checks the time but stores the cell's text unchanged, not a parsed epoch. The cell is expected
// to be trimmed already, as `split_cells` leaves it.
Result read_time(std::string_view cell, std::uint64_t line, std::string& slot) {
  if (auto problem = obs_time_problem(cell)) return std::unexpected(invalid(line, "obsTime", cell, *problem));
  slot = std::string(cell);
  return {};
}

// Fills a record column by column, then checks the required fields, and appends only when all of
// it succeeded, so `out` never holds a half-read row. When a header names the same field twice,
// the later non-empty cell wins.
Result read_optical_row(const std::vector<Column>& header, const std::vector<std::string_view>& cells,
                        std::uint64_t line, std::vector<OpticalObservation>& out) {
  OpticalObservation o;
  bool have_ra = false;
  bool have_dec = false;
  auto real = [&](std::string_view cell, const Column& c, std::optional<double>& slot) {
    return read_real(cell, c, line, slot);
  };
  for (const Column& c : header) {
    // A row may be shorter than its header; the missing cells at the end count as absent. Cells
    // beyond the last header column are never looked at.
    if (c.position >= cells.size()) continue;
    const std::string_view cell = cells[c.position];
    if (cell.empty()) continue;
    // A default Result is a success, so the cases that only copy a string pass the check after the
    // switch.
    Result r;
    switch (c.field) {
      case Field::PermId: o.perm_id = std::string(cell); break;
      case Field::ProvId: o.prov_id = std::string(cell); break;
      case Field::TrkSub: o.trk_sub = std::string(cell); break;
      case Field::ObsId: o.obs_id = std::string(cell); break;
      case Field::ObsSubId: o.obs_sub_id = std::string(cell); break;
      case Field::TrkId: o.trk_id = std::string(cell); break;
      case Field::Stn: o.stn = std::string(cell); break;
      case Field::Mode: o.mode = std::string(cell); break;
      case Field::Prog: o.prog = std::string(cell); break;
      case Field::Sys: o.sys = std::string(cell); break;
      case Field::Ctr: r = real(cell, c, o.ctr); break;
      case Field::Pos1: r = real(cell, c, o.pos1); break;
      case Field::Pos2: r = real(cell, c, o.pos2); break;
      case Field::Pos3: r = real(cell, c, o.pos3); break;
      case Field::ObsTime: r = read_time(cell, line, o.obs_time); break;
      case Field::Ra:
      case Field::Dec: {
        std::optional<double> v;
        r = real(cell, c, v);
        // This must come before *v is read: a failed parse leaves v empty.
        if (!r) return r;
        (c.field == Field::Ra ? o.ra : o.dec) = *v;
        (c.field == Field::Ra ? have_ra : have_dec) = true;
        break;
      }
      case Field::RmsRa: r = real(cell, c, o.rms_ra); break;
      case Field::RmsDec: r = real(cell, c, o.rms_dec); break;
      case Field::RmsCorr: r = real(cell, c, o.rms_corr); break;
      case Field::AstCat: o.ast_cat = std::string(cell); break;
      case Field::Mag: r = real(cell, c, o.mag); break;
      case Field::RmsMag: r = real(cell, c, o.rms_mag); break;
      case Field::Band: o.band = std::string(cell); break;
      case Field::PhotCat: o.phot_cat = std::string(cell); break;
      case Field::PhotAp: r = real(cell, c, o.phot_ap); break;
      case Field::LogSnr: r = real(cell, c, o.log_snr); break;
      case Field::Seeing: r = real(cell, c, o.seeing); break;
      case Field::Exp: r = real(cell, c, o.exp); break;
      case Field::RmsFit: r = real(cell, c, o.rms_fit); break;
      case Field::NStars: {
        // The count is read leniently, so "12.7" is stored as 12 and "-5" as 0; only text that is
        // no number at all fails here.
        auto n = parse_count_field(cell, line);
        if (!n) return std::unexpected(std::move(n.error()));
        // The C record holds the count as an int32: a larger one is refused
        // here, at its line, rather than failing the whole text later.
        if (*n > static_cast<std::uint32_t>(INT32_MAX)) {
          return std::unexpected(invalid(line, "nStars", cell, "a star count must not exceed 2147483647"));
        }
        o.n_stars = *n;
        break;
      }
      case Field::Notes: o.notes = std::string(cell); break;
      case Field::Remarks: o.remarks = std::string(cell); break;
      default: break;
    }
    if (!r) return r;
  }
  using K = ObservationParseError::Kind;
  // Required fields are tested in a fixed order and only the first one missing is reported. An
  // empty string stands for absent here, because empty cells were skipped above.
  if (o.stn.empty()) return std::unexpected(error(K::MissingField, line, "stn"));
  if (o.obs_time.empty()) return std::unexpected(error(K::MissingField, line, "obsTime"));
  // A position of (0, 0) is a real place on the sky: an absent one is refused
  // rather than read as it.
  if (!have_ra) return std::unexpected(error(K::MissingField, line, "ra"));
  if (!have_dec) return std::unexpected(error(K::MissingField, line, "dec"));
  out.push_back(std::move(o));
  return {};
}

// Works like the optical reader, but a row must yield exactly one measurement, a delay or a
// Doppler shift. Fields used only by optical rows, such as stn, fall to the default case and are
// dropped without a check.
Result read_radar_row(const std::vector<Column>& header, const std::vector<std::string_view>& cells,
                      std::uint64_t line, std::vector<RadarObservation>& out) {
  using K = ObservationParseError::Kind;
  RadarObservation o;
  // Kept outside the record as optionals, so that an absent cell can be told from a value of zero
  // until the checks after the loop.
  std::optional<double> frq, delay, rms_delay, doppler, rms_doppler;
  auto real = [&](std::string_view cell, const Column& c, std::optional<double>& slot) {
    return read_real(cell, c, line, slot);
  };
  for (const Column& c : header) {
    if (c.position >= cells.size()) continue;
    const std::string_view cell = cells[c.position];
    if (cell.empty()) continue;
    Result r;
    switch (c.field) {
      case Field::PermId: o.perm_id = std::string(cell); break;
      case Field::ProvId: o.prov_id = std::string(cell); break;
      case Field::TrkSub: o.trk_sub = std::string(cell); break;
      case Field::Trx: o.trx = std::string(cell); break;
      case Field::Rcv: o.rcv = std::string(cell); break;
      case Field::ObsTime: r = read_time(cell, line, o.obs_time); break;
      case Field::Remarks: o.remarks = std::string(cell); break;
      case Field::Frq: r = real(cell, c, frq); break;
      case Field::LogSnr: r = real(cell, c, o.log_snr); break;
      case Field::Delay: r = real(cell, c, delay); break;
      case Field::RmsDelay: r = real(cell, c, rms_delay); break;
      case Field::Doppler: r = real(cell, c, doppler); break;
      case Field::RmsDoppler: r = real(cell, c, rms_doppler); break;
      case Field::Com:
        // Only the exact texts "0" and "1" are taken; "true" or "01" gives InvalidInteger. With an
        // empty cell or no such column, the record keeps its initial value.
        if (cell == "0") {
          o.com = false;
        } else if (cell == "1") {
          o.com = true;
        } else {
          return std::unexpected(error(K::InvalidInteger, line, "com", cell));
        }
        break;
      default: break;
    }
    if (!r) return r;
  }
  if (o.trx.empty()) return std::unexpected(error(K::MissingField, line, "trx"));
  if (o.rcv.empty()) return std::unexpected(error(K::MissingField, line, "rcv"));
  if (o.obs_time.empty()) return std::unexpected(error(K::MissingField, line, "obsTime"));
  if (!frq) return std::unexpected(error(K::MissingField, line, "frq"));
  o.frq = *frq;
  // Tested before the uncertainties, so a row with both values gets this error even if a sigma is
  // missing too.
  if (delay && doppler) return std::unexpected(error(K::RadarBothValues, line));
  if (delay) {
    // The sigma must belong to the measured quantity: a delay with only rmsDoppler filled is
    // refused. When both sigmas are present, the one for the other quantity is dropped.
    if (!rms_delay) return std::unexpected(error(K::MissingField, line, "rmsDelay"));
    o.kind = RadarKind::Delay;
    o.value = *delay;
    o.rms = *rms_delay;
  } else if (doppler) {
    if (!rms_doppler) return std::unexpected(error(K::MissingField, line, "rmsDoppler"));
    o.kind = RadarKind::Doppler;
    o.value = *doppler;
    o.rms = *rms_doppler;
  } else {
    return std::unexpected(error(K::RadarNoValue, line));
  }
  out.push_back(std::move(o));
  return {};
}

}  // namespace

// True also for names that are recognised but not stored, such as artSat.
bool is_ades_field_name(std::string_view name) { return lookup(name).has_value(); }

// Covers both the names the reader maps and the further standard ones. The header code uses it to
// decide whether an ignored column deserves a warning.
bool is_standard_ades_name(std::string_view name) {
  return is_ades_field_name(name) ||
         std::find(std::begin(kOtherStandardFields), std::end(kOtherStandardFields), name) !=
             std::end(kOtherStandardFields);
}

// Gives the reason a time cell is unusable, or nothing when it is acceptable. Acceptable here is
// wider than convertible: two kinds of conversion failure are let through below.
std::optional<std::string> obs_time_problem(std::string_view cell) {
  auto epoch = time::Epoch::from_iso_utc(cell);
  if (epoch) return std::nullopt;
  using K = time::TimeErrorKind;
  const time::TimeError& e = epoch.error();
  // Past the checks of form and calendar: a real instant the time scales
  // cannot use, which is for a determination to refuse.
  if (e.kind == K::BeforeUtcDefined || e.kind == K::LeapSecondNotRepresentable) return std::nullopt;
  // The parser quotes its input; the reader's text quotes the cell already.
  const std::string quoted = " in '" + std::string(cell) + "'";
  std::string reason = e.text;
  // Cuts the suffix only when it matches exactly: for the cell 2024-13-01, a text ending in " in
  // '2024-13-01'" loses that ending, and any other text is kept whole.
  if (reason.ends_with(quoted)) reason.resize(reason.size() - quoted.size());
  return reason;
}

// Trims the cell itself, so it also takes raw text; the error carries the trimmed form. The field
// name serves only for the message.
std::expected<double, ObservationParseError> parse_float_field(std::string_view cell, std::string_view field,
                                                               std::uint64_t line) {
  const std::string_view t = trim(cell);
  auto v = text::parse_double(t);
  // Non-finite values are refused here: downstream arithmetic takes every
  // value for a measurement.
  if (!v || !std::isfinite(*v)) {
    return std::unexpected(error(ObservationParseError::Kind::InvalidFloat, line, field, t));
  }
  return *v;
}

std::expected<std::uint32_t, ObservationParseError> parse_count_field(std::string_view cell, std::uint64_t line) {
  const std::string_view t = trim(cell);
  // A leading minus skips the integer parser and goes to the real-number path, where a negative
  // count becomes 0. Plain integers are taken exactly, without passing through a double.
  if (!(!t.empty() && t[0] == '-')) {
    if (auto n = text::parse_u32(t)) return *n;
  }
  auto v = text::parse_double(t);
  if (!v) return std::unexpected(error(ObservationParseError::Kind::InvalidInteger, line, "nStars", t));
  const double x = *v;
  // Both limits are applied before the cast, because converting a double outside the range of
  // uint32 is undefined. NaN fails the comparison and gives 0. A value of 5e9 becomes 4294967295,
  // which the optical reader then refuses as too large.
  if (!(x > 0.0)) return 0u;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}

// Optical needs both coordinates and takes precedence, so a header with ra, dec and delay is read
// as optical. With ra and delay but no dec it is radar, and with ra alone it is neither.
AdesTableKind classify_ades_header(std::span<const std::string_view> names) {
  bool ra = false, dec = false, radar = false;
  for (std::string_view n : names) {
    ra = ra || n == "ra";
    dec = dec || n == "dec";
    radar = radar || n == "delay" || n == "doppler";
  }
  if (ra && dec) return AdesTableKind::Optical;
  if (radar) return AdesTableKind::Radar;
  return AdesTableKind::Other;
}

// Any line can decide, not just the first, and leading space is skipped. The bar belongs to the
// column markers: "permID|stn" matches, while "permID |stn" does not.
bool is_ades_text(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers = {"# version=", "# observatory", "permID|", "provID|",
                                                               "trkSub|"};
  detail::LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) {
    const std::string_view rest = detail::trim_start(line);
    for (std::string_view m : kMarkers) {
      if (starts_with(rest, m)) return true;
    }
  }
  return false;
}

namespace {

// Rows of a table of neither kind, counted per header and said once it ends.
struct PassedOver {
  // Must still hold the old header's line when `flush` runs, so the reader flushes first and then
  // stores the new number.
  std::uint64_t header_line = 0;
  std::uint64_t rows = 0;

  // Does nothing without pending rows and resets the count after reporting, so repeated calls do
  // not repeat a warning.
  void flush(std::vector<std::string>& warnings) {
    if (rows == 0) return;
    warnings.push_back(std::to_string(rows) + (rows == 1 ? " row" : " rows") + " under the header of line " +
                       std::to_string(header_line) +
                       " passed over: the header has neither ra and dec nor delay or doppler");
    rows = 0;
  }
};

// Lines at or after `from` that could hold a record: a bar, and room for a
// station code, a bar and an ISO time (22 bytes). A bound on the records still
// to come that blank or short lines do not inflate.
std::size_t rows_ahead(std::string_view text, const char* from) {
  constexpr std::size_t kShortestRow = 22;
  std::size_t n = 0;
  const char* end = text.data() + text.size();
  while (from < end) {
    const auto* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
    // The last line may lack a newline; it then runs to the end of the text and the loop stops
    // after it.
    const char* stop = nl ? nl : end;
    const auto length = static_cast<std::size_t>(stop - from);
    if (length >= kShortestRow && std::memchr(from, '|', length) != nullptr) ++n;
    from = nl ? nl + 1 : end;
  }
  return n;
}

}  // namespace

// Walks the text once, with the current header as its state. An error discards everything read so
// far, warnings included.
std::expected<ObservationSet, ObservationParseError> read_ades_psv(std::string_view text) {
  using K = ObservationParseError::Kind;
  ObservationSet set;
  std::vector<Column> header;
  bool have_header = false;
  AdesTableKind kind = AdesTableKind::Other;
  // Rows read since the last observatory line that closed a block. A new header does not reset it,
  // and passed-over rows do not count.
  std::size_t block_rows = 0;
  PassedOver passed;
  // Kept across headers, unlike the per-header count, so the final check can name the first row
  // that was not read.
  std::uint64_t first_passed_line = 0;
  std::vector<std::string_view> cells;
  std::vector<std::string_view> names;
  std::string unknown;
  detail::LineCursor lines(text);
  std::string_view raw;
  while (lines.next(raw)) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    // Keyword lines, keyword entries and comments: metadata, never rows.
    if (line[0] == '#') {
      if (starts_with(line, "# ") && !starts_with(line, "# version=")) {
        // Takes the first word after "# " and compares it whole, so "# observatoryX" is not an
        // observatory line.
        std::string_view rest = line.substr(2);
        std::size_t end = 0;
        while (end < rest.size() && detail::leading_space_length(rest.substr(end)) == 0) ++end;
        // An observatory line ends the block only if rows have been read. One that stands between
        // a header and its first row therefore leaves that header in force; after rows, a new
        // header is required.
        if (rest.substr(0, end) == "observatory" && block_rows > 0) {
          passed.flush(set.warnings);
          block_rows = 0;
          have_header = false;
          header.clear();
        }
      }
      continue;
    }
    if (line[0] == '!') continue;
    // A single line without a bar fails the whole text, even before the first header.
    if (line.find('|') == std::string_view::npos) return std::unexpected(error(K::NotAdesLine, lines.number()));

    split_cells(raw, cells);
    bool any = false;
    bool all_names = true;
    bool known = false;
    for (std::string_view c : cells) {
      if (c.empty()) continue;
      any = true;
      if (!is_name_token(c)) {
        // Stopping here can leave `known` incomplete, which is harmless because a row with a cell
        // that is no name is not taken as a header.
        all_names = false;
        break;
      }
      known = known || is_ades_field_name(c);
    }
    // At least one recognised name is required. A row such as "foo|bar" is therefore handled as
    // data and gives NoHeader when no table is open.
    if (any && all_names && known) {
      // Reports the rows passed over under the previous header before its line number is replaced
      // below.
      passed.flush(set.warnings);
      header.clear();
      names.clear();
      unknown.clear();
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // An empty header cell makes no column, but i still advances: "permID||obsTime" gives
        // positions 0 and 2, and data in cell 1 is ignored.
        if (cells[i].empty()) continue;
        const std::optional<Field> field = lookup(cells[i]);
        // Only names outside both lists are collected for the warning; standard ones the reader
        // does not use are skipped silently.
        if (!field && !is_standard_ades_name(cells[i])) {
          unknown += unknown.empty() ? "'" : ", '";
          unknown.append(cells[i]).push_back('\'');
        }
        // Columns that are not in kFields are kept as Ignored, with the cell's own text as their
        // name.
        header.push_back(Column{i, field.value_or(Field::Ignored), field ? canonical_name(cells[i]) : cells[i]});
        names.push_back(cells[i]);
      }
      kind = classify_ades_header(names);
      have_header = true;
      passed.header_line = lines.number();
      if (!unknown.empty()) {
        set.warnings.push_back("line " + std::to_string(lines.number()) +
                               ": columns that are not ADES fields ignored: " + unknown);
      }
      continue;
    }
    if (!have_header) return std::unexpected(error(K::NoHeader, lines.number()));
    if (kind == AdesTableKind::Other) {
      // These rows are counted without being parsed, so a malformed value in them raises no error.
      ++passed.rows;
      if (first_passed_line == 0) first_passed_line = lines.number();
      continue;
    }
    // Records are large and growing a list moves them all: the first row of a
    // kind reserves room for the rows that can still come.
    const bool optical = kind == AdesTableKind::Optical;
    // Zero capacity means no row of this kind has been stored yet, so the scan of the remaining
    // text is not repeated for every row.
    if ((optical ? set.optical.capacity() : set.radar.capacity()) == 0) {
      // Starts at the current line so that this row is counted too. Rows of both kinds are
      // included, which can reserve more than is needed.
      const std::size_t rest = rows_ahead(text, raw.data());
      if (optical) {
        set.optical.reserve(rest);
      } else {
        set.radar.reserve(rest);
      }
    }
    Result r = optical ? read_optical_row(header, cells, lines.number(), set.optical)
                       : read_radar_row(header, cells, lines.number(), set.radar);
    if (!r) return std::unexpected(std::move(r.error()));
    ++block_rows;
  }
  // The last table has no later header to trigger its report.
  passed.flush(set.warnings);
  // An error only when data rows existed and none was read. A text with a header and no rows gives
  // an empty set.
  if (first_passed_line != 0 && set.optical.empty() && set.radar.empty()) {
    return std::unexpected(error(K::NothingRead, first_passed_line));
  }
  return set;
}

// The format is chosen once for the whole text: if any line looks like ADES, all of it must parse
// as ADES, with no fallback to the 80-column reader.
std::expected<ObservationSet, ObservationTextError> read_observations_text(std::string_view text) {
  // Editors on some systems open UTF-8 files with a byte-order mark; it is
  // no character of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (is_ades_text(text)) {
    auto set = read_ades_psv(text);
    if (!set) return std::unexpected(ObservationTextError{std::move(set.error())});
    return std::move(*set);
  }
  ObservationSet set;
  // The 80-column reader is handed the set's own warning list, so both paths report warnings in
  // the same place. This path leaves the radar list empty.
  auto optical = read_mpc80_text(text, &set.warnings);
  if (!optical) return std::unexpected(ObservationTextError{std::move(optical.error())});
  set.optical = std::move(*optical);
  return set;
}

}  // namespace korvanis::observations
