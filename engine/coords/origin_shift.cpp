/*
 * Computes states of one origin relative to another from SPK kernels, in au and au/day, and looks
 * up gravitational parameters. origin_offset_cached sums each origin's fixed chain of legs down to
 * the solar system barycentre and subtracts the two sums, while transform_state_origin asks the
 * kernel set for the pair directly and then rotates the result into the requested frame.
 * origin_offset_cached and origin_gm search the slots of the TransformCache first and write to it
 * after a miss, so both change the cache they are given.
 */
#include "coords/origin_shift.h"

#include <bit>
#include <span>
#include <string>
#include <utility>

#include "text/fault.h"
#include "text/format.h"
#include "text/utf8.h"

namespace korvanis::coords {

namespace {

struct Pair {
  std::int32_t target;
  std::int32_t center;
};

// The fixed (target, center) chain of an origin down to the SSB. Each origin
// walks its own legs only: a kernel holding the reversed pair does not serve.
std::span<const Pair> chain_of(const Origin& origin, std::array<Pair, 2>& asteroid) {
  static constexpr Pair kSun[] = {{10, 0}};
  static constexpr Pair kMercury[] = {{199, 1}, {1, 0}};
  static constexpr Pair kVenus[] = {{299, 2}, {2, 0}};
  static constexpr Pair kEarth[] = {{399, 3}, {3, 0}};
  static constexpr Pair kMoon[] = {{301, 3}, {3, 0}};
  static constexpr Pair kBarycenters[] = {{4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}};
  switch (origin.tag()) {
    // An empty chain leaves the sum in spk_state_between at zero, the barycentre's state relative
    // to itself.
    case OriginTag::SolarSystemBarycenter: return {};
    case OriginTag::Sun: return kSun;
    case OriginTag::Mercury: return kMercury;
    case OriginTag::Venus: return kVenus;
    case OriginTag::Earth: return kEarth;
    case OriginTag::Moon: return kMoon;
    case OriginTag::MarsBarycenter:
    case OriginTag::JupiterBarycenter:
    case OriginTag::SaturnBarycenter:
    case OriginTag::UranusBarycenter:
    case OriginTag::NeptuneBarycenter:
    case OriginTag::PlutoBarycenter:
      // The table follows tag order: MarsBarycenter, tag 6, gives index 0 and the pair (4, 0);
      // PlutoBarycenter, tag 11, gives index 5 and (9, 0).
      return std::span<const Pair>(
          &kBarycenters[static_cast<int>(origin.tag()) - static_cast<int>(OriginTag::MarsBarycenter)], 1);
    // These legs depend on the asteroid number, so they are written to the caller's array, which
    // must outlive the returned span.
    case OriginTag::Asteroid:
      // 32-bit wrap-around, as the NAIF id itself.
      asteroid = {Pair{origin.naif_id(), 10}, Pair{10, 0}};
      return asteroid;
    case OriginTag::Observatory: break;
  }
  fault("no SPK chain for origin " + fmt_origin_debug(origin));
}

// Compares bit patterns, so a NaN epoch matches an identical NaN, while 0.0 and -0.0 count as
// different epochs.
bool same_epoch(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

unsigned checked_slot(unsigned next, const char* memo) {
  if (next > 3) fault(text::fill("TransformCache: {} slot counter {} outside 0 to 3", memo, text::integer(next)));
  return next;
}

// Fills the slots in rotation: after slot 3 the counter returns to 0 and the oldest entry is
// overwritten. origin_gm calls this only when its slot search has failed, so an origin is not
// stored twice.
void remember_gm(TransformCache& cache, const Origin& origin, double gm) {
  const unsigned slot = checked_slot(cache.gm_next, "GM");
  cache.gm_slots[slot] = {origin, gm};
  cache.gm_next = (slot + 1) % 4;
}

std::string code_text(const Origin& origin) {
  const auto& code = origin.observatory_code();
  return text::decode_lossy(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
}

// ICRF -> Galactic, rows applied to ICRF vectors.
constexpr double kGalactic[3][3] = {
    {-0.0548755604, -0.8734370902, -0.4838350155},
    {0.4941094279, -0.44482963, 0.7469822445},
    {-0.867666149, -0.1980763734, 0.4559837762},
};

}  // namespace

State6 km_to_au(const State6& km) {
  State6 au;
  for (int i = 0; i < 3; ++i) {
    au[i] = km[i] / kAuKm;
    au[i + 3] = km[i + 3] / kAuKm * kDaySeconds;
  }
  return au;
}

State6 ecliptic_from_icrf(const State6& s) {
  State6 out;
  // Position and velocity take the same rotation, with no extra velocity term, because the
  // obliquity is constant. The ICRF vector (0, 1, 0) becomes (0, cos, -sin).
  for (int v = 0; v < 6; v += 3) {
    out[v] = s[v];
    out[v + 1] = s[v + 1] * kCosObliquity + s[v + 2] * kSinObliquity;
    out[v + 2] = -s[v + 1] * kSinObliquity + s[v + 2] * kCosObliquity;
  }
  return out;
}

State6 icrf_from_ecliptic(const State6& s) {
  State6 out;
  // Applies the transpose of the rotation in ecliptic_from_icrf: (0, cos, -sin) goes back to y =
  // cos² + sin² = 1 and z = 0.
  for (int v = 0; v < 6; v += 3) {
    out[v] = s[v];
    out[v + 1] = s[v + 1] * kCosObliquity - s[v + 2] * kSinObliquity;
    out[v + 2] = s[v + 1] * kSinObliquity + s[v + 2] * kCosObliquity;
  }
  return out;
}

std::expected<State6, TranslationError> spk_state_between(const Origin& origin, const kernels::SPKSet& spk,
                                                          double epoch) {
  // Has to come before chain_of, which faults on an observatory.
  if (origin.is_observatory()) return std::unexpected(TranslationError{TranslationError::ObservatoryOrigin{origin}});
  std::array<Pair, 2> asteroid;
  State6 sum{};
  // Adds the legs in km and km/s; for the Moon, 301 relative to 3 plus 3 relative to 0. The first
  // absent pair or failed evaluation ends the call, so no partial sum is returned.
  for (const Pair& p : chain_of(origin, asteroid)) {
    const kernels::SpkSegmentList* list = spk.find(p.target, p.center);
    if (list == nullptr) return std::unexpected(TranslationError{TranslationError::MissingSegment{p.target, p.center}});
    const auto leg = list->state(epoch);
    if (!leg) return std::unexpected(TranslationError{TranslationError::Spk{leg.error()}});
    for (int i = 0; i < 6; ++i) sum[i] += (*leg)[i];
  }
  return sum;
}

std::expected<State6, TransformError> origin_offset_cached(TransformCache& cache, const Origin& from,
                                                           const Origin& to, double epoch) {
  // A hit needs the same ordered pair and is answered before the null check, so it works without a
  // kernel set. The key does not include the kernel set, so a slot holds good only for the set
  // that filled it.
  for (const auto& slot : cache.translation_slots) {
    if (slot.from == from && slot.to == to && same_epoch(slot.epoch, epoch)) return slot.offset;
  }
  if (cache.spk == nullptr) return std::unexpected(TransformError(TransformError::MissingSPK{from, to}));
  const auto a = spk_state_between(from, *cache.spk, epoch);
  if (!a) return std::unexpected(TransformError(TransformError::Translation{a.error()}));
  const auto b = spk_state_between(to, *cache.spk, epoch);
  if (!b) return std::unexpected(TransformError(TransformError::Translation{b.error()}));
  State6 km;
  // The result is from relative to to. For Earth and Sun it is (Earth - SSB) - (Sun - SSB), which
  // turns an Earth-centred state into a Sun-centred one when added.
  for (int i = 0; i < 6; ++i) km[i] = (*a)[i] - (*b)[i];
  const State6 offset = km_to_au(km);

  const unsigned slot = checked_slot(cache.translation_next, "translation");
  cache.translation_slots[slot] = {from, to, epoch, offset};
  cache.translation_next = (slot + 1) % 4;
  return offset;
}

std::expected<double, TransformError> origin_gm(TransformCache& cache, const Origin& origin) {
  for (const auto& slot : cache.gm_slots) {
    if (slot.origin == origin) return slot.gm;
  }
  // A direct table entry wins, even for the barycentre; the sum below is used only when there is
  // none.
  if (const auto gm = gm_of_origin(cache.gm_table, origin)) {
    remember_gm(cache, origin, *gm);
    return *gm;
  }
  if (origin != Origin::SolarSystemBarycenter) {
    return std::unexpected(TransformError(TransformError::MissingGravitationalParameter{origin}));
  }
  // Sun, Mercury, Venus, Earth, Moon, then the barycentres of Mars to Pluto.
  // Starting at -0 keeps an empty sum from counting as positive.
  static constexpr std::int32_t kMajorBodies[] = {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9};
  double sum = -0.0;
  // Bodies absent from the table are skipped, so a table holding only the Sun yields the Sun's
  // value.
  for (const std::int32_t id : kMajorBodies) {
    if (const auto gm = cache.gm_table.get(id)) sum += *gm;
  }
  // Written as a negation so that a NaN sum falls back to the Sun's value too, as zero and
  // negative sums do.
  if (!(sum > 0.0)) {
    const auto sun = gm_of_origin(cache.gm_table, Origin::Sun);
    if (!sun) return std::unexpected(TransformError(TransformError::MissingGravitationalParameter{Origin::Sun}));
    sum = *sun;
  }
  remember_gm(cache, origin, sum);
  return sum;
}

// The target is tested before the center, so with two observatories the target is the one
// reported.
std::expected<void, BodyStateError> check_origin_naif_ids(const Origin& target, const Origin& center, Frame frame) {
  if (target.is_observatory()) {
    return std::unexpected(BodyStateError{BodyStateError::TargetObservatory{code_text(target)}});
  }
  if (center.is_observatory()) {
    return std::unexpected(BodyStateError{BodyStateError::CenterObservatory{code_text(center)}});
  }
  if (frame == Frame::ITRF93) {
    return std::unexpected(BodyStateError{BodyStateError::UnsupportedFrameRotation{Frame::ICRF, Frame::ITRF93}});
  }
  return {};
}

std::expected<BodyState, BodyStateError> transform_state_origin(const kernels::SPKSet& spk, const Origin& target,
                                                                const Origin& center, time::Epoch t, Frame frame) {
  // Must run before the naif_id calls below, which fault on an observatory.
  if (auto ok = check_origin_naif_ids(target, center, frame); !ok) return std::unexpected(std::move(ok.error()));
  const double m = t.mjd_tdb();
  const auto km = spk.state(target.naif_id(), center.naif_id(), m);
  if (!km) return std::unexpected(BodyStateError{BodyStateError::Spk{km.error()}});
  const State6 s = km_to_au(*km);

  State6 out;
  switch (frame) {
    case Frame::ICRF:
      out = s;
      break;
    case Frame::EclipticJ2000:
      out = ecliptic_from_icrf(s);
      break;
    case Frame::Galactic:
      for (int v = 0; v < 6; v += 3) {
        for (int r = 0; r < 3; ++r) {
          out[v + r] = kGalactic[r][0] * s[v] + kGalactic[r][1] * s[v + 1] + kGalactic[r][2] * s[v + 2];
        }
      }
      break;
    case Frame::ITRF93:  // refused by the pre-check already
      return std::unexpected(BodyStateError{BodyStateError::UnsupportedFrameRotation{Frame::ICRF, Frame::ITRF93}});
    default:
      fault("transform_state_origin: frame code " + text::integer(static_cast<int>(frame)) + " out of range");
  }
  return BodyState{t, center, out, frame};
}

}  // namespace korvanis::coords
