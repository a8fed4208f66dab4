// Sessions for C hosts: one object's observations, converted and copied once,
// with a mask byte per observation and the history of its fits. A refit runs
// the determination of one object on the active observations, seeded by the
// latest fit, and keeps its result; history reads and refits hand a fit back
// as a COdResult (capi/od_result_record.h).
//
// A fit starts only from Cartesian elements, so the determination delivers
// Cartesian elements, which the session keeps as its working orbit (the next
// refit's seed); the history entry is that fit re-expressed in the requested
// representation.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "capi/context_handle.h"
#include "capi/counts.h"
#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/observation_records.h"
#include "capi/od_config.h"
#include "capi/od_result_record.h"
#include "capi/session_determination.h"
#include "data/context.h"
#include "data/context_system.h"
#include "korvanis.h"
#include "od/config.h"
#include "od/failure.h"
#include "od/fit_covariance.h"
#include "od/reconstruction.h"
#include "od/result.h"
#include "text/format.h"

// One fit of a session with the solver numbers the comparison reads.
struct SessionFit {
  korvanis::od::ODResult result;
  std::int64_t iterations = 0;
  double update_norm = 0.0;
};

// The force model a session built for its refits, with the data snapshot it
// was built from: reused while the context still holds that snapshot (the
// same kernels at the same generation) and the tier is unchanged.
struct SessionForceModel {
  std::shared_ptr<const korvanis::forces::BuiltSystemCore> core;
  std::shared_ptr<const korvanis::kernels::EphemerisData> built_from;
};

struct KorvanisSession {
  korvanis::od::ODConfig config;
  std::vector<korvanis::observations::OpticalObservation> observations;  // never changes
  std::vector<std::uint8_t> mask;                                        // 1 masked, 0 active
  std::vector<SessionFit> history;                                       // oldest first, never shortened
  std::optional<korvanis::orbits::Orbits> working_orbit;                 // the latest fit, Cartesian
  std::optional<SessionForceModel> force_model;
  // Set while an export runs on the session. A session serves one thread at a
  // time: a call that finds it set came from another thread meanwhile, and is
  // refused before it touches anything.
  mutable std::atomic<bool> in_use{false};
};

namespace korvanis::capi {

namespace {

constexpr std::string_view kSessionInUse =
    "session is in use by another call: a session serves one thread at a time";

// One export's hold on a session for the length of the call: taken when the
// session was free, and then released on every way out.
class SessionEntry {
 public:
  explicit SessionEntry(const KorvanisSession& session)
      : session_(session), held_(!session.in_use.exchange(true, std::memory_order_acquire)) {
    // The count queries have no fault guard: a text that cannot be stored is
    // left out rather than thrown across the boundary.
    if (!held_) {
      try {
        set_last_error(kSessionInUse);
      } catch (...) {
      }
    }
  }
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;
  ~SessionEntry() {
    if (held_) session_.in_use.store(false, std::memory_order_release);
  }
  bool held() const { return held_; }
  // The session is about to be deleted with the flag still set.
  void release_for_delete() { held_ = false; }

