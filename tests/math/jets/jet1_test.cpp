// Every operation on jets of order 1 against long-double finite differences and
// closed-form derivatives, at the widths the engine uses.
#include "jet_testing.h"

namespace korvanis::math::testing {
namespace {

TEST(Jet1, OperationTableMatchesFiniteDifferences) {
  check_operation_table<Jet1<2>>();
  check_operation_table<Jet1<3>>();
  check_operation_table<Jet1<6>>();
  check_operation_table<Jet1<9>>();
  check_operation_table<Jet1<17>>();
}

TEST(Jet1, UnaryFunctionsMatchClosedForms) {
  check_closed_forms<Jet1<2>>();
  check_closed_forms<Jet1<3>>();
  check_closed_forms<Jet1<6>>();
  check_closed_forms<Jet1<9>>();
  check_closed_forms<Jet1<17>>();
}

TEST(Jet1, ProductQuotientAndAtan2MatchClosedForms) {
  check_binary_closed_forms<Jet1<2>>();
  check_binary_closed_forms<Jet1<6>>();
  check_binary_closed_forms<Jet1<17>>();
}

TEST(Jet1, IdentitiesHoldToEveryOrder) {
  check_identities<Jet1<2>>();
  check_identities<Jet1<3>>();
  check_identities<Jet1<6>>();
  check_identities<Jet1<9>>();
  check_identities<Jet1<17>>();
}

}  // namespace
}  // namespace korvanis::math::testing
