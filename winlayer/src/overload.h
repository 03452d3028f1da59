// Overload{lambdas...}: one visitor for std::visit made of several lambdas.
#pragma once

namespace winlayer {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace winlayer
