// A kernel rewritten while it is being loaded: every load ends in a kernel or in
// an error, never in a signal (a mapped file that shrinks raises SIGBUS when the
// reader touches a page past its new end).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "kernels/spk.h"
#include "support/daf_writer.h"

namespace korvanis::kernels {
namespace {

namespace fs = std::filesystem;

TEST(SpkLoad, AKernelCutAndRestoredDuringLoadsGivesKernelsOrErrors) {
  std::ifstream in(KORVANIS_SAMPLE_DATA_DIR "/de405.bsp", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1u << 20);
  const fs::path path = testing::scratch_path("rewritten.bsp");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  // Cuts the file to a random length and writes it back whole, over and over.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::mt19937_64 rng(7);
    while (fd >= 0 && !stop.load()) {
      if (::ftruncate(fd, static_cast<off_t>(rng() % bytes.size())) != 0) break;
      if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) break;
    }
    if (fd >= 0) ::close(fd);
  });

  int loaded = 0;
  for (int i = 0; i < 60; ++i) {
    auto file = SPKSet::load_file(path);
    if (file) {
      ++loaded;
      const SPKSet set = spk_set_absorb_file(std::move(*file));
      EXPECT_TRUE(set.contains(301, 3));
      continue;
    }
    // Cut before it was opened: too short for what its summaries claim; cut
    // while it was read: shorter than when opened.
    const DafError& e = file.error();
    const bool shrank = e.kind == DafError::Kind::Io && e.io == make_error_code(FileErrc::Shrank);
    EXPECT_TRUE(shrank || e.kind == DafError::Kind::InvalidFormat) << e.to_string();
  }
  stop = true;
  writer.join();
  RecordProperty("loaded", loaded);
}

}  // namespace
}  // namespace korvanis::kernels
