// An allocation that fails while korvanis_read_ades reads reports the
// out-of-memory status with its text, never a panic; a reader's room is
// bounded by its text, whatever the text claims. This program's
// allocations go through the operator new below, which refuses requests above
// a limit while a test sets one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <unistd.h>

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

// Every line end of an orbit table claims a record: a text of line ends alone
// reads within room for a few times its size, as it does with no limit.
TEST(ObservationTextAllocation, AnOrbitTableReservesNoMoreThanItsTextBacks) {
  const auto path =
      std::filesystem::temp_directory_path() / ("korvanis_line_ends_" + std::to_string(::getpid()) + ".csv");
  constexpr std::size_t kLineEnds = 1 << 20;
  {
    std::ofstream out(path, std::ios::binary);
    out << "orbit_id,t,time_scale,x,y,z,vx,vy,vz,frame,origin\n" << std::string(kLineEnds, '\n');
  }
  COrbitsBatch unlimited{}, limited{};
  const int32_t free_status = korvanis_orbits_read_csv(path.c_str(), &unlimited);
  const std::string free_text = korvanis_last_error() ? korvanis_last_error() : "";
  refuse_above = 4 * kLineEnds;
  const int32_t status = korvanis_orbits_read_csv(path.c_str(), &limited);
  refuse_above = 0;
  const std::string text = korvanis_last_error() ? korvanis_last_error() : "";
  std::filesystem::remove(path);
  EXPECT_EQ(status, free_status) << text;
  EXPECT_EQ(text, free_text);
  if (free_status == KORVANIS_OK) {
    EXPECT_EQ(limited.count, unlimited.count);
    korvanis_orbits_batch_free(&unlimited);
    korvanis_orbits_batch_free(&limited);
  }
}

}  // namespace
