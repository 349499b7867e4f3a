// The fields of a diffraction state record, listed once: every launch-record
// writer, width check, evaluation and derivative pass takes the fields it
// needs from here by group, and finds a field's launch-record member by the
// field's name (`recursive_` + name for the recursive states of a chain).
#pragma once

#include <mivo/diffraction.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace mivo {

/// Groups of state fields, by what reads them.
namespace state_group {
enum : unsigned {
    edge_id = 1u << 0,   ///< edge_index: the chain programs' edge identity
    edge = 1u << 1,      ///< the wedge: its segment, faces and exterior angle
    normals = 1u << 2,   ///< n0, n1
    source = 1u << 3,    ///< src, src_power
    incidence = 1u << 4, ///< wi
    carried = 1u << 5,   ///< d0, prefix_depth
    all = (1u << 6) - 1,
};
} // namespace state_group

// X(name, group) for every field of DfrStatesData but `count`, in record order.
#define MIVO_DFR_STATE_FIELDS(X)                                                                   \
    X(edge_index, edge_id)                                                                         \
    X(edge_pos, edge)                                                                              \
    X(edge_dir, edge)                                                                              \
    X(edge_t_min, edge)                                                                            \
    X(edge_t_max, edge)                                                                            \
    X(n0, normals)                                                                                 \
    X(n1, normals)                                                                                 \
    X(prim0, edge)                                                                                 \
    X(prim1, edge)                                                                                 \
    X(exterior_angle, edge)                                                                        \
    X(src, source)                                                                                 \
    X(src_power, source)                                                                           \
    X(wi, incidence)                                                                               \
    X(d0, carried)                                                                                 \
    X(prefix_depth, carried)

/// One tag per field: its group, and the member of its name in a state or
/// launch record (`member`) or its recursive counterpart in a chain's launch
/// record (`recursive_member`).
namespace state_field {
#define MIVO_DFR_STATE_FIELD_TAG(name, group_)                                                     \
    struct name {                                                                                  \
        static constexpr unsigned group = state_group::group_;                                     \
        template <typename R>                                                                      \
        static auto &member(R &r) {                                                                \
            return r.name;                                                                         \
        }                                                                                          \
        template <typename R>                                                                      \
        static auto &recursive_member(R &r) {                                                      \
            return r.recursive_##name;                                                             \
        }                                                                                          \
    };
MIVO_DFR_STATE_FIELDS(MIVO_DFR_STATE_FIELD_TAG)
#undef MIVO_DFR_STATE_FIELD_TAG
} // namespace state_field

/// fn(tag) for the tag of every field in `Groups`, in record order.
template <unsigned Groups, typename Fn>
void for_each_state_field(Fn &&fn) {
#define MIVO_DFR_VISIT_STATE_FIELD(name, unused)                                                   \
    if constexpr ((Groups & state_field::name::group) != 0)                                        \
        fn(state_field::name{});
    MIVO_DFR_STATE_FIELDS(MIVO_DFR_VISIT_STATE_FIELD)
#undef MIVO_DFR_VISIT_STATE_FIELD
}

/// References to the fields of `s` in `Groups`, in record order (to pass
/// them to one variadic call, e.g. a width check or an evaluation).
template <unsigned Groups, typename States>
auto tie_state_fields(States &s) {
    auto tie_if = [](auto tag, auto &states) {
        using Tag = decltype(tag);
        if constexpr ((Groups & Tag::group) != 0)
            return std::tie(Tag::member(states));
        else
            return std::tuple<>();
    };
#define MIVO_DFR_TIE_STATE_FIELD(name, unused) tie_if(state_field::name{}, s),
    return std::tuple_cat(MIVO_DFR_STATE_FIELDS(MIVO_DFR_TIE_STATE_FIELD) std::tuple<>());
#undef MIVO_DFR_TIE_STATE_FIELD
}

// The list above names every traversed field of the record but `count`.
static_assert(std::tuple_size_v<decltype(tie_state_fields<state_group::all>(
                  std::declval<DfrStatesData<Float> &>()))> + 1 ==
              std::tuple_size_v<decltype(std::declval<DfrStatesData<Float> &>().fields_())>);

/// fn(tag) for every floating-point field in `Groups`: the fields
/// derivatives flow through.
template <unsigned Groups, typename Fn>
void for_each_float_state_field(Fn &&fn) {
    for_each_state_field<Groups>([&](auto tag) {
        using Field =
            std::decay_t<decltype(decltype(tag)::member(std::declval<DfrStatesData<Float> &>()))>;
        if constexpr (std::is_floating_point_v<dr::scalar_t<Field>>)
            fn(tag);
    });
}

} // namespace mivo
