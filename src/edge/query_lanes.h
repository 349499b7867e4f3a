// Query batches of the nearest-edge searches: every array holds one entry
// per query or a single one, which stands for all of them; and the search
// masks that the edge structures narrow.
#pragma once

#include <mivo/backend.h>
#include <mivo/edge_records.h>
#include <mivo/require.h>

#include <initializer_list>
#include <string>

namespace mivo {

/// The common width of arrays that each hold n entries or one (an empty
/// array with single-entry ones gives 0); throws `message` otherwise.
inline size_t broadcast_width(std::initializer_list<size_t> widths, const std::string &message) {
    size_t n = 1;
    for (size_t w : widths) {
        if (w == n || w == 1)
            continue;
        require(n == 1, message);
        n = w;
    }
    return n;
}

/// `x` with exactly `n` entries: itself, or its single entry repeated.
template <typename T>
T broadcast_to(const T &x, size_t n) {
    if constexpr (dr::depth_v < T >> 1) {
        T r;
        for (size_t k = 0; k < T::Size; ++k)
            r[k] = broadcast_to(x[k], n);
        return r;
    } else {
        if (dr::width(x) == n)
            return x;
        T r = x;
        dr::resize(r, n);
        return r;
    }
}

/// The detached copy of one query array with `n` entries; a single entry
/// stands for all, any other width throws `message`.
template <typename T>
auto query_array(const T &x, size_t n, const std::string &message) {
    auto plain = dr::detach<false>(x);
    require(broadcast_width({ n, dr::width(plain) }, message) == n, message);
    return broadcast_to(plain, n);
}

/// The query count of an edge structure's search: the width of the x
/// component of `p`, whose other components hold as many entries or one.
template <typename Array3>
size_t point_lanes(const Array3 &p, const std::string &message) {
    const size_t n = dr::width(p.x());
    for (size_t k = 1; k < 3; ++k)
        require(dr::width(p[k]) == n || dr::width(p[k]) == 1, message);
    return n;
}

inline std::string lane_message(const char *method) {
    return std::string(method) + ": every query array must hold one entry per query (or one).";
}

/// `n` queries without an edge: -1 and +inf.
inline ClosestEdgeCandidate no_edge_candidates(size_t n) {
    ClosestEdgeCandidate c;
    c.edge = dr::full<Int>(-1, n);
    c.key = dr::full<Float>(dr::Infinity<float>, n);
    return c;
}

/// The caller's mask of a search with every lane cleared: the detached
/// flavour replaces it, the differentiable one combines it with false.
template <bool Detached>
void clear_lanes(BoolT<Detached> &active) {
    if constexpr (Detached)
        active = Bool(false);
    else
        active = active && BoolAD(false);
}

/// The caller's mask of a search narrowed to the lanes of `found`.
template <bool Detached>
void narrow_lanes(BoolT<Detached> &active, const Bool &found) {
    active = active && BoolT<Detached>(found);
}

} // namespace mivo
