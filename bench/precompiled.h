// Headers that most benchmark programs include, compiled once per build.
// allocation_counter.h stays out: it replaces operator new in the programs
// that count allocations, and only in those.
#pragma once
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/context.h"
#include "data/context_system.h"
#include "ephemerides/optical.h"
#include "forces/propagation_context.h"
#include "integrators/driver.h"
#include "math/jet.h"
#include "propagation/batch.h"
#include "time/iso.h"
