// Every operation on jets of order 3 against long-double finite differences and
// closed-form derivatives, at the widths the engine uses.
#include "jet_testing.h"

namespace korvanis::math::testing {
namespace {

TEST(Jet3, OperationTableMatchesFiniteDifferences) {
  check_operation_table<Jet3<6>>();
  check_operation_table<Jet3<9>>();
}

TEST(Jet3, UnaryFunctionsMatchClosedForms) {
  check_closed_forms<Jet3<6>>();
  check_closed_forms<Jet3<9>>();
}

TEST(Jet3, ProductQuotientAndAtan2MatchClosedForms) {
  check_binary_closed_forms<Jet3<6>>();
  check_binary_closed_forms<Jet3<9>>();
}

TEST(Jet3, IdentitiesHoldToEveryOrder) {
  check_identities<Jet3<6>>();
  check_identities<Jet3<9>>();
}

}  // namespace
}  // namespace korvanis::math::testing
