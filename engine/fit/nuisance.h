// Station biases solved beside the orbit: nuisance parameters that belong to an
// observing station, not to the orbit.
//
// Two bias families exist, each a `NuisanceModel`: a constant right-ascension
// and declination offset of a station (two parameters, radians, added to the
// predicted values; the RA offset is on the sky: it moves the residual row
// Δα·cos δ one for one), and a constant clock error of a station (one
// parameter, seconds; its partials are the apparent motion per second). Models
// are built anew for every fit attempt from the configuration list and the
// station codes of the attempt's observations; stations keep the order of
// their first observation, never a sorted one.
//
// The nuisance-block solve never forms the nuisance normal matrix whole: each
// station (one group, keyed by its code, shared by both families) is a small
// dense block inverted on its own, so the elimination is linear in the number
// of stations. `nuisance_layout` numbers the columns of those blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvanis::fit {

// Which stations a bias configuration may model.
struct StationFilter {
  enum class Kind : std::uint8_t { All = 0, Include = 1, Exclude = 2 };
  Kind kind = Kind::All;
  std::set<std::string, std::less<>> codes;  // Include and Exclude

  // All: every code; Include: a code of the set (none when empty); Exclude: a
  // code outside the set (every code when empty).
  bool accepts(std::string_view code) const;
  bool operator==(const StationFilter&) const = default;
};

// The prior of a clock bias. Unconstrained keeps its sigma per station but
// reports no prior precision, so a nuisance-block fit cannot use it.
struct TimingPrior {
  enum class Kind : std::uint8_t { Gaussian = 0, Unconstrained = 1 };
  Kind kind = Kind::Gaussian;
  double sigma_sec = 0.0;
  bool operator==(const TimingPrior&) const = default;
};

struct StationRaDecConfig {
  StationFilter filter;
  std::map<std::string, double, std::less<>> sigma_overrides_arcsec;
  double default_sigma_arcsec = 0.3;
  std::uint64_t min_observations = 5;
  bool operator==(const StationRaDecConfig&) const = default;
};

struct StationTimingConfig {
  TimingPrior prior;
  StationFilter filter;
  std::map<std::string, double, std::less<>> sigma_overrides_sec;
  std::uint64_t min_observations = 5;
  bool operator==(const StationTimingConfig&) const = default;
};

// One entry of the configuration list; one model is built per entry.
using StationBiasConfig = std::variant<StationRaDecConfig, StationTimingConfig>;

// One station's result of one model (and, after the merge, of all models).
struct StationBiasEstimate {
  std::optional<double> timing_sec;        // timing models only
  std::optional<double> sigma_timing_sec;  // timing models only
  std::string obs_code;
  std::uint64_t n_obs = 0;
  double ra_arcsec = 0.0;
  double sigma_ra_arcsec = 0.0;
  double dec_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
  double significance = 0.0;  // largest |bias|/σ over positive finite σ, NaN when none
  // The priors' σ of the RA/Dec and the timing bias; none without one.
  std::optional<double> prior_sigma_arcsec;
  std::optional<double> prior_sigma_timing_sec;

  bool operator==(const StationBiasEstimate&) const = default;
};

// Row-major dense matrix; element (i, j) at i·cols + j.
struct DenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  static DenseMatrix zeros(std::size_t rows, std::size_t cols) {
    return {rows, cols, std::vector<double>(rows * cols)};
  }
  double& at(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  double at(std::size_t i, std::size_t j) const { return data[i * cols + j]; }

  // Gauss-Jordan on [A | I] with partial pivoting (the first of equal
  // magnitudes wins); absent when a best pivot is below 1e-300 in magnitude. A
  // matrix that is not square is an internal fault.
  std::optional<DenseMatrix> inverse() const;
  bool operator==(const DenseMatrix&) const = default;
};

// What the solve tells a model about one observation.
struct ObservationNuisanceContext {
  bool rates_present = false;
  double ra_rate_cos_dec = 0.0;  // rad/day, RA rate × cos δ of the prediction
  double dec_rate = 0.0;         // rad/day
  std::string_view station;
};

// The partials of one observation's residual rows (RA row Δα·cos δ, Dec row;
// radians) with respect to some parameters of one station of a model.
struct NuisancePartials {
  static constexpr std::size_t kMaxColumns = 4;
  std::array<std::uint64_t, kMaxColumns> local_columns{};  // into the station's block
  std::array<double, kMaxColumns> ra{};
  std::array<double, kMaxColumns> dec{};
  std::size_t count = 0;
  std::uint64_t station_index = 0;
};

struct PriorPrecision {
  struct Diagonal {
    std::vector<double> values;  // one per model parameter, in parameter order
  };
  struct DenseBlocks {
    std::vector<DenseMatrix> blocks;  // one per station, each of its block size
  };
  struct None {};
  std::variant<Diagonal, DenseBlocks, None> kind;
};

