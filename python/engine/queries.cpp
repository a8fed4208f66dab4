/*
 * Asks the engine for body states, observer states and coordinate transforms, and converts between
 * the wrapper's rows and the C records. Each query converts its input first, makes one engine
 * call, checks the status and only then reads the output. State and observer arrays come from the
 * engine and are released by a guard, while transform_states supplies its own output buffer.
 * Frame, origin and representation codes are checked on the way back, and the first bad record
 * fails the whole query, with no partial list returned.
 */
#include "queries.h"

#include <cstring>

#include "engine_api.h"
#include "text.h"

namespace korvanis {

Result<std::vector<BodyState>> get_states(const KorvanisContext* context, Body target, Body center,
                                          const std::vector<Epoch>& epochs, int32_t frame) {
  auto tdb = epochs_to_mjd_tdb(epochs);
  if (!tdb) return std::unexpected(std::move(tdb.error()));
  // The engine wants a valid pointer even for no epochs.
  const double none = 0.0;
  const EngineApi& api = engine_api();
  CStateResult result{};
  const int32_t status = api.korvanis_get_states(context, target.naif_id(), center.naif_id(),
                                                 tdb->empty() ? &none : tdb->data(), tdb->size(),
                                                 static_cast<uint32_t>(frame), &result);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  // Set up before the loop because the loop can return early on a bad record; the engine's array
  // is then released on those paths too. The rows are copied out, so they do not depend on it.
  FreeOnExit guard{result, api.korvanis_state_result_free};
  std::vector<BodyState> out;
  // A null array after a successful call is an empty answer and not an error.
  if (result.states == nullptr) return out;
  out.reserve(result.count);
  for (std::size_t i = 0; i < result.count; ++i) {
    const CState& c = result.states[i];
    auto origin = Body::from_naif_id(c.center_naif_id);
    if (!origin)
      return std::unexpected(Error::own("C ABI returned unknown NAIF id for origin: " + std::to_string(c.center_naif_id)));
    if (c.frame > 2) return std::unexpected(Error::own("unknown frame code: " + std::to_string(c.frame)));
    BodyState s;
    s.epoch_mjd_tdb = c.epoch_mjd_tdb;
    s.origin = *origin;
    std::memcpy(s.state.data(), c.state, sizeof c.state);
    s.frame = static_cast<int32_t>(c.frame);
    out.push_back(s);
  }
  return out;
}

// The pointer list borrows the buffers of the strings in codes, so those strings must stay
// unchanged until the engine call returns.
Result<std::vector<ObserverState>> get_observers(const KorvanisContext* context, const std::vector<std::string>& codes,
                                                 const std::vector<Epoch>& epochs, int32_t frame, Body origin) {
  std::vector<const char*> pointers;
  pointers.reserve(codes.size() + 1);
  for (const std::string& c : codes) {
    // The engine sees a C string, which ends at the first NUL. A code made of F5, NUL and 1 would
    // arrive as F5 and could name another station, so it is refused.
    if (c.find('\0') != std::string::npos) return std::unexpected(Error::own("observatory code has NUL byte"));
    pointers.push_back(c.c_str());
  }
  auto tdb = epochs_to_mjd_tdb(epochs);
  if (!tdb) return std::unexpected(std::move(tdb.error()));
  // Valid pointers even for empty lists.
  const double none = 0.0;
  // With no codes the engine gets the address of this one null entry and a count of 0.
  const char* no_code = nullptr;
  const EngineApi& api = engine_api();
  CObserverResult result{};
  const int32_t status = api.korvanis_get_observers(context, pointers.empty() ? &no_code : pointers.data(),
                                                    pointers.size(), tdb->empty() ? &none : tdb->data(), tdb->size(),
                                                    static_cast<uint32_t>(frame), origin.naif_id(), &result);
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  FreeOnExit guard{result, api.korvanis_observer_result_free};
  std::vector<ObserverState> out;
  if (result.observers == nullptr) return out;
  out.reserve(result.count);
  for (std::size_t i = 0; i < result.count; ++i) {
    const CObserverState& c = result.observers[i];
    if (c.frame > 2) return std::unexpected(Error::own("unknown frame code: " + std::to_string(c.frame)));
    auto body = Body::from_naif_id(c.origin_naif_id);
    if (!body)
      return std::unexpected(
          Error::own("libkorvanis returned an unknown origin NAIF id: " + std::to_string(c.origin_naif_id)));
    ObserverState s;
    s.obs_code = station_code_from_c(c.obs_code);
    s.epoch = c.epoch_mjd_tdb;
    s.origin = *body;
    std::memcpy(s.state.data(), c.state, sizeof c.state);
    s.frame = static_cast<int32_t>(c.frame);
    // -1 stands for no observing night on the C side and becomes an empty optional here;
    // observer_requests_to_c maps it back.
    if (c.observing_night != -1) s.observing_night = c.observing_night;
    out.push_back(std::move(s));
  }
  return out;
}

// The opposite direction to the loop in get_observers. Each epoch is converted to TDB from its
// observer's own scale, and the first code or epoch that cannot be converted ends the list.
Result<std::vector<CObserverState>> observer_requests_to_c(const std::vector<ObserverState>& observers) {
  std::vector<CObserverState> out;
  out.reserve(observers.size());
  for (const ObserverState& o : observers) {
    CObserverState c{};
    if (auto code = observatory_code_to_c(o.obs_code, c.obs_code); !code)
      return std::unexpected(std::move(code.error()));
    auto epoch = epoch_to_mjd_tdb(o.epoch_scale, o.epoch);
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    c.epoch_mjd_tdb = *epoch;
    std::memcpy(c.state, o.state.data(), sizeof c.state);
    c.observing_night = o.observing_night.value_or(-1);
    c.frame = static_cast<uint32_t>(o.frame);
    c.origin_naif_id = o.origin.naif_id();
    out.push_back(c);
  }
  return out;
}

// Without a covariance the matrix stays zero and has_covariance stays 0; the flag is what tells a
// missing matrix from one that is all zeros.
CoordinateState coordinate_state_to_c(const CoordinateRow& row) {
  CoordinateState c{};
  c.epoch_mjd_tdb = row.epoch_mjd_tdb;
  std::memcpy(c.elements, row.elements.data(), sizeof c.elements);
  if (row.covariance) {
    std::memcpy(c.covariance, row.covariance->data(), sizeof c.covariance);
    c.has_covariance = 1;
  }
  c.representation = row.representation;
  c.frame = row.frame;
  c.origin = row.origin.naif_id();
  return c;
}

Result<CoordinateRow> coordinate_state_from_c(const CoordinateState& c) {
  // The codes are signed in this record, so both ends of the range are tested; the frame codes in
  // the state results above need only the upper test.
  if (c.representation < 0 || c.representation > 3)
    return std::unexpected(Error::own("unknown representation code: " + std::to_string(c.representation)));
  if (c.frame < 0 || c.frame > 2) return std::unexpected(Error::own("unknown frame code: " + std::to_string(c.frame)));
  auto origin = Body::from_naif_id(c.origin);
  if (!origin) return std::unexpected(Error::own("C ABI returned unknown NAIF id for origin: " + std::to_string(c.origin)));
  CoordinateRow row;
  row.epoch_mjd_tdb = c.epoch_mjd_tdb;
  std::memcpy(row.elements.data(), c.elements, sizeof c.elements);
  if (c.has_covariance != 0) {
    // The optional must hold an array before the copy, because writing through an empty one is
    // undefined.
    row.covariance.emplace();
    std::memcpy(row.covariance->data(), c.covariance, sizeof c.covariance);
  }
  row.representation = c.representation;
  row.frame = c.frame;
  row.origin = *origin;
  return row;
}

// Gives one output row per input row, in the same order. An empty input returns before the engine
// is called.
Result<std::vector<CoordinateRow>> transform_states(const KorvanisContext* context, const std::vector<CoordinateRow>& rows,
                                                    int32_t representation, int32_t frame, Body origin) {
  std::vector<CoordinateRow> out;
  if (rows.empty()) return out;
  std::vector<CoordinateState> in;
  in.reserve(rows.size());
  for (const CoordinateRow& r : rows) in.push_back(coordinate_state_to_c(r));
  // The engine writes into this buffer, which therefore has its full size before the call and
  // needs no engine free afterwards.
  std::vector<CoordinateState> result(rows.size(), CoordinateState{});
  const int32_t status = engine_api().korvanis_transform_coordinates(context, in.data(), in.size(), representation,
                                                                     frame, origin.naif_id(), result.data());
  if (status != 0) return std::unexpected(Error::from_last_error(status));
  out.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    auto row = coordinate_state_from_c(result[i]);
    // Adds the position, counted from 0, to the message: a bad frame code of 7 in the third row
    // reads "batch element 2: unknown frame code: 7".
    if (!row) return std::unexpected(Error::own("batch element " + std::to_string(i) + ": " + row.error().message));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace korvanis
