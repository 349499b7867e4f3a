// Array and ray types of either flavour by its `Detached` flag, for the
// bindings that register or dispatch both flavours of a call.
#pragma once

#include <mivo/backend.h>
#include <mivo/ray.h>

namespace mivo::python {

template <bool Detached>
using FloatT = typename Flavor<Detached>::Float;
template <bool Detached>
using BoolT = typename Flavor<Detached>::Bool;
template <bool Detached>
using Array3fT = typename Flavor<Detached>::Array3f;
template <bool Detached>
using RaysT = RaysData<FloatT<Detached>>;

} // namespace mivo::python
