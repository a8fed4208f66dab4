// Every operation on jets of order 2 against long-double finite differences and
// closed-form derivatives, at the widths the engine uses.
#include "jet_testing.h"

namespace korvanis::math::testing {
namespace {

TEST(Jet2, OperationTableMatchesFiniteDifferences) {
  check_operation_table<Jet2<1>>();
  check_operation_table<Jet2<6>>();
  check_operation_table<Jet2<9>>();
}

TEST(Jet2, UnaryFunctionsMatchClosedForms) {
  check_closed_forms<Jet2<1>>();
  check_closed_forms<Jet2<6>>();
  check_closed_forms<Jet2<9>>();
}

TEST(Jet2, ProductQuotientAndAtan2MatchClosedForms) {
  check_binary_closed_forms<Jet2<6>>();
  check_binary_closed_forms<Jet2<9>>();
}

TEST(Jet2, IdentitiesHoldToEveryOrder) {
  check_identities<Jet2<1>>();
  check_identities<Jet2<6>>();
  check_identities<Jet2<9>>();
}

}  // namespace
}  // namespace korvanis::math::testing
