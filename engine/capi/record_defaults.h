// The "not set" rule of numeric fields in C request records.
#pragma once

namespace korvanis::capi {

// A value that is not > 0 (NaN included) keeps the default.
inline double positive_or(double value, double fallback) { return value > 0.0 ? value : fallback; }

}  // namespace korvanis::capi
