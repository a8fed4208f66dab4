// The handle check the exports taking a BuiltSystem run first, on handles made
// through the C interface; and construction over kernels the builder refuses.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capi/builtsystem.h"
#include "capi/context_handle.h"
#include "data/context.h"
#include "kernels/spk.h"
#include "korvanis.h"
#include "sample_context.h"
#include "support/daf_writer.h"

namespace korvanis::capi {
namespace {

namespace fs = std::filesystem;
using coords::Frame;
using forces::ForceModelTier;
using testing::ContextPtr;
using testing::kDataDir;
using testing::kSample;
using testing::minimal_context;

// Makes handles through the C interface, runs check_builtsystem on them against a requested key,
// and compares the status and the stored error text. `handle` builds, `request` describes the
// call, and `checked` runs the check and stores its failure as the last error. Together the cases
// fix the order of refusals: an automatic force model first, then a foreign or stale handle, then
// the key's frame, tier and divisor. The final test leaves the check aside and builds over a
// segment type that the builder refuses.
constexpr const char* kForeignText =
    "BuiltSystem was not built from this context's ephemeris data — rebuild the handle after loading a new context "
    "or any kernel";

// Lets unique_ptr release a handle through the exported function, also when an ASSERT leaves the
// test early.
struct HandleDeleter {
  void operator()(KorvanisBuiltSystem* h) const { korvanis_builtsystem_free(h); }
};
using HandlePtr = std::unique_ptr<KorvanisBuiltSystem, HandleDeleter>;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a failure
// the pointer is empty, so callers assert on it before following it.
HandlePtr handle(KorvanisContext* ctx, ForceModelTier tier, Frame frame, double divisor = 1000.0) {
  KorvanisBuiltSystem* h = nullptr;
  EXPECT_EQ(korvanis_builtsystem_new(ctx, static_cast<int32_t>(tier), coords::frame_code(frame), &h, divisor),
            KORVANIS_OK)
      << korvanis_last_error();
  return HandlePtr(h);
}

// The status of the check, with its text stored as the last error.
int32_t checked(KorvanisContext* ctx, const KorvanisBuiltSystem& h, const HandleRequest& request) {
  // Takes the handle by reference and the engine's context out of the C one, as the check works
  // below the C interface.
  auto ok = check_builtsystem(*engine_context(ctx), h, request);
  // Only a failure writes the last error. A pass leaves the earlier text alone, which
  // KeyFieldsInTheirOrder tests.
  return ok ? KORVANIS_OK : report_handle_failure(ok.error());
}

// The default divisor equals that of `handle`, so leaving it out on both sides gives matching
// keys.
HandleRequest request(ForceModelTier tier, Frame frame, double divisor = 1000.0, bool automatic = false) {
  return HandleRequest{forces::SystemKey{tier, frame, divisor}, automatic};
}

// The first words stand twice in the real message, once as a prefix and once in the inner text, so
// the repetition must stay.
std::string mismatch(const std::string& field) {
  return "BuiltSystem key mismatch: BuiltSystem key mismatch (" + field +
         "); rebuild the handle for the new force model / frame / divisor.";
}

// One handle at Basic, ICRF and 250 meets requests that differ in one or more fields. Where
// several differ, the expected status names the one compared first.
TEST(BuiltSystemCheck, KeyFieldsInTheirOrder) {
  ContextPtr ctx = minimal_context();
  ASSERT_TRUE(ctx);
  HandlePtr h = handle(ctx.get(), ForceModelTier::Basic, Frame::ICRF, 250.0);
  ASSERT_TRUE(h);
  const double nan = std::nan("");
  struct Case {
    HandleRequest request;
    int32_t status;
    std::string text;
  };
  // The third request differs in all three fields and is refused for its frame; the fifth differs
  // in tier and divisor and is refused for its tier. A NaN divisor is not replaced by 1000 here,
  // as it is at construction, but reported as a mismatch.
  const std::vector<Case> cases = {
      {request(ForceModelTier::Basic, Frame::ICRF, 250.0), KORVANIS_OK, ""},
      {request(ForceModelTier::Basic, Frame::EclipticJ2000, 250.0), KORVANIS_BUILTSYSTEM_FRAME_MISMATCH,
       mismatch("frame: the BuiltSystem was built in ICRF but the call's config.frame is EclipticJ2000")},
      // The frame is named first when the tier differs too.
      {request(ForceModelTier::Standard, Frame::Galactic, 1.0), KORVANIS_BUILTSYSTEM_FRAME_MISMATCH,
       mismatch("frame: the BuiltSystem was built in ICRF but the call's config.frame is Galactic")},
      {request(ForceModelTier::Standard, Frame::ICRF, 250.0), KORVANIS_BUILTSYSTEM_FORCE_MODEL_MISMATCH,
       mismatch("force model: the BuiltSystem was built at Basic but the call's config requests Standard")},
      {request(ForceModelTier::Approximate, Frame::ICRF, 1.0), KORVANIS_BUILTSYSTEM_FORCE_MODEL_MISMATCH,
       mismatch("force model: the BuiltSystem was built at Basic but the call's config requests Approximate")},
      {request(ForceModelTier::Basic, Frame::ICRF, 1000.0), KORVANIS_BUILTSYSTEM_DIVISOR_MISMATCH,
       mismatch("encounter_timescale_divisor: the BuiltSystem froze 250 but the call's config requests 1000")},
      {request(ForceModelTier::Basic, Frame::ICRF, 250.5), KORVANIS_BUILTSYSTEM_DIVISOR_MISMATCH,
       mismatch("encounter_timescale_divisor: the BuiltSystem froze 250 but the call's config requests 250.5")},
      {request(ForceModelTier::Basic, Frame::ICRF, nan), KORVANIS_BUILTSYSTEM_DIVISOR_MISMATCH,
       mismatch("encounter_timescale_divisor: the BuiltSystem froze 250 but the call's config requests NaN")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // All pointers are null, so the call fails and stores "null pointer argument", the text
    // expected after a passing case.
    korvanis_builtsystem_new(nullptr, 0, 0, nullptr, 0.0);  // leaves a text that a pass must not touch
    EXPECT_EQ(checked(ctx.get(), *h, cases[i].request), cases[i].status);
    EXPECT_EQ(korvanis_last_error(), cases[i].status == KORVANIS_OK ? "null pointer argument" : cases[i].text);
  }
}

TEST(BuiltSystemCheck, AnAutomaticForceModelIsRefusedBeforeAnythingElse) {
  ContextPtr ctx = minimal_context(), other = minimal_context();
  ASSERT_TRUE(ctx && other);
  HandlePtr h = handle(ctx.get(), ForceModelTier::Approximate, Frame::EclipticJ2000);
  ASSERT_TRUE(h);
  // The request fits the handle's key exactly. For `ctx` the automatic flag is the only ground for
  // refusal; for `other` the handle is foreign too, and the flag must still be reported.
  for (KorvanisContext* c : {ctx.get(), other.get()}) {
    EXPECT_EQ(checked(c, *h, request(ForceModelTier::Approximate, Frame::EclipticJ2000, 1000.0, true)),
              KORVANIS_AUTO_FORCE_MODEL_WITH_HANDLE);
    EXPECT_EQ(std::string(korvanis_last_error()),
              "ODConfig::auto_force_model cannot be combined with a pre-built force-model handle: the fit re-picks "
              "its own force-model tier part-way through, and no frozen handle can follow it — the handle would be "
              "dropped mid-fit and every solve would reassemble the force model while this call reported success. "
              "Clear auto_force_model and freeze the handle at the tier you want, or drop the handle and call the "
              "one-shot entry point, which selects the tier freely.");
  }
}

TEST(BuiltSystemCheck, AHandleOfAnotherContextIsForeign) {
  // Two contexts over the same files still hold kernels of their own.
  ContextPtr ctx = minimal_context(), other = minimal_context();
  ASSERT_TRUE(ctx && other);
  HandlePtr h = handle(ctx.get(), ForceModelTier::Approximate, Frame::ICRF);
  ASSERT_TRUE(h);
  // Foreign comes before the key.
  EXPECT_EQ(checked(other.get(), *h, request(ForceModelTier::Standard, Frame::EclipticJ2000)),
            KORVANIS_FOREIGN_BUILTSYSTEM);
  EXPECT_STREQ(korvanis_last_error(), kForeignText);
  // The same handle passes with its own context, so the refusal above came from the context asked
  // and not from the handle.
  EXPECT_EQ(checked(ctx.get(), *h, request(ForceModelTier::Approximate, Frame::ICRF)), KORVANIS_OK);
}

TEST(BuiltSystemCheck, AHandleThatMissesTheCurrentKernelsIsForeign) {
  // A handle current by its generation but holding other kernels than the
  // context's snapshot: built on a snapshot that a load was replacing.
  ContextPtr ctx = minimal_context();
  ASSERT_TRUE(ctx);
  HandlePtr h = handle(ctx.get(), ForceModelTier::Approximate, Frame::ICRF);
  ASSERT_TRUE(h);
  // A copy with equal contents but its own address. Its refusal shows that kernels are matched by
  // identity, not by what they hold.
  const auto other = std::make_shared<const kernels::SPKSet>(*h->core->system.spk);
  const auto orientation = std::make_shared<const kernels::BpcSet>();
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas below capture nothing; the new sets
    // are passed in as arguments.
    void (*change)(forces::BuiltSystemCore&, const std::shared_ptr<const kernels::SPKSet>&,
                   const std::shared_ptr<const kernels::BpcSet>&);
  };
  const Case cases[] = {
      {"spk", [](forces::BuiltSystemCore& c, const auto& spk, const auto&) { c.system.spk = spk; }},
      {"gm",
       [](forces::BuiltSystemCore& c, const auto&, const auto&) {
         // Copied in place, so again only the address differs.
         c.system.gm_table = std::make_shared<const kernels::GmTable>(*c.system.gm_table);
       }},
      {"orientation", [](forces::BuiltSystemCore& c, const auto&, const auto& bpc) { c.system.orientation = bpc; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handle's core is shared and const, so each case changes a copy. The copy keeps the
    // generation, which is why the expected status is foreign and not stale.
    forces::BuiltSystemCore core = *h->core;
    c.change(core, other, orientation);
    // Members are given in order: the original manifest, then the changed core. Just one kernel
    // pointer differs from the valid handle in each case.
    const KorvanisBuiltSystem changed{h->manifest, std::make_shared<const forces::BuiltSystemCore>(std::move(core))};
    EXPECT_EQ(checked(ctx.get(), changed, request(ForceModelTier::Approximate, Frame::ICRF)),
              KORVANIS_FOREIGN_BUILTSYSTEM);
    EXPECT_STREQ(korvanis_last_error(), kForeignText);
  }
}

TEST(BuiltSystemCheck, ALoadMakesEveryEarlierHandleStale) {
  ContextPtr ctx = minimal_context();
  ASSERT_TRUE(ctx);
  HandlePtr first = handle(ctx.get(), ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(first);
  // The two {} places take the generation at construction and the current one, in that order.
  const std::string stale_text =
      "BuiltSystem is stale: stale ephemeris data: the BuiltSystem was built at generation {} but its source "
      "EphemerisData is now at generation {} (a load_* mutated it after the handle was built). Rebuild the handle "
      "so it sees the current kernels.";
  auto stale = [&](int built, int now) {
    std::string t = stale_text;
    // The first replacement uses up the first {}, so the same search finds the second one on the
    // next line. stale(0, 2) thus reads "at generation 0" and later "at generation 2".
    t.replace(t.find("{}"), 2, std::to_string(built));
    t.replace(t.find("{}"), 2, std::to_string(now));
    return t;
  };

  // Through the C interface, then through the engine directly.
  ASSERT_EQ(korvanis_context_with_spk(ctx.get(), (kDataDir / "sb441-n16.bsp").c_str()), KORVANIS_OK)
      << korvanis_last_error();
  // Built after one load, so at generation 1.
  HandlePtr second = handle(ctx.get(), ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(second);
  // A second load, made below the C interface, must count as well. It takes the context to
  // generation 2 and makes `second` stale too.
  ASSERT_TRUE(data::context_load_spk(*engine_context(ctx.get()), kSample / "de405.bsp"));

  const HandleRequest same = request(ForceModelTier::Basic, Frame::ICRF);
  EXPECT_EQ(checked(ctx.get(), *first, same), KORVANIS_BUILTSYSTEM_STALE);
  // The context starts at generation 0, where `first` was built, and has had two loads since.
  EXPECT_EQ(korvanis_last_error(), stale(0, 2));
  // Stale comes before the key.
  EXPECT_EQ(checked(ctx.get(), *second, request(ForceModelTier::Standard, Frame::Galactic)),
            KORVANIS_BUILTSYSTEM_STALE);
  EXPECT_EQ(korvanis_last_error(), stale(1, 2));

  // Rebuilding is the way out of staleness: the same request passes with a handle made after the
  // last load.
  HandlePtr fresh = handle(ctx.get(), ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(checked(ctx.get(), *fresh, same), KORVANIS_OK);
}

// ---- construction over kernels the builder refuses ---------------------------

TEST(BuiltSystemNew, APerturberSegmentTheStateCacheCannotHoldIsABuildError) {
  ContextPtr ctx = minimal_context();
  ASSERT_TRUE(ctx);
  // Ten days of the Sun about the barycentre as a Hermite (type 13) segment.
  testing::DafWriter writer(testing::DafWriter::Kind::Spk);
  // Seconds past J2000, which is MJD 51544.5: (60000 - 51544.5) * 86400 = 730555200. The end lies
  // 864000 seconds later, at MJD 60010.
  const double start = (60000.0 - 51544.5) * 86400.0, end = start + 10 * 86400.0;
  std::vector<std::array<double, 6>> states;
  std::vector<double> epochs;
  for (int i = 0; i < 8; ++i) {
    // Dividing by 7 puts the first of the eight epochs on the start and the last on the end, so
    // the states cover the whole segment.
    epochs.push_back(start + (end - start) * i / 7.0);
    // Made-up positions, at rest. The refusal rests on the segment's type, so they need not be the
    // Sun's.
    states.push_back({1.0e5 + i, 2.0e5, 3.0e5, 0.0, 0.0, 0.0});
  }
  // Target 10 about centre 0, type 13, the numbers that the error text below repeats.
  writer.add_spk(10, 0, 1, 13, start, end, testing::type13_words(states, epochs, 3));
  const fs::path file = writer.write(testing::scratch_path("builtsystem_sun_hermite.bsp"));
  // The load must succeed: the type is refused only when a system is built from it.
  ASSERT_EQ(korvanis_context_with_spk(ctx.get(), file.c_str()), KORVANIS_OK) << korvanis_last_error();

  KorvanisBuiltSystem* h = nullptr;
  EXPECT_EQ(korvanis_builtsystem_new(ctx.get(), 0, 0, &h, 1000.0), KORVANIS_OPERATION_FAILED);
  // A failed build leaves the output as it was, here null, so there is nothing to free.
  EXPECT_EQ(h, nullptr);
  // The message gives the span in days, turning the segment's seconds back into MJD 60000 and
  // 60010.
  EXPECT_EQ(std::string(korvanis_last_error()),
            "System build error: The SPK segment of (target=10, center=0) covering MJD TDB 60000 to 60010 for "
            "configured perturber 'Sun' is of type 13; perturber states are read from Chebyshev (type 2) segments "
            "only.");
}

}  // namespace
}  // namespace korvanis::capi