 private:
  const KorvanisSession& session_;
  bool held_;
};

// What the count queries answer for a session that another call holds, and the
// flag query for that, a NULL session or an index beyond the observations.
constexpr std::size_t kBusyCount = SIZE_MAX;
constexpr std::uint8_t kNoFlag = 255;

KorvanisSession* session_new(const COpticalObservation* obs, std::size_t n_obs, const COdConfig* config) {
  if (obs == nullptr || config == nullptr || n_obs == 0) {
    set_last_error("null pointer argument");
    return nullptr;
  }
  if (auto refused = ArrayCheck().array("obs", obs, n_obs).config(*config).refusal()) {
    set_last_error(*refused);
    return nullptr;
  }
  auto observations = optical_from_c(obs, n_obs);
  if (!observations) {
    set_last_error(observations.error());
    return nullptr;
  }
  auto od_config = od_config_from_c(*config);
  if (!od_config) {
    set_last_error(od_config.error());
    return nullptr;
  }
  auto session = std::make_unique<KorvanisSession>();
  session->config = std::move(*od_config);
  session->observations = std::move(*observations);
  session->mask.assign(n_obs, 0);
  return session.release();
}

std::size_t masked_count(const KorvanisSession& session) {
  return std::accumulate(session.mask.begin(), session.mask.end(), std::size_t{0});
}

// A count query: 0 for NULL, kBusyCount while another call holds the session.
template <class Count>
std::size_t count_of(const KorvanisSession* session, Count count) {
  if (session == nullptr) return 0;
  const SessionEntry entry(*session);
  if (!entry.held()) return kBusyCount;
  return count(*session);
}

std::uint8_t is_masked(const KorvanisSession* session, std::size_t index) {
  if (session == nullptr) return kNoFlag;
  const SessionEntry entry(*session);
  if (!entry.held() || index >= session->mask.size()) return kNoFlag;
  return session->mask[index];
}

// Held to the end: the flag stays set until the memory is gone, so no call can
// slip in between. A session that another call holds is kept for it.
void session_free(KorvanisSession* session) {
  if (session == nullptr) return;
  SessionEntry entry(*session);
  if (!entry.held()) return;
  entry.release_for_delete();
  delete session;
}

int32_t set_mask(KorvanisSession* session, std::size_t index, std::uint8_t value, const char* verb) {
  if (session == nullptr) return refuse("null session");
  const SessionEntry entry(*session);
  if (!entry.held()) return KORVANIS_INVALID_ARGUMENT;
  if (index >= session->mask.size()) {
    return refuse(text::fill("{} index {} out of bounds (session has {} observations)", verb, text::integer(index),
                             text::integer(session->mask.size())));
  }
  session->mask[index] = value;
  return KORVANIS_OK;
}

int32_t unmask_all(KorvanisSession* session) {
  if (session == nullptr) return refuse("null session");
  const SessionEntry entry(*session);
  if (!entry.held()) return KORVANIS_INVALID_ARGUMENT;
  std::fill(session->mask.begin(), session->mask.end(), std::uint8_t{0});
  return KORVANIS_OK;
}

int32_t diff(const KorvanisSession* session, std::size_t prior_idx, CSessionDiff* out) {
  if (session == nullptr || out == nullptr) return refuse("null pointer argument");
  const SessionEntry entry(*session);
  if (!entry.held()) return KORVANIS_INVALID_ARGUMENT;
  const std::size_t n = session->history.size();
  if (prior_idx >= n) {
    return refuse(text::fill("prior_idx {} out of bounds (history has {})", text::integer(prior_idx),
                             text::integer(n)));
  }
  const SessionFit& latest = session->history.back();
  const SessionFit& prior = session->history[prior_idx];
  out->reduced_chi2_delta = latest.result.statistics.reduced_chi2 - prior.result.statistics.reduced_chi2;
  out->iterations_delta = latest.iterations - prior.iterations;
  out->n_observations_delta = static_cast<std::int64_t>(latest.result.observations.size()) -
                              static_cast<std::int64_t>(prior.result.observations.size());
  out->update_norm_current = latest.update_norm;
  out->update_norm_prior = prior.update_norm;
  return KORVANIS_OK;
}

// The session's force model for a refit under `config`'s tier: the cached
// one when it still matches the context, else a new build that replaces it.
// A failed build empties the cache and the refit goes without one.
std::shared_ptr<const forces::BuiltSystemCore> session_force_model(KorvanisSession& session,
                                                                   const data::EngineContext& context) {
  const forces::SystemKey key = od::od_system_key(session.config);
  std::shared_ptr<const kernels::EphemerisData> snapshot = context.ephemeris();
  if (session.force_model && session.force_model->built_from == snapshot && session.force_model->core->tier == key.tier) {
    return session.force_model->core;
  }
  session.force_model.reset();
  auto built = data::context_build_system(*snapshot, static_cast<std::uint8_t>(key.tier),
                                          coords::frame_code(key.frame));
  if (!built) return nullptr;
  built->encounter_timescale_divisor = key.encounter_timescale_divisor;
  built->system.encounter_timescale_divisor = key.encounter_timescale_divisor;
  auto core = std::make_shared<const forces::BuiltSystemCore>(std::move(*built));
  session.force_model = SessionForceModel{core, std::move(snapshot)};
  return core;
}

// A history entry as a COdResult; nothing is written on failure.
int32_t fill_from_history(const SessionFit& fit, COdResult* out) {
  if (fit.result.orbit.empty()) return refuse("session OD result orbit is empty", KORVANIS_COMPUTATION_FAILED);
  auto written = od_result_to_c(fit.result, std::nullopt, *out);
  if (!written) return refuse(written.error().message, written.error().status);
  return KORVANIS_OK;
}

int32_t session_refine(KorvanisSession* session, const KorvanisContext* ctx, COdResult* out) {
  if (session == nullptr || ctx == nullptr || out == nullptr) return refuse("null pointer argument");
  const SessionEntry entry(*session);
  if (!entry.held()) return KORVANIS_INVALID_ARGUMENT;
  const data::EngineContext& context = engine_context(ctx);
  od::ODConfig config = session->config.clone();
  if (auto model = session_force_model(*session, context)) config.shared_force_model = std::move(model);

  std::vector<observations::OpticalObservation> active;
  for (std::size_t i = 0; i < session->observations.size(); ++i) {
    if (session->mask[i] == 0) active.push_back(session->observations[i]);
  }
  if (active.empty()) {
    return refuse(text::fill("session.refine failed: every observation of the session is masked ({} of {})",
                             text::integer(session->mask.size()), text::integer(session->mask.size())),
                  KORVANIS_OPERATION_FAILED);
  }
  std::optional<orbits::Orbits> seed;
  if (session->working_orbit) seed = od::clone_orbits(*session->working_orbit);

  config.output_representation = coords::Representation::Cartesian;
  auto determined = session_determination()(active, seed, context, config);
  if (!determined) return refuse("session.refine failed: " + determined.error(), KORVANIS_OPERATION_FAILED);
  orbits::Orbits working = od::clone_orbits(determined->orbit);
  auto delivered = od::reconstruct_single_orbit(std::move(*determined), session->config.output_representation,
                                                context.ephemeris()->gm());
  if (!delivered) {
    return refuse("session.refine failed: " +
                      od::od_failure_message(od::OdFailure::DifferentialCorrection{std::move(delivered.error())}),
                  KORVANIS_OPERATION_FAILED);
  }
  const auto iterations = static_cast<std::int64_t>(delivered->iterations);
  const double update_norm = delivered->update_norm;
  session->working_orbit = std::move(working);
  session->history.push_back(SessionFit{std::move(*delivered), iterations, update_norm});
  return fill_from_history(session->history.back(), out);
}

int32_t get_history(const KorvanisSession* session, std::size_t index, COdResult* out) {
  if (session == nullptr || out == nullptr) return refuse("null pointer argument");
  const SessionEntry entry(*session);
  if (!entry.held()) return KORVANIS_INVALID_ARGUMENT;
  const std::size_t n = session->history.size();
  if (index >= n) {
    return refuse(text::fill("history index {} out of bounds (history has {})", text::integer(index),
                             text::integer(n)));
  }
  return fill_from_history(session->history[index], out);
}

}  // namespace

}  // namespace korvanis::capi

