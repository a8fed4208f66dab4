/*
 * Turns the failures of a fit into text, and maps solver failures and propagation messages onto
 * the error type the fit reports. The text comes in two forms: to_string writes a sentence for the
 * user, debug a structured dump of names and fields. Most of these methods visit a variant with
 * one handler per alternative, so a new alternative stops the build until each visit over it has a
 * handler. Errors nest, and an outer error builds its text by calling the same method on the inner
 * one. Solver errors enter through to_determine_error, coverage messages through
 * classify_coverage_failure, and reported uncertainties are tested by check_reported_uncertainty.
 */
#include "fit/errors.h"

#include <cmath>
#include <string>

#include "coords/od_transform.h"
#include "math/kepler.h"
#include "text/format.h"
#include "text/overloaded.h"
#include "text/parse.h"

namespace korvanis::fit {

KORVANIS_DEFAULT_SPECIAL_MEMBERS(DetermineError);
KORVANIS_DEFAULT_SPECIAL_MEMBERS(SolverError);

using text::Record;

namespace {

std::string debug_list_of_reals(const std::vector<double>& values) {
  return text::list(values, [](double v) { return text::debug(v); });
}

// Quotes each string, so a list of band names or observation ids stays readable when an entry is
// empty or holds blanks. Both forms of the photometry error use it, the sentence as well as the
// dump.
std::string debug_strings(const std::vector<std::string>& values) {
  return text::list(values, [](const std::string& v) { return text::quoted(v); });
}

// The printed names are not the enumerator names: NoCoverage prints as EpochOutOfRange, NotLoaded
// as MissingSegment and ChebyshevNormalization as RecordNormalizationOutOfRange. Renaming an
// enumerator therefore leaves the output unchanged. Each case prints just the fields that belong
// to its kind, so a field left out of the text may simply have no meaning for that kind.
std::string debug_spk_error(const kernels::SpkError& e) {
  using K = kernels::SpkError::Kind;
  switch (e.kind) {
    case K::NoCoverage:
      return Record("EpochOutOfRange").field("mjd_tdb", e.mjd).field("target", e.target).field("center", e.center);
    case K::NoPath:
      return Record("NoPath").field("target", e.target).field("center", e.center);
    case K::NotLoaded:
      return Record("MissingSegment").field("target", e.target).field("center", e.center).field("body", e.body);
    case K::ChebyshevNormalization:
      return Record("RecordNormalizationOutOfRange").field("mjd_tdb", e.mjd).field("normalized", e.normalized_time);
  }
  // Reached when kind matches none of the cases above. The switch has no default label, which lets
  // a compiler warn when an enumerator is added without a case.
  return "Unknown";
}

// An inner SPK error is rendered first and then wrapped as the payload of the outer name, so its
// own kind and fields survive in the text. MissingSegment can thus appear at two levels: directly
// here, or inside the SPK wrapper when the inner kind is NotLoaded.
std::string debug_translation_error(const coords::TranslationError& e) {
  return std::visit(
      Overloaded{
          [](const coords::TranslationError::MissingSegment& v) -> std::string {
            return Record("MissingSegment").field("target", v.target).field("center", v.center);
          },
          [](const coords::TranslationError::SameOrigin& v) -> std::string {
            return text::tuple("SameOrigin", coords::debug(v.origin));
          },
          [](const coords::TranslationError::Spk& v) -> std::string {
            return text::tuple("SPK", debug_spk_error(v.error));
          },
          [](const coords::TranslationError::ObservatoryOrigin& v) -> std::string {
            return text::tuple("ObservatoryOrigin", coords::debug(v.origin));
          },
      },
      e.kind);
}

// Prints 36 numbers as six bracketed rows. The storage is row-major, so row 2, column 3 is m[2 * 6
// + 3] = m[15].
std::string debug_matrix6(const std::array<double, 36>& m) {
  std::string out = "[";
  for (int r = 0; r < 6; ++r) {
    // The separator goes before each row except the first, so none is left hanging after the last;
    // the inner loop does the same for columns.
    if (r) out += ", ";
    out += "[";
    for (int c = 0; c < 6; ++c) {
      if (c) out += ", ";
      out += text::debug(m[r * 6 + c]);
    }
    out += "]";
  }
  return out + "]";
}

std::string optional_real_debug(const std::optional<double>& v) {
  return text::optional(v, [](double x) { return text::debug(x); });
}

}  // namespace

// Calls itself for the Element alternative, whose source may be another transform error with its
// own source. The recursion ends at an alternative that holds no source, or at an Element whose
// source is empty, which prints None.
std::string debug_transform_error(const coords::TransformError& error) {
  using TE = coords::TransformError;
  return std::visit(
      Overloaded{
          [](const TE::Propagation& v) -> std::string { return text::tuple("Propagation", math::debug(v.error)); },
          [](const TE::Translation& v) -> std::string {
            return text::tuple("Translation", debug_translation_error(v.error));
          },
          [](const TE::UnsupportedFrameRotation& v) -> std::string {
            return Record("UnsupportedFrameRotation").raw("from", coords::debug(v.from)).raw("to", coords::debug(v.to));
          },
          [](const TE::MissingGravitationalParameter& v) -> std::string {
            return Record("MissingGravitationalParameter").raw("origin", coords::debug(v.origin));
          },
          [](const TE::MissingSPK& v) -> std::string {
            return Record("MissingSPK").raw("from", coords::debug(v.from)).raw("to", coords::debug(v.to));
          },
          [](const TE::ExtendedCovarianceWithoutState&) -> std::string { return "ExtendedCovarianceWithoutState"; },
          [](const TE::Element& v) -> std::string {
            // The index tells which element of a batch failed, and the nested text tells why. The
            // source is tested before it is dereferenced because an element error may carry none.
            return Record("Element")
                .field("index", v.index)
                .raw("source", v.source ? debug_transform_error(*v.source) : std::string("None"));
          },
          [](const TE::InvalidState& v) -> std::string { return Record("InvalidState").field("message", v.message); },
      },
      error.kind);
}

// In these records, raw receives text that is already in debug form, such as a rendered epoch,
// frame or nested record, while field receives the plain value. Passing rendered text to field
// would treat it as an ordinary string value. The unit label is a literal and is not read from s.
std::string debug_cartesian(const coords::CartesianCoordinates<double>& s) {
  return Record("CartesianCoordinates")
      .raw("t", time::debug(s.t))
      .field("x", s.x)
      .field("y", s.y)
      .field("z", s.z)
      .field("vx", s.vx)
      .field("vy", s.vy)
      .field("vz", s.vz)
      .raw("frame", coords::debug(s.frame))
      .raw("origin", coords::debug(s.origin))
      .raw("_units", "AstronomicalUnits");
}

// ---------------------------------------------------------------- StopReason

std::string StopReason::to_string() const {
  // These phrases end up inside the NotConverged sentence, after a colon, so they are fragments
  // without a capital or a full stop. The names in brackets are the settings whose thresholds
  // ended the run; the plain step stop and the Schur step stop both name convergence_tol, and the
  // leading words tell them apart.
  return std::visit(Overloaded{
                        [](const GradientTolerance&) -> std::string { return "gradient tolerance (gtol)"; },
                        [](const StepTolerance&) -> std::string { return "step tolerance (convergence_tol)"; },
                        [](const CostTolerance&) -> std::string { return "cost tolerance (ftol)"; },
                        [](const MaxIterations&) -> std::string { return "iteration budget exhausted"; },
                        [](const DampingExhausted& v) -> std::string {
                          // The damping value is written in scientific form because it can span
                          // many orders of magnitude; a fixed number of decimals would show a tiny
                          // value as zero.
                          return text::fill("damping exhausted (μ {})", text::sci(v.mu, 3));
                        },
                        [](const InnerTrialsExhausted& v) -> std::string {
                          return text::fill("inner trials exhausted ({} trials)", text::integer(v.trials));
                        },
                        [](const StalledDelivered&) -> std::string { return "stable stall delivered (no criterion)"; },
                        [](const SchurStepTolerance&) -> std::string {
                          return "Schur step tolerance (convergence_tol)";
                        },
                        [](const Unrecognized&) -> std::string { return "unrecognized solver stop"; },
                    },
                    kind);
}

std::string StopReason::debug() const {
  // Gives the alternative's name, with its number where it carries one, in place of the phrase
  // from to_string. NotConverged nests this text in its own dump, so both forms of a stop can be
  // matched to each other by alternative.
  return std::visit(Overloaded{
                        [](const GradientTolerance&) -> std::string { return "GradientTolerance"; },
                        [](const StepTolerance&) -> std::string { return "StepTolerance"; },
                        [](const CostTolerance&) -> std::string { return "CostTolerance"; },
                        [](const MaxIterations&) -> std::string { return "MaxIterations"; },
                        [](const DampingExhausted& v) -> std::string {
                          return Record("DampingExhausted").field("mu", v.mu);
                        },
                        [](const InnerTrialsExhausted& v) -> std::string {
                          return Record("InnerTrialsExhausted").field("trials", v.trials);
                        },
                        [](const StalledDelivered&) -> std::string { return "StalledDelivered"; },
                        [](const SchurStepTolerance&) -> std::string { return "SchurStepTolerance"; },
                        [](const Unrecognized&) -> std::string { return "Unrecognized"; },
                    },
                    kind);
}

// ------------------------------------------------------------ solver defects

std::string SolverConfigError::debug() const {
  using S = SolverConfigError;
  // This text does not stay internal: to_determine_error stores it as the detail of
  // InvalidSolverConfig, whose to_string then shows it to the user. Changing a name or field here
  // changes that message too. The alternatives that concern a zero count carry no value, since the
  // name already says it; the others print the value that was refused.
  return std::visit(
      Overloaded{
          [](const S::MaxIterationsZero&) -> std::string { return "MaxIterationsZero"; },
          [](const S::MaxInnerTrialsZero&) -> std::string { return "MaxInnerTrialsZero"; },
          [](const S::TauNotPositive& v) -> std::string { return Record("TauNotPositive").field("value", v.value); },
          [](const S::MuMaxNotPositive& v) -> std::string {
            return Record("MuMaxNotPositive").field("value", v.value);
          },
          [](const S::TauExceedsMuMax& v) -> std::string {
            // Both numbers are printed because neither is wrong alone; the defect is that the
            // starting value lies above the ceiling, for instance tau = 10 with mu_max = 1.
            return Record("TauExceedsMuMax").field("tau", v.tau).field("mu_max", v.mu_max);
          },
          [](const S::MinRelativeDecreaseNegative& v) -> std::string {
            return Record("MinRelativeDecreaseNegative").field("value", v.value);
          },
          [](const S::GtolNegative& v) -> std::string { return Record("GtolNegative").field("value", v.value); },
          [](const S::QtolNegative& v) -> std::string { return Record("QtolNegative").field("value", v.value); },
          [](const S::XtolNegative& v) -> std::string { return Record("XtolNegative").field("value", v.value); },
          [](const S::FtolNegative& v) -> std::string { return Record("FtolNegative").field("value", v.value); },
          [](const S::MaxConsecutiveInvalidZero&) -> std::string { return "MaxConsecutiveInvalidZero"; },
          [](const S::AvmaxNotPositive& v) -> std::string {
            return Record("AvmaxNotPositive").field("value", v.value);
          },
      },
      kind);
}

std::string PriorError::debug() const {
  // to_determine_error stores this text as the detail of PriorConstruction, so it reaches the user
  // as well. The non-finite alternatives give just the position, while NegativeDiagonal adds the
  // value, because there the number itself shows how far below zero the entry lies.
  return std::visit(Overloaded{
                        [](const NonFiniteMean& v) -> std::string {
                          return Record("NonFiniteMean").field("index", v.index);
                        },
                        [](const NonFiniteCovarianceInv& v) -> std::string {
                          return Record("NonFiniteCovarianceInv").field("row", v.row).field("col", v.col);
                        },
                        [](const NegativeDiagonal& v) -> std::string {
                          return Record("NegativeDiagonal").field("index", v.index).field("value", v.value);
                        },
                    },
                    kind);
}

std::string NormalSystemError::debug() const {
  // A non-finite entry is identified by its position and a negative one also by its value. The
  // cost is a single number without a position, so NonFiniteCost prints its bare name and
  // NegativeCost its value.
  return std::visit(Overloaded{
                        [](const NonFiniteCost&) -> std::string { return "NonFiniteCost"; },
                        [](const NonFiniteNormal& v) -> std::string {
                          return Record("NonFiniteNormal").field("row", v.row).field("col", v.col);
                        },
                        [](const NonFiniteRhs& v) -> std::string {
                          return Record("NonFiniteRhs").field("index", v.index);
                        },
                        [](const NegativeCost& v) -> std::string {
                          return Record("NegativeCost").field("value", v.value);
                        },
                        [](const NegativeDiagonal& v) -> std::string {
                          return Record("NegativeDiagonal").field("index", v.index).field("value", v.value);
                        },
                    },
                    kind);
}

std::string EvaluationError::debug() const {
  // Names the part of an evaluation that was refused: the cost, one residual or one Jacobian
  // entry. For a residual or a Jacobian entry the index or the row and column are the only clue to
  // the observation involved, so they must be kept when this text is wrapped in another error.
  return std::visit(Overloaded{
                        [](const Cost&) -> std::string { return "Cost"; },
                        [](const NegativeCost& v) -> std::string {
                          return Record("NegativeCost").field("value", v.value);
                        },
                        [](const Residual& v) -> std::string { return Record("Residual").field("index", v.index); },
                        [](const JacobianEntry& v) -> std::string {
                          return Record("JacobianEntry").field("row", v.row).field("col", v.col);
                        },
                    },
                    kind);
}

// ---------------------------------------------------------------- photometry

std::string photometry_model_name(PhotometryModel model) {
  // These lower-case names appear in the sentences of PhotometryError::to_string. The dump uses
  // photometry_model_debug instead, so a new model needs a case in both functions; without one it
  // prints as a question mark in the form that lacks it.
  switch (model) {
    case PhotometryModel::HOnly:
      return "h_only";
    case PhotometryModel::HG:
      return "hg";
    case PhotometryModel::HG12:
      return "hg12";
    case PhotometryModel::HG1G2:
      return "hg1g2";
  }
  return "?";
}

namespace {
std::string photometry_model_debug(PhotometryModel model) {
  // The counterpart of photometry_model_name for dumps: HG12 gives "HG12" here and "hg12" there.
  switch (model) {
    case PhotometryModel::HOnly:
      return "HOnly";
    case PhotometryModel::HG:
      return "HG";
    case PhotometryModel::HG12:
      return "HG12";
    case PhotometryModel::HG1G2:
      return "HG1G2";
  }
  return "?";
}
}  // namespace

std::string PhotometryError::to_string() const {
  using P = PhotometryError;
  // Each sentence starts with the subject of the failure, because DetermineError::to_string puts
  // "photometric fit failed: " in front and adds nothing else. The {} marks are filled in argument
  // order, so moving a phrase within a template means moving its argument as well.
  return std::visit(
      Overloaded{
          [](const P::UnknownBand& v) -> std::string {
            // The count is the number of observation ids, not of bands: one unknown band seen in
            // three observations reads "on 3 observation(s)". Both lists are quoted by
            // debug_strings.
            return text::fill(
                "photometric fit: unknown band(s) {} on {} observation(s) {} — no V conversion in the shared band "
                "table; refusing to silently assume V",
                debug_strings(v.bands), text::integer(v.obs_ids.size()), debug_strings(v.obs_ids));
          },
          [](const P::CometMagnitude& v) -> std::string {
            return text::fill(
                "photometric fit: MPC comet magnitude flag(s) {} on {} observation(s) {} — comet photometry follows "
                "the comet law, not the asteroid HG system (not yet supported)",
                debug_strings(v.bands), text::integer(v.obs_ids.size()), debug_strings(v.obs_ids));
          },
          [](const P::NoPhotometricObservations& v) -> std::string {
            // The number is how many observations were looked at, so the reader can tell an empty
            // input, 0, from a set of observations that simply has no magnitudes.
            return text::fill(
                "photometric fit requested but none of the {} considered observation(s) carries a magnitude",
                text::integer(v.n_obs_considered));
          },
          [](const P::GateFailed& v) -> std::string {
            return text::fill(
                "photometric model {} was explicitly requested but failed its data-richness gate: {}",
                photometry_model_name(v.model), v.gate);
          },
          [](const P::NonFiniteInput& v) -> std::string {
            return text::fill("photometric fit: observation {} has an invalid input: {}", v.obs_id, v.detail);
          },
          [](const P::SingularNormalMatrix& v) -> std::string {
            return text::fill(
                "photometric fit ({}): normal matrix is singular — the data cannot constrain the requested parameters",
                photometry_model_name(v.model));
          },
          [](const P::NotConverged& v) -> std::string {
            // The last step is shown so that a fit that was nearly done can be told from one that
            // was still moving when the iterations ran out. Scientific form keeps a small step
            // from being printed as zero.
            return text::fill("photometric fit ({}) did not converge in {} IRLS iterations (last step {})",
                              photometry_model_name(v.model), text::integer(v.iterations), text::sci(v.last_step, 3));
          },
          [](const P::TooFewAfterRejection& v) -> std::string {
            // Both counts are given because the failure lies in their relation: with 2 points left
            // for 3 parameters the refit has fewer equations than unknowns.
            return text::fill("photometric fit ({}): sigma-clip left {} point(s) for {} parameter(s) — refit "
                              "under-determined",
                              photometry_model_name(v.model), text::integer(v.n_left), text::integer(v.n_needed));
          },
          [](const P::InvalidConfig& v) -> std::string {
            return text::fill("invalid photometry configuration: {}", v.detail);
          },
      },
      kind);
}

std::string PhotometryError::debug() const {
  using P = PhotometryError;
  // Follows the same alternatives as to_string but keeps the fields apart and adds no explanation.
  // Lists and model names are rendered beforehand and passed to raw; counts, ids and details go
  // through field.
  return std::visit(
      Overloaded{
          [](const P::UnknownBand& v) -> std::string {
            return Record("UnknownBand").raw("bands", debug_strings(v.bands)).raw("obs_ids", debug_strings(v.obs_ids));
          },
          [](const P::CometMagnitude& v) -> std::string {
            return Record("CometMagnitude")
                .raw("bands", debug_strings(v.bands))
                .raw("obs_ids", debug_strings(v.obs_ids));
          },
          [](const P::NoPhotometricObservations& v) -> std::string {
            return Record("NoPhotometricObservations").field("n_obs_considered", v.n_obs_considered);
          },
          [](const P::GateFailed& v) -> std::string {
            return Record("GateFailed").raw("model", photometry_model_debug(v.model)).field("gate", v.gate);
          },
          [](const P::NonFiniteInput& v) -> std::string {
            return Record("NonFiniteInput").field("obs_id", v.obs_id).field("detail", v.detail);
          },
          [](const P::SingularNormalMatrix& v) -> std::string {
            return Record("SingularNormalMatrix").raw("model", photometry_model_debug(v.model));
          },
          [](const P::NotConverged& v) -> std::string {
            return Record("NotConverged")
                .raw("model", photometry_model_debug(v.model))
                .field("iterations", v.iterations)
                .field("last_step", v.last_step);
          },
          [](const P::TooFewAfterRejection& v) -> std::string {
            return Record("TooFewAfterRejection")
                .raw("model", photometry_model_debug(v.model))
                .field("n_left", v.n_left)
                .field("n_needed", v.n_needed);
          },
          [](const P::InvalidConfig& v) -> std::string { return Record("InvalidConfig").field("detail", v.detail); },
      },
      kind);
}

// ------------------------------------------------------- reported sigmas

namespace {
// The declination name is the default, so it serves kReportedDec and also any component number
// that has no case of its own. A new reported component needs a case here, or its messages will
// speak of rmsDec.
std::string reported_field_name(std::uint64_t component) {
  switch (component) {
    case kReportedRa:
      return "rmsRA";
    case kReportedCorrelation:
      return "rmsCorr";
    case kReportedRadarDelay:
      return "rms_delay";
    case kReportedRadarDoppler:
      return "rms_doppler";
    default:
      return "rmsDec";
  }
}
}  // namespace

std::string ReportedSigmaError::to_string() const {
  // The optional id brings its own leading blank and brackets, so the templates can write "row
  // {}{}:" without a test. Row 4 with id K1 reads "observation row 4 (K1): reported ...", and
  // without an id it reads "observation row 4: reported ...".
  const std::string id = obs_id ? " (" + *obs_id + ")" : std::string();
  const std::string row_text = text::integer(row);
  const std::string field = reported_field_name(component);
  switch (kind) {
    case Kind::NonFiniteReportedSigma:
      // A non-finite correlation arrives here too, since check_reported_uncertainty gives it this
      // kind; the component then makes the sentence say rmsCorr in place of a sigma's name.
      return text::fill("observation row {}{}: reported {} is non-finite ({})", row_text, id, field, text::plain(value));
    case Kind::NonPositiveReportedSigma:
      return text::fill(
          "observation row {}{}: reported {} must be > 0, got {} (a negative sigma would silently weight as |sigma| "
          "because sigma enters the weights squared; a zero sigma is an infinite weight)",
          row_text, id, field, text::plain(value));
    case Kind::CorrelationOutOfRange:
      return text::fill(
          "observation row {}{}: reported {} must lie strictly between -1 and 1, got {} (a correlation of ±1 or "
          "beyond makes the residual covariance singular or indefinite)",
          row_text, id, field, text::plain(value));
  }
  // Reached when kind matches none of the cases above; the caller then gets an empty string.
  return {};
}

std::string ReportedSigmaError::debug() const {
  // The last arm has no test of its own, so a kind added later would print as
  // CorrelationOutOfRange until it gets an arm here. The switch in to_string needs the same
  // addition.
  const char* name = kind == Kind::NonFiniteReportedSigma     ? "NonFiniteReportedSigma"
                     : kind == Kind::NonPositiveReportedSigma ? "NonPositiveReportedSigma"
                                                              : "CorrelationOutOfRange";
  // The component is printed as its number, not as the field name that to_string uses, so the dump
  // shows exactly what was stored even for a number without a name.
  return Record(name)
      .field("row", row)
      .raw("obs_id", text::optional(obs_id))
      .field("component", component)
      .field("value", value);
}

// Returns nothing for a usable sigma and otherwise an error that copies the row, the id and the
// offending value. It tests one component at a time, so the caller chooses which one the message
// will name.
std::optional<ReportedSigmaError> check_reported_sigma(std::uint64_t row, const std::optional<std::string>& obs_id,
                                                       std::uint64_t component, double value) {
  // The finite test comes first because it decides the kind: positive infinity would pass the sign
  // test below, and negative infinity would be reported as merely non-positive.
  if (!std::isfinite(value)) {
    return ReportedSigmaError{ReportedSigmaError::Kind::NonFiniteReportedSigma, row, obs_id, component, value};
  }
  // Zero is refused along with negative values: a sigma of 0.0 or -0.1 is rejected, and 0.1
  // passes. NaN cannot reach this line.
  if (!(value > 0.0)) {
    return ReportedSigmaError{ReportedSigmaError::Kind::NonPositiveReportedSigma, row, obs_id, component, value};
  }
  return std::nullopt;
}

// Checks the right ascension, the declination and then the correlation, and stops at the first
// defect. With sigma_ra = -1 and correlation = 2 only the right ascension is reported, and the
// correlation shows up once that is corrected. A value that is absent is skipped and counts as no
// defect, so three absent values yield no error.
std::optional<ReportedSigmaError> check_reported_uncertainty(std::uint64_t row, const std::optional<std::string>& obs_id,
                                                             std::optional<double> sigma_ra,
                                                             std::optional<double> sigma_dec,
                                                             std::optional<double> correlation) {
  if (sigma_ra) {
    if (auto e = check_reported_sigma(row, obs_id, kReportedRa, *sigma_ra)) return e;
  }
  if (sigma_dec) {
    if (auto e = check_reported_sigma(row, obs_id, kReportedDec, *sigma_dec)) return e;
  }
  if (correlation) {
    // A correlation cannot go through check_reported_sigma, because zero and negative values are
    // valid for it. It has its own range test, but shares the non-finite kind with the sigmas.
    const double rho = *correlation;
    if (!std::isfinite(rho)) {
      return ReportedSigmaError{ReportedSigmaError::Kind::NonFiniteReportedSigma, row, obs_id, kReportedCorrelation,
                                rho};
    }
    // The interval is open at both ends: 0.999 passes and 1.0 is refused. The determinant of the
    // 2×2 covariance is σ_ra²·σ_dec²·(1 − ρ²), which is zero at ρ = ±1 and negative beyond, so the
    // matrix could not be inverted into weights.
    if (!(rho > -1.0 && rho < 1.0)) {
      return ReportedSigmaError{ReportedSigmaError::Kind::CorrelationOutOfRange, row, obs_id, kReportedCorrelation,
                                rho};
    }
  }
  return std::nullopt;
}

std::string StalledFit::debug() const {
  // NotConverged nests this record in its own dump when the run left a stalled fit behind. The
  // radar value is optional and prints as None when absent, so a fit without one is not mistaken
  // for a fit with a radar value of zero.
  return Record("StalledFit")
      .raw("state", debug_cartesian(state))
      .raw("state_cov", debug_matrix6(state_cov))
      .field("reduced_chi2", reduced_chi2)
      .field("optical_reduced_chi2", optical_reduced_chi2)
      .raw("radar_reduced_chi2", optional_real_debug(radar_reduced_chi2));
}

// ------------------------------------------------------------ DetermineError

std::string DetermineError::to_string() const {
  using D = DetermineError;
  // This is the text a user sees, so the handlers say what was asked for, what was found and,
  // where one exists, which setting to change. Handlers that wrap another error put a short prefix
  // before its text, and the inner text must therefore read well after a colon.
  return std::visit(
      Overloaded{
          [](const D::NotCartesian&) -> std::string { return "initial orbit must be Cartesian"; },
          [](const D::NoCovarianceOnOrbit&) -> std::string { return "initial orbit must carry a covariance matrix"; },
          [](const D::NotSingleOrbit&) -> std::string { return "orbits collection must contain exactly one orbit"; },
          [](const D::EphemerisGeneration& v) -> std::string {
            return text::fill("ephemeris generation failed: {}", v.text);
          },
          [](const D::SingularNormalMatrix&) -> std::string { return "normal matrix is singular"; },
          [](const D::NoValidObservations& v) -> std::string {
            // A given cause replaces the general sentence entirely and is not appended to it.
            // to_determine_error builds this alternative without a cause for empty residuals and
            // for a zero damping diagonal, so those two cases show the general sentence.
            return v.cause.empty() ? std::string("no observations with valid Jacobians and STMs") : v.cause;
          },
          [](const D::NoObservationsForOrbit& v) -> std::string {
            return text::fill(
                "no observations matched orbit id '{}' — the orbit map key must equal the observations' object_id "
                "(ADES permID / provID / trkSub)",
                v.orbit_id);
          },
          [](const D::NotConverged& v) -> std::string {
            // The undamped step norm is optional and reads "n/a" when absent. It is kept apart
            // from the damped step because damping shortens a step: a small damped step may only
            // mean strong damping, and comparing it with the tolerance would suggest convergence
            // that was not reached.
            const std::string qnorm = v.gn_step_qnorm ? text::sci(*v.gn_step_qnorm, 2) : std::string("n/a");
            return text::fill(
                "did not converge after {} iterations: {}; undamped GN step qnorm {} (the quantity convergence_tol "
                "bounds), damped accepted step {} (NOT comparable to the tolerance)",
                text::integer(v.iterations), v.stop.to_string(), qnorm, text::sci(v.last_update_norm, 2));
          },
          [](const D::RetryLadderExhausted& v) -> std::string {
            // The ladder's name and the number of rungs come first, then one "; [name] reason" for
            // each rung in order. Two rungs a and b give "...: every retry rung failed (2 tried);
            // [a] ...; [b] ...".
            std::string out =
                text::fill("{}: every retry rung failed ({} tried)", v.ladder, text::integer(v.rungs.size()));
            // rung.error is dereferenced without a test, so a rung must be built with its error
            // set. That error may itself be an exhausted ladder, in which case its whole text is
            // nested after the rung's name.
            for (const RetryRung& rung : v.rungs) out += text::fill("; [{}] {}", rung.name, rung.error->to_string());
            return out;
          },
          [](const D::NonFiniteTrialCosts& v) -> std::string {
            return text::fill("{} consecutive invalid trial evaluations (non-finite or inconsistent costs)",
                              text::integer(v.consecutive));
          },
          [](const D::NonFiniteEvaluation& v) -> std::string {
            return text::fill("non-finite initial evaluation: {}", v.detail);
          },
          [](const D::PerihelionEpochRequiresHeliocentric& v) -> std::string {
            return text::fill(
                "OutputEpoch::NearestPerihelion requires a heliocentric initial orbit; got origin {} — periapsis "
                "about the Sun is meaningless for this state",
                coords::debug(v.origin));
          },
          [](const D::PerihelionEpochNonFinite& v) -> std::string {
            // The mean motion n goes to zero as the eccentricity approaches 1, because the
            // semi-major axis grows without bound. M/n then has no usable value, and the
            // eccentricity is printed to show how close the orbit is to that limit.
            return text::fill(
                "OutputEpoch::NearestPerihelion could not resolve a finite perihelion time (osculating e = {}); the "
                "orbit is too close to parabolic for t_p = t - M/n",
                text::plain(v.eccentricity));
          },
          [](const D::SolverContractViolation& v) -> std::string {
            return text::fill("solver contract violation (internal bug): {}", v.detail);
          },
          [](const D::InvalidSolverConfig& v) -> std::string {
            return text::fill("invalid solver configuration: {}", v.detail);
          },
          [](const D::RetiredSolverKnob& v) -> std::string {
            return text::fill("ODConfig::{} is retired: {}", v.knob, v.detail);
          },
          [](const D::PriorConstruction& v) -> std::string {
            return text::fill("prior construction failed: {}", v.detail);
          },
          [](const D::ThrustParamsMissing&) -> std::string {
            return "thrust Δv solve requested but the orbit carries no ThrustParams — attach burn arcs with "
                   "per-segment correction covariances";
          },
          [](const D::ThrustPriorMismatch& v) -> std::string {
            // Both counts are shown because the request has to fit within what the orbit declares:
            // asking for 3 segments when 2 covariances are declared leaves the third without a
            // prior.
            return text::fill(
                "thrust Δv request dispositions {} segment(s) but the orbit declares only {} correction "
                "covariance(s) — a segment past the declared blocks has no prior and no emitted Jacobian column",
                text::integer(v.requested), text::integer(v.declared));
          },
          [](const D::ConsiderPriorUnavailable& v) -> std::string {
            return text::fill(
                "consider analysis requested for {} but this fit runs without an orbit prior — there is no P_cc for "
                "the considered axes' uncertainty to enter through, and the consider term would be identically zero",
                v.axes);
          },
          [](const D::ManeuverNotBracketed& v) -> std::string {
            // The window is printed as two epochs so that it can be compared directly with the
            // solved epoch and the observation times; the burn has to lie between them to affect a
            // residual.
            return text::fill(
                "thrust segment {} (burn window [{}, {}] MJD TDB) lies off the propagation path — no leg from the "
                "solved epoch to any observation crosses it, so no residual depends on that Δv and the posterior "
                "would echo the prior. Set allow_unbracketed_maneuvers to override for prior-constrained smoothing",
                text::integer(v.segment), text::plain(v.arc_start_mjd_tdb), text::plain(v.arc_end_mjd_tdb));
          },
          [](const D::NonGravDTMissing&) -> std::string {
            return "DT solve requested but the orbit carries no NonGravParams DT value — set dt = Some(0.0) for a "
                   "zero-prior fit";
          },
          [](const D::DTPriorMissing&) -> std::string {
            return "DT solve requested but NonGravParams.dt_variance is None — the variance is both the fit prior and "
                   "what makes pelmondrie emit the DT Jacobian column; set dt_variance = Some(σ²)";
          },
          [](const D::UnsupportedSolvedWidth& v) -> std::string {
            return text::fill(
                "solved_covariance width {} has no representation transform — supported widths are 7, 9, 10",
                text::integer(v.width));
          },
          [](const D::SRPParamsMissing&) -> std::string {
            return "AMRAT solve requested but the orbit carries no SRPForceParams — attach one via "
                   "Orbits::set_srp_params (SBDB ingestion does this for JPL AMR objects)";
          },
          [](const D::AMRATPriorMissing&) -> std::string {
            return "AMRAT solve requested but SRPForceParams.amrat_variance is None — the variance is both the fit "
                   "prior and what makes pelmondrie emit the AMRAT Jacobian column; set amrat_variance = Some(σ²)";
          },
          [](const D::AMRATNotPhysical& v) -> std::string {
            // The ratio is printed in scientific form so that a value just below zero keeps its
            // sign and size; with fixed decimals -0.00001 could read as zero.
            return text::fill(
                "AMRAT solve converged to a non-physical area-to-mass ratio ({} m²/kg): area-to-mass must be finite "
                "and > 0. The fit folded its delta onto the base AMRAT unconstrained and crossed zero — refusing "
                "rather than clamping (a clamp would silently change the solve). Widen the arc, tighten the AMRAT "
                "prior, or drop AMRAT from the solve set",
                text::sci(v.amrat, 4));
          },
          [](const D::ArcTruncationDisabled& v) -> std::string {
            std::string out = text::fill(
                "opposition group {} could not be reconciled with the in-family fit and allow_arc_truncation is "
                "false — refusing to drop the sub-arc as OutsideArc",
                text::integer(v.group_index));
            // The cause is optional. When present, v.source is dereferenced twice, first to reach
            // the pointer it holds and then to reach the error, whose own sentence goes in the
            // brackets. The call may recurse if that error also wraps another.
            if (v.source) out += text::fill(" (underlying failure: {})", (*v.source)->to_string());
            return out;
          },
          [](const D::InvalidObservationUncertainty& v) -> std::string {
            return text::fill("invalid reported observation uncertainty: {}", v.error.to_string());
          },
          [](const D::ObservationConversion& v) -> std::string {
            return text::fill("observation conversion failed: {}", v.text);
          },
          [](const D::ObserverConstruction& v) -> std::string {
            return text::fill("observer construction failed: {}", v.text);
          },
          [](const D::EarthOrientationCoverageIncomplete& v) -> std::string {
            return text::fill("Earth-orientation (BPC) coverage incomplete: loaded {}; requires {}", v.loaded,
                              v.required);
          },
          [](const D::PathologicalIOD& v) -> std::string {
            return text::fill("IOD produced a pathological orbit (a = {} AU, e = {}): {}", text::sci(v.a, 3),
                              text::sci(v.e, 3), v.reason);
          },
          [](const D::PropagationOutOfCoverage& v) -> std::string {
            // A trial orbit's own trajectory that does not reach an epoch its
            // light-time solution needs (an orbit far out, whose light takes
            // days) is no gap of the kernels, however the epoch is classified.
            if (v.detail.find("trajectory out of coverage") != std::string::npos) {
              // Both branches belong to the same alternative, because classify_coverage_failure
              // accepts the phrase "out of coverage", which "trajectory out of coverage" contains.
              // Only the detail text separates them here, so rewording that phrase where the
              // message is produced would send this case to the kernel sentence below.
              return text::fill(
                  "the trial orbit's integrated trajectory does not reach epoch MJD TDB {}, which its light-time "
                  "solution needs, not a gap of the loaded kernels — IOD orbit likely pathological (original error: {})",
                  text::fixed(v.epoch_mjd_tdb, 2), v.detail);
            }
            // The epoch is rounded to two decimals for reading, so 60000.127 shows as 60000.13;
            // the detail that follows still holds the message in full.
            return text::fill(
                "propagation requested ephemeris at epoch MJD TDB {} outside loaded SPK coverage — IOD orbit likely "
                "pathological (original error: {})",
                text::fixed(v.epoch_mjd_tdb, 2), v.detail);
          },
          [](const D::UnsupportedOutputRepresentation& v) -> std::string {
            return text::fill(
                "output representation {} is not supported for OD — use Cartesian, Keplerian, or Cometary",
                coords::debug(v.representation));
          },
          [](const D::DegenerateRepresentation& v) -> std::string {
            // The source is written by the coordinate module's own sentence formatter, while the
            // dump of the same alternative uses debug_transform_error from above.
            return text::fill("fitted orbit cannot be transformed to {} (degenerate for this representation): {}",
                              coords::debug(v.target), coords::fmt_od_transform_error(v.source));
          },
          [](const D::PhotometricFit& v) -> std::string {
            return text::fill("photometric fit failed: {}", v.error.to_string());
          },
      },
      kind);
}

std::string DetermineError::debug() const {
  using D = DetermineError;
  // Alternatives with named fields become records and those wrapping a single payload become
  // tuples. NoValidObservations prints its name alone, so a cause it may carry is visible only
  // through to_string. Inner errors are rendered by their own debug, which keeps the whole chain
  // in one form.
  return std::visit(
      Overloaded{
          [](const D::NotCartesian&) -> std::string { return "NotCartesian"; },
          [](const D::NoCovarianceOnOrbit&) -> std::string { return "NoCovarianceOnOrbit"; },
          [](const D::NotSingleOrbit&) -> std::string { return "NotSingleOrbit"; },
          [](const D::EphemerisGeneration& v) -> std::string {
            return text::tuple("EphemerisGeneration", text::quoted(v.text));
          },
          [](const D::SingularNormalMatrix&) -> std::string { return "SingularNormalMatrix"; },
          [](const D::NoValidObservations&) -> std::string { return "NoValidObservations"; },
          [](const D::NoObservationsForOrbit& v) -> std::string {
            return Record("NoObservationsForOrbit").field("orbit_id", v.orbit_id);
          },
          [](const D::NotConverged& v) -> std::string {
            // The stop reason is nested in dump form, and both optional parts print None when
            // absent. The stalled fit, when there is one, is dereferenced twice, through the
            // optional and through the pointer it holds, and its complete state and covariance
            // then become part of this text.
            return Record("NotConverged")
                .field("iterations", v.iterations)
                .field("last_update_norm", v.last_update_norm)
                .raw("stop", v.stop.debug())
                .raw("gn_step_qnorm", optional_real_debug(v.gn_step_qnorm))
                .raw("stalled", v.stalled ? text::tuple("Some", (*v.stalled)->debug()) : std::string("None"));
          },
          [](const D::RetryLadderExhausted& v) -> std::string {
            return Record("RetryLadderExhausted")
                .field("ladder", v.ladder)
                .raw("rungs", text::list(v.rungs, [](const RetryRung& r) {
                       // Each rung becomes a pair of its quoted name and the dump of its error. As
                       // in to_string, the error has to be set, and it may nest a further ladder.
                       return text::pair(text::quoted(r.name), r.error->debug());
                     }));
          },
          [](const D::NonFiniteTrialCosts& v) -> std::string {
            return Record("NonFiniteTrialCosts").field("consecutive", v.consecutive);
          },
          [](const D::NonFiniteEvaluation& v) -> std::string {
            return Record("NonFiniteEvaluation").field("detail", v.detail);
          },
          [](const D::PerihelionEpochRequiresHeliocentric& v) -> std::string {
            return Record("PerihelionEpochRequiresHeliocentric").raw("origin", coords::debug(v.origin));
          },
          [](const D::PerihelionEpochNonFinite& v) -> std::string {
            return Record("PerihelionEpochNonFinite").field("eccentricity", v.eccentricity);
          },
          [](const D::SolverContractViolation& v) -> std::string {
            return Record("SolverContractViolation").field("detail", v.detail);
          },
          [](const D::InvalidSolverConfig& v) -> std::string {
            return Record("InvalidSolverConfig").field("detail", v.detail);
          },
          [](const D::RetiredSolverKnob& v) -> std::string {
            return Record("RetiredSolverKnob").field("knob", v.knob).field("detail", v.detail);
          },
          [](const D::PriorConstruction& v) -> std::string {
            return Record("PriorConstruction").field("detail", v.detail);
          },
          [](const D::ThrustParamsMissing&) -> std::string { return "ThrustParamsMissing"; },
          [](const D::ThrustPriorMismatch& v) -> std::string {
            return Record("ThrustPriorMismatch").field("requested", v.requested).field("declared", v.declared);
          },
          [](const D::ConsiderPriorUnavailable& v) -> std::string {
            return Record("ConsiderPriorUnavailable").field("axes", v.axes);
          },
          [](const D::ManeuverNotBracketed& v) -> std::string {
            return Record("ManeuverNotBracketed")
                .field("segment", v.segment)
                .field("arc_start_mjd_tdb", v.arc_start_mjd_tdb)
                .field("arc_end_mjd_tdb", v.arc_end_mjd_tdb);
          },
          [](const D::NonGravDTMissing&) -> std::string { return "NonGravDTMissing"; },
          [](const D::DTPriorMissing&) -> std::string { return "DTPriorMissing"; },
          [](const D::UnsupportedSolvedWidth& v) -> std::string {
            return Record("UnsupportedSolvedWidth").field("width", v.width);
          },
          [](const D::SRPParamsMissing&) -> std::string { return "SRPParamsMissing"; },
          [](const D::AMRATPriorMissing&) -> std::string { return "AMRATPriorMissing"; },
          [](const D::AMRATNotPhysical& v) -> std::string {
            return Record("AMRATNotPhysical").field("amrat", v.amrat);
          },
          [](const D::ArcTruncationDisabled& v) -> std::string {
            // The group index is always printed, but the source only when there is one; it is
            // wrapped in Some so that a present error cannot be confused with the bare None.
            return Record("ArcTruncationDisabled")
                .field("group_index", v.group_index)
                .raw("source", v.source ? text::tuple("Some", (*v.source)->debug()) : std::string("None"));
          },
          [](const D::InvalidObservationUncertainty& v) -> std::string {
            return text::tuple("InvalidObservationUncertainty", v.error.debug());
          },
          [](const D::ObservationConversion& v) -> std::string {
            return text::tuple("ObservationConversion", text::quoted(v.text));
          },
          [](const D::ObserverConstruction& v) -> std::string {
            return text::tuple("ObserverConstruction", text::quoted(v.text));
          },
          [](const D::EarthOrientationCoverageIncomplete& v) -> std::string {
            return Record("EarthOrientationCoverageIncomplete").field("loaded", v.loaded).field("required", v.required);
          },
          [](const D::PathologicalIOD& v) -> std::string {
            return Record("PathologicalIOD").field("a", v.a).field("e", v.e).field("reason", v.reason);
          },
          [](const D::PropagationOutOfCoverage& v) -> std::string {
            return Record("PropagationOutOfCoverage")
                .field("epoch_mjd_tdb", v.epoch_mjd_tdb)
                .field("detail", v.detail);
          },
          [](const D::UnsupportedOutputRepresentation& v) -> std::string {
            return text::tuple("UnsupportedOutputRepresentation", coords::debug(v.representation));
          },
          [](const D::DegenerateRepresentation& v) -> std::string {
            // The target is already rendered text and the source may be a whole chain of element
            // errors, so both are passed to raw.
            return Record("DegenerateRepresentation")
                .raw("target", coords::debug(v.target))
                .raw("source", debug_transform_error(v.source));
          },
          [](const D::PhotometricFit& v) -> std::string { return text::tuple("PhotometricFit", v.error.debug()); },
      },
      kind);
}

// --------------------------------------------------------------- SolverError

std::string SolverError::debug() const {
  using S = SolverError;
  // Besides serving as a dump, this text becomes the detail of SolverContractViolation for the
  // four alternatives that to_determine_error treats as internal. The iteration, where an
  // alternative has one, is kept here because the converted error has no field of its own for it.
  return std::visit(
      Overloaded{
          [](const S::InvalidConfig& v) -> std::string { return Record("InvalidConfig").raw("defect", v.defect.debug()); },
          [](const S::InvalidPrior& v) -> std::string { return Record("InvalidPrior").raw("defect", v.defect.debug()); },
          [](const S::InvalidSystem& v) -> std::string {
            return Record("InvalidSystem").field("iteration", v.iteration).raw("defect", v.defect.debug());
          },
          [](const S::EmptyResiduals& v) -> std::string {
            return Record("EmptyResiduals").field("iteration", v.iteration);
          },
          [](const S::DimensionMismatch& v) -> std::string {
            // Both lengths are printed since neither is wrong alone; the defect is that the
            // residuals and the Jacobian do not agree.
            return Record("DimensionMismatch")
                .field("iteration", v.iteration)
                .field("residuals", v.residuals)
                .field("jacobian", v.jacobian);
          },
          [](const S::ZeroDampingDiagonal& v) -> std::string {
            return Record("ZeroDampingDiagonal").field("iteration", v.iteration);
          },
          [](const S::InitialEvaluationFailed& v) -> std::string {
            return Record("InitialEvaluationFailed").raw("source", v.source.debug());
          },
          [](const S::ModelRefreshFailed& v) -> std::string {
            return Record("ModelRefreshFailed").field("iteration", v.iteration).raw("source", v.source.debug());
          },
          [](const S::InexactAssemblyPersisted& v) -> std::string {
            return Record("InexactAssemblyPersisted").field("iteration", v.iteration);
          },
          [](const S::InvalidEvaluation& v) -> std::string {
            return Record("InvalidEvaluation").field("iteration", v.iteration).raw("defect", v.defect.debug());
          },
          [](const S::SquareRootSystemUnavailable& v) -> std::string {
            return Record("SquareRootSystemUnavailable").field("iteration", v.iteration);
          },
          [](const S::PersistentInvalidTrials& v) -> std::string {
            // The best point and its cost appear in this dump only: the conversion to
            // DetermineError keeps either the last source or the count of consecutive failures, so
            // log this text before converting if they are needed.
            return Record("PersistentInvalidTrials")
                .field("iteration", v.iteration)
                .field("consecutive", v.consecutive)
                .raw("last_source", v.last_source ? text::tuple("Some", v.last_source->debug()) : std::string("None"))
                .raw("best_x", debug_list_of_reals(v.best_x))
                .field("best_cost", v.best_cost);
          },
      },
      kind);
}

// Takes the error by value because it empties it: a nested DetermineError is moved out and
// returned as it stands, without a wrapper, so the user sees the original failure. The rest are
// sorted by who can act on them: a bad configuration or prior keeps its defect text, missing data
// becomes NoValidObservations, and a broken internal rule becomes SolverContractViolation.
DetermineError to_determine_error(SolverError error) {
  using S = SolverError;
  using D = DetermineError;
  // Rendered before the visit because a handler receives only the alternative, not the enclosing
  // error, and because some handlers move parts out of it. It is built for every error, though
  // only the contract violations use it.
  const std::string whole = error.debug();
  // The handlers that move a source take a non-const reference; with a const one, std::move would
  // quietly fall back to a copy.
  return std::visit(
      Overloaded{
          [](S::InvalidConfig& v) -> D { return D::InvalidSolverConfig{v.defect.debug()}; },
          [](S::InvalidPrior& v) -> D { return D::PriorConstruction{v.defect.debug()}; },
          [](S::EmptyResiduals&) -> D { return D::NoValidObservations{}; },
          [](S::ZeroDampingDiagonal&) -> D { return D::NoValidObservations{}; },
          [](S::InitialEvaluationFailed& v) -> D { return std::move(v.source); },
          // An accepted point whose model cannot be evaluated exactly (a
          // trial orbit whose light time does not converge, say) is the
          // data's and the trial's failure, not a broken contract: the user
          // sees what failed.
          [](S::ModelRefreshFailed& v) -> D { return std::move(v.source); },
          [&whole](S::InvalidSystem&) -> D { return D::SolverContractViolation{whole}; },
          [&whole](S::DimensionMismatch&) -> D { return D::SolverContractViolation{whole}; },
          [&whole](S::InexactAssemblyPersisted&) -> D { return D::SolverContractViolation{whole}; },
          [&whole](S::SquareRootSystemUnavailable&) -> D { return D::SolverContractViolation{whole}; },
          [](S::InvalidEvaluation& v) -> D {
            // The target type holds a single detail string, so the iteration is written into the
            // text: iteration 3 gives a detail that starts with "iteration 3: ".
            return D::NonFiniteEvaluation{text::fill("iteration {}: {}", text::integer(v.iteration), v.defect.debug())};
          },
          [](S::PersistentInvalidTrials& v) -> D {
            // A stored failure says more than a count, so it wins. Only when no trial left an
            // error behind, as when the costs were merely non-finite, does the result fall back to
            // the number of consecutive bad trials.
            if (v.last_source) return std::move(*v.last_source);
            return D::NonFiniteTrialCosts{v.consecutive};
          },
      },
      error.kind);
}

// ----------------------------------------------------- coverage classification

namespace {

// Length of the Unicode White_Space character starting at s[i], or 0.
std::size_t white_space_length(std::string_view s, std::size_t i) {
  // Reading past the end yields 0, which matches no byte tested below, so a character cut off at
  // the end of the text is not taken for a blank. The cast to unsigned char matters where char is
  // signed: 0xc2 would otherwise become a negative number and never compare equal.
  const auto b = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  // The range 0x09 to 0x0d covers tab, line feed, vertical tab, form feed and carriage return,
  // each one byte long.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // U+0085, the next-line control, and U+00A0, the no-break space, both take two bytes in UTF-8
  // and share the lead byte 0xc2.
  if (c == 0xc2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (c == 0xe1 && b(i + 1) == 0x9a && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(i + 1) == 0x80) {
    const unsigned d = b(i + 2);
    // The third byte selects the character: E2 80 83 is U+2003 and counts as a blank, while E2 80
    // 8B, the zero-width space U+200B, falls just outside the range and does not.
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && b(i + 1) == 0x81 && b(i + 2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  // Any other byte gives 0, including the later bytes of a multi-byte character, so a caller must
  // start at the beginning of a character to recognise it.
  return 0;
}

}  // namespace

// Decides from the wording alone whether a failure is a coverage gap. The message must contain one
// of two phrases, then the epoch marker, then a number that parses; if any of these is missing, it
// comes back as EphemerisGeneration with the text untouched. "No SPK segment covers epoch MJD TDB
// 60000.5" passes all three tests and gives PropagationOutOfCoverage with 60000.5. Rewording these
// phrases where they are produced would change the error type here.
DetermineError classify_coverage_failure(std::string message) {
  using D = DetermineError;
  // The view points into message, so it must not be read once message has been moved; each return
  // below moves it as its last act.
  const std::string_view m = message;
  if (m.find("No SPK segment covers epoch") == std::string_view::npos &&
      m.find("out of coverage") == std::string_view::npos) {
    return D::EphemerisGeneration{std::move(message)};
  }
  // The trailing blank is part of the marker, so the position just after it is the first character
  // of the number.
  constexpr std::string_view kMarker = "MJD TDB ";
  // Searches from the end because a message may name two epochs. In "... MJD TDB 60000.5 (while
  // integrating toward the requested epoch MJD TDB 60010.25)" the last marker is taken, so the
  // requested epoch 60010.25 is reported and not the one where the force model failed.
  const std::size_t at = m.rfind(kMarker);
  if (at == std::string_view::npos) return D::EphemerisGeneration{std::move(message)};
  const std::size_t start = at + kMarker.size();
  std::size_t end = start;
  // The propagation appends " (while integrating toward the requested epoch
  // MJD TDB {})" to a force-model failure: its closing parenthesis ends the
  // number as a blank does.
  while (end < m.size() && white_space_length(m, end) == 0 && m[end] != ')') ++end;
  // The piece runs up to a blank, a closing parenthesis or the end of the message. In the example
  // with two epochs the parenthesis is left out, and "60010.25" is what gets parsed.
  const auto value = text::parse_double(m.substr(start, end - start));
  if (!value) return D::EphemerisGeneration{std::move(message)};
  // The number is already a separate double, so moving the message in the same expression does not
  // disturb it. The full message is kept as the detail, which to_string searches again to choose
  // its sentence.
  return D::PropagationOutOfCoverage{*value, std::move(message)};
}

}  // namespace korvanis::fit
