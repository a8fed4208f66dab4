// An allocation that fails while korvanis_read_ades reads reports the
// out-of-memory status with its text, never a panic. This program's
// allocations go through the operator new below, which refuses requests above
// a limit while a test sets one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "korvanis.h"

namespace {
std::atomic<std::size_t> refuse_above{0};  // 0: no limit

void* allocate(std::size_t n) {
  const std::size_t limit = refuse_above.load(std::memory_order_relaxed);
  if (limit != 0 && n > limit) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ObservationTextAllocation, AFailedRecordListIsOutOfMemory) {
  std::string ades = "permID|stn|obsTime|ra|dec\n";
  std::string mpc;
  for (int i = 0; i < 4000; ++i) {
    ades += "433|568|2016-08-25T11:00:00Z|10.5|5.25\n";
    mpc += "00433         C2023 01 06.44375 05 08 01.5  +22 33 44.5          12.1 GV     568\n";
  }
  for (const std::string* text : {&ades, &mpc}) {
    COpticalObservation* obs = nullptr;
    CRadarObservation* radar = nullptr;
    std::size_t n_obs = 0, n_radar = 0;
    // Room for the text itself, not for thousands of records.
    refuse_above = 1 << 20;
    const int32_t status = korvanis_read_ades(text->c_str(), &obs, &n_obs, &radar, &n_radar);
    refuse_above = 0;
    EXPECT_EQ(status, KORVANIS_ALLOCATION_FAILED);
    EXPECT_STREQ(korvanis_last_error(), "allocation failed for observations array");
    EXPECT_EQ(obs, nullptr);
    // Without the limit the same text reads.
    ASSERT_EQ(korvanis_read_ades(text->c_str(), &obs, &n_obs, &radar, &n_radar), KORVANIS_OK) << korvanis_last_error();
    EXPECT_EQ(n_obs, 4000u);
    korvanis_observations_free(obs, n_obs);
  }
}

}  // namespace
