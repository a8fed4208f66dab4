// The error of every engine-context operation, and the conversions of the
// loader and data-directory errors into it. The C boundary maps the variant's
// position (`ContextError::code`) to a status and prints `fmt_context_error`.
#pragma once

#include "text/special_members.h"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "coords/transform_error.h"
#include "data/error.h"
#include "kernels/daf.h"
#include "kernels/ephemeris_data.h"
#include "kernels/tpc.h"
#include "time/epoch.h"

namespace korvanis::data {

struct ContextError {
  struct Transform {
    coords::TransformError error;
  };
  // An operating-system I/O error: its code (empty for the general kind) and
  // the text it displays.
  struct Io {
    std::error_code code;
    std::string message;
  };
  struct Daf {
    kernels::DafError error;
  };
  struct Tpc {
    kernels::TpcError error;
  };
  struct MalformedData {
    std::string message;
  };
  struct MissingDataFiles {
    std::vector<std::string> names;
  };
  struct DownloadFailed {
    std::string message;
  };
  struct DataUnavailable {
    std::string message;
  };
  struct EphemerisOverlap {
    std::string orbit_id;
    std::string body;
    double distance = 0.0;  // AU
    double speed = 0.0;     // AU/day
  };
  struct InvalidArgument {
    std::string message;
  };
  struct Propagation {
    std::string message;
  };
  struct SystemBuild {
    std::string message;
  };
  struct AutoSigmaFallback {
    double n_sigma = 0.0;
    std::uint64_t samples_per_plane = 0;
  };
  // The Earth list misses part of the required window; the serving epoch is
  // set when an observer query met the gap.
  struct EarthOrientationCoverage {
    std::optional<kernels::MjdWindow> loaded;
    std::optional<time::Epoch> serving_epoch;
    double required_start = kernels::kEarthMandateStart;
    double required_end = kernels::kEarthMandateEnd;
  };
  // One Earth file does not cover its role's window.
  struct EarthKernelMandate {
    std::optional<kernels::MjdWindow> loaded;
    kernels::EarthRole role = kernels::EarthRole::Historical;
  };

  // The position of each alternative is the variant code.
  using Kind = std::variant<Transform, Io, Daf, Tpc, MalformedData, MissingDataFiles, DownloadFailed,
                            DataUnavailable, EphemerisOverlap, InvalidArgument, Propagation, SystemBuild,
                            AutoSigmaFallback, EarthOrientationCoverage, EarthKernelMandate>;

  enum class Code : std::uint8_t {
    Transform = 0,
    Io = 1,
    Daf = 2,
    Tpc = 3,
    MalformedData = 4,
    MissingDataFiles = 5,
    DownloadFailed = 6,
    DataUnavailable = 7,
    EphemerisOverlap = 8,
    InvalidArgument = 9,
    Propagation = 10,
    SystemBuild = 11,
    AutoSigmaFallback = 12,
    EarthOrientationCoverage = 13,
    EarthKernelMandate = 14,
  };

  template <class T>
    requires std::is_constructible_v<Kind, T&&>
  ContextError(T&& value) : kind(std::forward<T>(value)) {}  // NOLINT: errors convert from their variants

  // An I/O error carrying the operating system's description of `code`.
  static ContextError io(std::error_code code);
  // An I/O error of the general kind with a text of its own.
  static ContextError io_other(std::string message);
  static ContextError invalid_argument(std::string message) { return InvalidArgument{std::move(message)}; }
  static ContextError malformed(std::string message) { return MalformedData{std::move(message)}; }

  Code code() const { return static_cast<Code>(kind.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }

  std::string to_string() const;

  // The names of the files a host must supply: the missing-data-files kind's
  // own, else those a failed refresh left missing (`refresh_failure`).
  const std::vector<std::string>& missing_names() const;

  Kind kind;

  KORVANIS_OUT_OF_LINE_SPECIAL_MEMBERS(ContextError);
  // The files of the tier that a refresh failed to fetch and the directory
  // still lacks; never shown by the display, whose text is the failure's.
  std::vector<std::string> missing_after_refresh;
  // The file a load failure concerns (empty: none). The display names it right
  // after the variant's prefix ("I/O error: {file}: ...", "DAF error: {file}:
  // ...", "TPC error: ...", "Malformed data: ...") and, in `EarthKernelMandate`,
  // before "covers only" / "carries no".
  std::filesystem::path file;
};

// Display text of a context error.
std::string fmt_context_error(const ContextError& error);

// Loader errors: I/O failures of any reader become `Io`, malformed DAF and
// text-PCK files `Daf` and `Tpc`, malformed registries and gravity fields
// `MalformedData`, and the Earth-orientation checks their two variants. The
// loader error's file becomes the context error's.
ContextError context_error_from_load_error(const kernels::EphemerisDataError& error);

// Data-directory errors: missing files keep their names, an HTTP failure its
// own text, an unusable environment variable is an invalid argument; everything
// else becomes a general I/O error with the display text.
ContextError context_error_from_data_error(const DataError& error);

}  // namespace korvanis::data
