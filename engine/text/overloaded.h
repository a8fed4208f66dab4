// One visitor out of several lambdas, for std::visit over error variants.
#pragma once

namespace korvanis {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace korvanis
