// Sessions for C hosts: one object's observations, converted and copied once,
// with a mask byte per observation and the history of its fits. Refits are
// added with the determination entry points; this file holds the shell that
// creates a session, masks and unmasks, and compares fits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "capi/error_state.h"
#include "capi/guard.h"
#include "capi/observation_records.h"
#include "capi/od_config.h"
#include "korvanis.h"
#include "od/config.h"
#include "od/result.h"
#include "text/format.h"

// One fit of a session with the solver numbers the comparison reads.
struct SessionFit {
  korvanis::od::ODResult result;
  std::int64_t iterations = 0;
  double update_norm = 0.0;
};

struct KorvanisSession {
  korvanis::od::ODConfig config;
  std::vector<korvanis::observations::OpticalObservation> observations;  // never changes
  std::vector<std::uint8_t> mask;                                        // 1 masked, 0 active
  std::vector<SessionFit> history;                                       // oldest first, never shortened
};

namespace korvanis::capi {

namespace {

KorvanisSession* session_new(const COpticalObservation* obs, std::size_t n_obs, const COdConfig* config) {
  if (obs == nullptr || config == nullptr || n_obs == 0) {
    set_last_error("null pointer argument");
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

std::size_t n_masked(const KorvanisSession* session) {
  if (session == nullptr) return 0;
  return std::accumulate(session->mask.begin(), session->mask.end(), std::size_t{0});
}

int32_t set_mask(KorvanisSession* session, std::size_t index, std::uint8_t value, const char* verb) {
  if (session == nullptr) return refuse("null session");
  if (index >= session->mask.size()) {
    return refuse(text::fill("{} index {} out of bounds (session has {} observations)", verb, text::integer(index),
                             text::integer(session->mask.size())));
  }
  session->mask[index] = value;
  return KORVANIS_OK;
}

int32_t unmask_all(KorvanisSession* session) {
  if (session == nullptr) return refuse("null session");
  std::fill(session->mask.begin(), session->mask.end(), std::uint8_t{0});
  return KORVANIS_OK;
}

int32_t diff(const KorvanisSession* session, std::size_t prior_idx, CSessionDiff* out) {
  if (session == nullptr || out == nullptr) return refuse("null pointer argument");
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

}  // namespace

}  // namespace korvanis::capi

extern "C" KorvanisSession* korvanis_session_new(const COpticalObservation* obs, size_t n_obs,
                                                 const COdConfig* config) {
  return korvanis::capi::guard("korvanis_session_new", static_cast<KorvanisSession*>(nullptr),
                               [&] { return korvanis::capi::session_new(obs, n_obs, config); });
}

extern "C" void korvanis_session_free(KorvanisSession* session) { delete session; }

extern "C" size_t korvanis_session_n_observations(const KorvanisSession* session) {
  return session == nullptr ? 0 : session->observations.size();
}

extern "C" size_t korvanis_session_n_masked(const KorvanisSession* session) {
  return korvanis::capi::n_masked(session);
}

extern "C" size_t korvanis_session_n_active(const KorvanisSession* session) {
  return session == nullptr ? 0 : session->mask.size() - korvanis::capi::n_masked(session);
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
  if (session == nullptr || index >= session->mask.size()) return 255;
  return session->mask[index];
}

extern "C" size_t korvanis_session_history_len(const KorvanisSession* session) {
  return session == nullptr ? 0 : session->history.size();
}

extern "C" int32_t korvanis_session_diff(const KorvanisSession* session, size_t prior_idx, CSessionDiff* out) {
  return korvanis::capi::guard("korvanis_session_diff", int32_t{KORVANIS_PANIC},
                               [&] { return korvanis::capi::diff(session, prior_idx, out); });
}
