// What the diffraction drivers do with their Dr.Jit inputs before a launch:
// widths over every component, leading lanes, finite-value masks, and the
// state and material blocks of the launch record.
#pragma once

#include <mivo/diffraction.h>

#include "diffraction/launch_arrays.h"
#include "programs/diffraction_accumulation_params.h"

#include <algorithm>
#include <tuple>
#include <type_traits>

namespace mivo::dfr {

// --- Widths and masks ----------------------------------------------------------------

template <typename F>
size_t width_of(const dr::Array<F, 3> &v) {
    return std::min({ dr::width(v.x()), dr::width(v.y()), dr::width(v.z()) });
}
inline size_t width_of(const dr::Complex<Float> &z) {
    return std::min(dr::width(dr::real(z)), dr::width(dr::imag(z)));
}
template <typename T>
size_t width_of(const T &x) {
    return dr::width(x);
}

/// The smallest width among the arrays (every component of a vector or complex value).
template <typename... Ts>
size_t min_width(const Ts &...xs) {
    return std::min({ width_of(xs)... });
}

/// The smallest width among the state fields in `Groups`.
template <unsigned Groups, typename States>
size_t state_fields_width(const States &s) {
    return std::apply([](const auto &...x) { return min_width(x...); },
                      tie_state_fields<Groups>(s));
}

/// The state fields whose width must cover the state count: all in `Groups`
/// but `edge_index`, whose width is checked with the count itself.
template <unsigned Groups>
inline constexpr unsigned kCoveringStateFields = Groups & ~state_group::edge_id;

/// The first n entries of `x`.
template <typename T>
T first_lanes(const T &x, int32_t n) {
    if (dr::width(x) == (size_t) n)
        return x;
    return dr::gather<T>(x, dr::arange<UInt>((size_t) n));
}

Bool finite_lanes(const Float &x, int32_t n);

/// Whether the first n lanes of `x` are finite in every component; true for
/// an array narrower than n (a field the query does not read) and for
/// integer fields.
template <typename T>
Bool finite_where_given(const T &x, int32_t n) {
    if constexpr (std::is_same_v<T, Float> || std::is_same_v<T, FloatAD>) {
        return dr::width(x) >= (size_t) n ? finite_lanes(dr::detach<false>(x), n) : Bool(true);
    } else if constexpr (dr::is_array_v<T> && dr::depth_v<T> > 1 &&
                         (std::is_same_v<dr::value_t<T>, Float> ||
                          std::is_same_v<dr::value_t<T>, FloatAD>)) {
        Bool ok(true);
        for (size_t k = 0; k < T::Size; ++k)
            ok &= finite_where_given(x.entry(k), n);
        return ok;
    } else {
        return Bool(true);
    }
}

/// The lanes of a state record of either flavour whose every floating-point
/// field is finite (read on detached values):
/// a non-finite position, direction, bound, source, power or field term
/// would otherwise pass the programs' distance floors as a huge finite value.
template <typename Record>
Bool finite_record_lanes(const Record &states, int32_t n) {
    Bool ok(true);
    dr::traverse_1(states.fields_(), [&](const auto &x) { ok &= finite_where_given(x, n); });
    return ok;
}

/// The caller's mask of the states, and only states whose every
/// floating-point field is finite.
Bool finite_state_mask(const Bool &active, const DfrStatesData<Float> &s, int32_t n);

// --- Launch record ---------------------------------------------------------------------------

/// Every state array, in field order.
void write_states(DfrParams &p, DfrStatesData<Float> &s);
void write_material(DfrParams &p, DfrMaterialData<Float> &m, int32_t count);

} // namespace mivo::dfr
