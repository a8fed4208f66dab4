// A C context over the sample DE405 kernel and its GM table alone, released
// with its owner.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "korvanis.h"
#include "support/sample_data.h"

namespace korvanis::testing {

struct ContextDeleter {
  void operator()(KorvanisContext* c) const { korvanis_context_free(c); }
};
using ContextPtr = std::unique_ptr<KorvanisContext, ContextDeleter>;

inline ContextPtr minimal_context() {
  ContextPtr ctx(korvanis_context_new_minimal((kSample / "de405.bsp").c_str(), (kSample / "gm_de405.tpc").c_str()));
  EXPECT_TRUE(ctx) << korvanis_last_error();
  return ctx;
}

}  // namespace korvanis::testing
