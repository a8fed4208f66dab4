#include "coords/observation_geometry.h"

#include <string>
#include <string_view>

#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::coords {

void check_observer_state(const ObserverState& observer) {
  if (observer.frame != Frame::ICRF) {
    fault(text::fill("Observer::position requires ICRF state (got {}); call .transform(Frame::ICRF, "
                     "Origin::SolarSystemBarycenter, &spk) first",
                     fmt_frame_debug(observer.frame)));
  }
  if (observer.origin != Origin::SolarSystemBarycenter) {
    fault(text::fill("Observer::position requires SSB-relative state (got {}); call .transform(Frame::ICRF, "
                     "Origin::SolarSystemBarycenter, &spk) first",
                     fmt_origin_debug(observer.origin)));
  }
}

void check_topocentric_inputs(Frame target_frame, const Origin& target_origin, const ObserverState& observer) {
  if (target_frame != Frame::ICRF) {
    fault(text::fill("topocentric_from_aberrated requires an ICRF aberrated state (got {})",
                     fmt_frame_debug(target_frame)));
  }
  if (target_origin != Origin::SolarSystemBarycenter) {
    fault(text::fill("topocentric_from_aberrated requires an SSB-relative aberrated state (got {})",
                     fmt_origin_debug(target_origin)));
  }
  check_observer_state(observer);
  const std::string_view code(reinterpret_cast<const char*>(observer.code.data()), observer.code.size());
  if (!text::is_utf8(code)) fault("observatory code is valid UTF-8");
}

}  // namespace korvanis::coords