extern "C" KorvanisSession* korvanis_session_new(const COpticalObservation* obs, size_t n_obs,
                                                 const COdConfig* config) {
  return korvanis::capi::guard("korvanis_session_new", static_cast<KorvanisSession*>(nullptr),
                               [&] { return korvanis::capi::session_new(obs, n_obs, config); });
}

extern "C" void korvanis_session_free(KorvanisSession* session) {
  korvanis::capi::guard_silent([&] { korvanis::capi::session_free(session); });
}

extern "C" size_t korvanis_session_n_observations(const KorvanisSession* session) {
  return korvanis::capi::count_of(session, [](const KorvanisSession& s) { return s.observations.size(); });
}

extern "C" size_t korvanis_session_n_masked(const KorvanisSession* session) {
  return korvanis::capi::count_of(session, korvanis::capi::masked_count);
}

extern "C" size_t korvanis_session_n_active(const KorvanisSession* session) {
  return korvanis::capi::count_of(
      session, [](const KorvanisSession& s) { return s.mask.size() - korvanis::capi::masked_count(s); });
}

extern "C" int32_t korvanis_session_mask(KorvanisSession* session, size_t index) {
  return korvanis::capi::guard("korvanis_session_mask", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::set_mask(session, index, 1, "mask"); });
}

extern "C" int32_t korvanis_session_unmask(KorvanisSession* session, size_t index) {
  return korvanis::capi::guard("korvanis_session_unmask", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::set_mask(session, index, 0, "unmask"); });
}

extern "C" int32_t korvanis_session_unmask_all(KorvanisSession* session) {
  return korvanis::capi::guard("korvanis_session_unmask_all", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::unmask_all(session); });
}

extern "C" uint8_t korvanis_session_is_masked(const KorvanisSession* session, size_t index) {
  return korvanis::capi::is_masked(session, index);
}

extern "C" size_t korvanis_session_history_len(const KorvanisSession* session) {
  return korvanis::capi::count_of(session, [](const KorvanisSession& s) { return s.history.size(); });
}

extern "C" int32_t korvanis_session_diff(const KorvanisSession* session, size_t prior_idx, CSessionDiff* out) {
  return korvanis::capi::guard("korvanis_session_diff", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::diff(session, prior_idx, out); });
}

extern "C" int32_t korvanis_session_refine(KorvanisSession* session, const KorvanisContext* ctx, COdResult* out) {
  return korvanis::capi::guard("korvanis_session_refine", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::session_refine(session, ctx, out); });
}

extern "C" int32_t korvanis_session_get_history(const KorvanisSession* session, size_t index, COdResult* out) {
  return korvanis::capi::guard("korvanis_session_get_history", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::get_history(session, index, out); });
}
