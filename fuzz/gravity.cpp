// Feeds arbitrary bytes to the gravity-field readers (the first byte picks ICGEM
// or SHADR): a field must come out consistent, or an error with a valid message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernels/gravity.h"
#include "text/utf8.h"

namespace {

using korvanis::kernels::GravityField;

void check(const GravityField& f) {
  const std::size_t n = f.max_degree;
  if (n > korvanis::kernels::kGravityMaxDegree || f.max_order > n) std::abort();
  if (f.cnm.size() != GravityField::triangle(n) || f.snm.size() != f.cnm.size()) std::abort();
  if (f.cnm_unnormalized.size() != f.cnm.size() || f.legendre_a.size() != GravityField::triangle(n + 1)) std::abort();
  if (f.sectoral.size() != n + 2 || !korvanis::text::is_utf8(f.name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto field = GravityField::from_icgem_text(in);
    if (field) check(*field);
    else if (!korvanis::text::is_utf8(field.error().to_string())) std::abort();
  } else {
    auto field = GravityField::from_pds_sha_text(in, "fuzz");
    if (field) check(*field);
    else if (!korvanis::text::is_utf8(field.error().to_string())) std::abort();
  }
  return 0;
}