// A family of nuisance parameters. Parameters are ordered station after
// station, a station's parameters consecutive.
class NuisanceModel {
 public:
  virtual ~NuisanceModel() = default;
  virtual std::uint64_t n_params() const = 0;
  // One count per station, in station order.
  virtual std::vector<std::uint64_t> block_sizes() const = 0;
  // One grouping key per station, or none (each station then groups alone).
  virtual std::optional<std::vector<std::string>> group_keys() const = 0;
  virtual std::optional<NuisancePartials> observation_partials(const ObservationNuisanceContext& context) const = 0;
  virtual PriorPrecision prior_precision() const = 0;
  // `values` in parameter order; one covariance block per station.
  virtual std::vector<StationBiasEstimate> estimates(std::span<const double> values,
                                                     std::span<const DenseMatrix> covariance_blocks) const = 0;
};

// The stations a model keeps, with what both families record of them.
struct ModelledStations {
  std::vector<std::string> codes;
  std::vector<std::uint64_t> counts;
  std::vector<double> prior_sigmas;  // arcsec (RA/Dec) or seconds (timing)
  std::map<std::string, std::size_t, std::less<>> index;

  std::optional<std::size_t> find(std::string_view code) const;
};

// What both station-bias families share: their stations, one block of
// `block_size` parameters each, grouped under the station code.
class StationBiasModel : public NuisanceModel {
 public:
  std::uint64_t n_params() const override { return block_size_ * stations_.codes.size(); }
  std::vector<std::uint64_t> block_sizes() const override {
    return std::vector<std::uint64_t>(stations_.codes.size(), block_size_);
  }
  std::optional<std::vector<std::string>> group_keys() const override { return stations_.codes; }
  const ModelledStations& stations() const { return stations_; }

 protected:
  StationBiasModel(ModelledStations stations, std::uint64_t block_size)
      : stations_(std::move(stations)), block_size_(block_size) {}
  // Faults unless there is a value per parameter and a square block of the
  // block size per station.
  void check_estimate_inputs(std::span<const double> values, std::span<const DenseMatrix> blocks) const;
  ModelledStations stations_;

 private:
  std::uint64_t block_size_;
};

class StationRaDecBias final : public StationBiasModel {
 public:
  explicit StationRaDecBias(ModelledStations stations) : StationBiasModel(std::move(stations), 2) {}
  std::optional<NuisancePartials> observation_partials(const ObservationNuisanceContext& context) const override;
  PriorPrecision prior_precision() const override;
  std::vector<StationBiasEstimate> estimates(std::span<const double> values,
                                             std::span<const DenseMatrix> covariance_blocks) const override;
};

class StationTimingBias final : public StationBiasModel {
 public:
  StationTimingBias(TimingPrior prior, ModelledStations stations)
      : StationBiasModel(std::move(stations), 1), prior_(prior) {}
  std::optional<NuisancePartials> observation_partials(const ObservationNuisanceContext& context) const override;
  PriorPrecision prior_precision() const override;
  std::vector<StationBiasEstimate> estimates(std::span<const double> values,
                                             std::span<const DenseMatrix> covariance_blocks) const override;

 private:
  TimingPrior prior_;
};

using NuisanceModels = std::vector<std::unique_ptr<NuisanceModel>>;

// One model per configuration entry, in entry order (none for an empty list).
// `station_codes` holds one code per observation of the fit attempt, in the
// attempt's order: an optical observation's station, a radar measurement's
// receiving station. A station is kept by an entry when it has at least the
// entry's minimum of observations (of any kind) and passes its filter; an entry
// that keeps no station still gives a model, with no parameter.
NuisanceModels build_nuisance_block(std::span<const StationBiasConfig> configs,
                                    std::span<const std::string_view> station_codes);

struct NuisanceGroup {
  std::string key;
  std::uint64_t count = 0;
  std::uint64_t first_column = 0;
  bool operator==(const NuisanceGroup&) const = default;
};

struct StationPlace {
  std::size_t group = 0;
  std::uint64_t offset = 0;  // within the group
  bool operator==(const StationPlace&) const = default;
};

// The nuisance columns of a solve: groups are contiguous and follow each other
// in order of creation; a model's station occupies first column + offset up to
// first column + offset + block size − 1 of its group. A station modelled by
// both families is one group: the first model's parameters, then the second's.
struct NuisanceLayout {
  std::vector<NuisanceGroup> groups;
  std::vector<std::vector<StationPlace>> places;  // per model, per station
  std::vector<std::uint64_t> n_params;            // per model
  std::uint64_t total = 0;
  bool operator==(const NuisanceLayout&) const = default;
};

// Stations of a model without keys group alone under "__b{model}:s{station}".
// Keys whose count differs from the block count are an internal fault.
NuisanceLayout nuisance_layout(const NuisanceModels& models);

// The station-bias list of the C and Python interfaces: none unless `fit` is
// set, else one RA/Dec entry for every station, with the given prior sigma
// when it is above 0 (else 0.3 arcsec) and minimum count when it is not 0
// (else 5).
std::vector<StationBiasConfig> interface_station_biases(bool fit, double prior_sigma_arcsec,
                                                        std::uint64_t min_observations);

// One estimate per station code, in order of first appearance: a later
// estimate of a code already seen contributes the larger observation count, its
// RA/Dec values when its RA sigma is positive and its timing values when it has
// them; the significance is then recomputed over all three biases.
std::vector<StationBiasEstimate> merge_station_bias_estimates(std::vector<StationBiasEstimate> estimates);

}  // namespace korvanis::fit
