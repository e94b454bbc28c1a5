#pragma once
// One visitor from several lambdas, for std::visit over the engine's variants.

namespace orvik::engine {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 14 builds the fuzzers).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace orvik::engine
