// Input files that are not what a reader expects: not regular files, larger
// than their kind's bound, or shrinking under the reader. Each ends in an error
// that says what is wrong, at once: never a hang, a signal or a run through
// gigabytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernels/daf.h"
#include "kernels/gravity.h"
#include "kernels/regular_file.h"
#include "kernels/tpc.h"
#include "kernels/tpc_lines.h"
#include "support/daf_writer.h"

namespace korvanis::kernels {
namespace {

namespace fs = std::filesystem;

struct NotRegular {
  fs::path path;
  FileErrc code;
  std::string text;
};

// A FIFO nobody writes to, a directory and a link to /dev/zero.
std::vector<NotRegular> not_regular_files() {
  const fs::path dir = testing::scratch_path("not-regular");
  fs::remove_all(dir);
  fs::create_directories(dir / "kernel.bsp");
  EXPECT_EQ(::mkfifo((dir / "fifo.tpc").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.gfc");
  return {
      {dir / "fifo.tpc", FileErrc::Fifo, "is a FIFO, not a regular file"},
      {dir / "kernel.bsp", FileErrc::Directory, "is a directory, not a regular file"},
      {dir / "zero.gfc", FileErrc::CharacterDevice, "is a character device, not a regular file"},
  };
}

// `size` bytes: `head`, then a hole that reads as NULs and takes no space.
fs::path sparse_file(const std::string& name, const std::string& head, std::uint64_t size) {
  const fs::path path = testing::scratch_path(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
  fs::resize_file(path, size);
  return path;
}

TEST(InputFiles, EveryReaderRefusesWhatIsNotARegularFile) {
  for (const NotRegular& f : not_regular_files()) {
    SCOPED_TRACE(f.path.string());
    const std::error_code code = make_error_code(f.code);
    EXPECT_EQ(code.message(), f.text);

    auto opened = RegularFile::open(f.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), code);
    EXPECT_EQ(read_regular_file(f.path, kMiB).error(), code);

    auto daf = DafFile::open_path(f.path);
    ASSERT_FALSE(daf);
    EXPECT_EQ(daf.error(), DafError::io_error(code));
    EXPECT_EQ(daf.error().to_string(), "IO Error: " + f.text);

    auto tpc = read_text_pck(f.path);
    ASSERT_FALSE(tpc);
    EXPECT_EQ(tpc.error().to_string(), "TPC I/O error: " + f.text);

    auto icgem = GravityField::from_icgem_file(f.path);
    ASSERT_FALSE(icgem);
    EXPECT_EQ(icgem.error().to_string(), "I/O error: " + f.text);
    auto sha = GravityField::from_pds_sha_file(f.path);
    ASSERT_FALSE(sha);
    EXPECT_EQ(sha.error().to_string(), "I/O error: " + f.text);
  }
}

TEST(InputFiles, TextReadersStopAtTheirBound) {
  // A text kernel followed by NULs past the bound is refused before it is read.
  const fs::path nuls = sparse_file("nuls.tpc", "KPL/PCK\n", kTextPckSizeBound + 1);
  auto tpc = read_text_pck(nuls);
  ASSERT_FALSE(tpc);
  EXPECT_EQ(tpc.error().to_string(), "TPC I/O error: exceeds the size bound of 256 MiB for this kind of file");
  EXPECT_EQ(std::get<TpcError::Io>(tpc.error().kind).error, size_bound_exceeded(kTextPckSizeBound));

  // Whole-file reads: up to the bound inclusive.
  const fs::path at_bound = sparse_file("at-bound.json", "{}", kMiB);
  auto whole = read_regular_file(at_bound, kMiB);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), kMiB);
  EXPECT_EQ(whole->substr(0, 3), std::string("{}\0", 3));
  fs::resize_file(at_bound, kMiB + 1);
  EXPECT_EQ(read_regular_file(at_bound, kMiB).error(), size_bound_exceeded(kMiB));

  // Line readers count what they read, wherever the lines end.
  auto lines = FileLines::open(sparse_file("long-line.txt", "first\n", 2 * kMiB), kMiB);
  ASSERT_TRUE(lines);
  std::string line;
  ASSERT_TRUE(lines->next(line).value_or(false));
  EXPECT_EQ(line, "first");
  auto rest = lines->next(line);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().message(), "exceeds the size bound of 1 MiB for this kind of file");

  // The gravity readers' bound is on what they read: a model file of any size
  // loads, since reading stops past degree 10.
  const std::string model =
      "begin_of_head\nradius 6378136.3\nearth_gravity_constant 3.986004415E+14\nmax_degree 20\nend_of_head\n"
      "gfc 2 0 -0.484165143790815D-03 0.0 0 0\ngfc 11 0 1.0e-9 0.0 0 0\n";
  auto field = GravityField::from_icgem_file(sparse_file("large.gfc", model, kGravityReadBound + kMiB));
  ASSERT_TRUE(field) << field.error().to_string();
  EXPECT_EQ(field->max_degree, 10u);
}

TEST(InputFiles, AFileThatShrinksAfterOpeningIsAnError) {
  const std::string shrank = "file shrank while being read";
  const fs::path path = testing::scratch_path("shrinking.bsp");
  testing::DafWriter writer(testing::DafWriter::Kind::Spk);
  writer.add_spk(399, 3, 1, 2, -1.0, 1.0, std::vector<double>(300, 0.5));
  testing::DafLayout layout;
  writer.write(path, &layout);
  auto daf = DafFile::open_path(path);
  ASSERT_TRUE(daf) << daf.error().to_string();
  const auto [first, last] = layout.addresses.at(0);
  fs::resize_file(path, DafFile::kRecordBytes);
  // The sizes checked are those of the file as opened; the reads find it shorter.
  auto summaries = daf->all_summaries();
  ASSERT_FALSE(summaries);
  EXPECT_EQ(summaries.error(), DafError::io_error(make_error_code(FileErrc::Shrank)));
  EXPECT_EQ(summaries.error().to_string(), "IO Error: " + shrank);
  auto words = daf->read_words(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last));
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().to_string(), "IO Error: " + shrank);

  // A text file cut short ends its reading with the same error, not with a
  // shorter table.
  const fs::path text = testing::scratch_path("shrinking.tpc");
  std::ofstream(text) << "KPL/PCK\n" << std::string(20000, ' ') << "\n\\begindata\nBODY399_GM = ( 3.986E+05 )\n";
  auto lines = FileLines::open(text, kTextPckSizeBound);
  ASSERT_TRUE(lines);
  fs::resize_file(text, 100);
  std::string line;
  std::expected<bool, std::error_code> more = true;
  while (more && *more) more = lines->next(line);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), shrank);
}

}  // namespace
}  // namespace korvanis::kernels
