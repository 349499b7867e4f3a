// Unique edges of a mesh from a host copy of its faces.
#include "scene/unique_edges.h"

#include <mivo/require.h>

#include <algorithm>
#include <limits>

namespace mivo {

HostFaces copy_faces_to_host(const Array3i &faces) {
    dr::eval(faces);
    jit_sync_thread();
    HostFaces host;
    for (size_t k = 0; k < 3; ++k) {
        host[k].resize(dr::width(faces.x()));
        if (!host[k].empty())
            dr::store(host[k].data(), faces.entry(k));
    }
    return host;
}

IndexRange index_range(const HostFaces &faces) {
    IndexRange range{ std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min() };
    for (const std::vector<int32_t> &corner : faces) {
        for (int32_t index : corner) {
            range.min = std::min(range.min, index);
            range.max = std::max(range.max, index);
        }
    }
    return range.min > range.max ? IndexRange{} : range;
}

namespace {

/// The vertex pair of a face side, smaller first.
struct SidePair {
    int32_t a, b;
    bool operator==(const SidePair &o) const { return a == o.a && b == o.b; }
};

/// Widest index range that is bucketed: valid meshes have at most a few
/// vertices per side; a wider range holds invalid indices.
size_t bucketed_span(size_t sides) {
    return 4 * sides + 1024;
}

/// Every side s = 3 f + i (corners i and i + 1 of face f) in ascending pair
/// order, the sides of one pair in face and then corner order (ascending s).
/// Sides are bucketed by their smaller vertex in one linear pass, and each
/// small bucket is ordered by (larger vertex, side).
std::vector<int32_t> ordered_sides(const std::vector<SidePair> &pairs, IndexRange range) {
    const int32_t count = (int32_t) pairs.size();
    std::vector<int32_t> order((size_t) count);
    auto by_larger = [&](int32_t l, int32_t r) {
        return pairs[(size_t) l].b != pairs[(size_t) r].b
                   ? pairs[(size_t) l].b < pairs[(size_t) r].b
                   : l < r;
    };
    const size_t span = count == 0 ? 0 : (size_t) ((int64_t) range.max - range.min) + 1;
    if (span > bucketed_span((size_t) count)) {
        for (int32_t s = 0; s < count; ++s)
            order[(size_t) s] = s;
        std::sort(order.begin(), order.end(), [&](int32_t l, int32_t r) {
            return pairs[(size_t) l].a != pairs[(size_t) r].a
                       ? pairs[(size_t) l].a < pairs[(size_t) r].a
                       : by_larger(l, r);
        });
        return order;
    }
    std::vector<int32_t> first(span + 1, 0);
    for (const SidePair &p : pairs)
        first[(size_t) (p.a - range.min) + 1] += 1;
    for (size_t k = 1; k <= span; ++k)
        first[k] += first[k - 1];
    std::vector<int32_t> next(first.begin(), first.end() - 1);
    for (int32_t s = 0; s < count; ++s)
        order[(size_t) next[(size_t) (pairs[(size_t) s].a - range.min)]++] = s;
    for (size_t k = 0; k < span; ++k)
        if (first[k + 1] - first[k] > 1)
            std::sort(order.begin() + first[k], order.begin() + first[k + 1], by_larger);
    return order;
}

} // namespace

UniqueEdges find_unique_edges(const HostFaces &faces, IndexRange range) {
    const size_t num_faces = faces[0].size();
    require(num_faces <= (size_t) std::numeric_limits<int32_t>::max() / 3,
            "find_unique_edges(): too many faces.");
    std::vector<SidePair> pairs(3 * num_faces);
    for (size_t f = 0; f < num_faces; ++f) {
        for (size_t i = 0; i < 3; ++i) {
            const int32_t a = faces[i][f], b = faces[(i + 1) % 3][f];
            pairs[3 * f + i] = { std::min(a, b), std::max(a, b) };
        }
    }
    const std::vector<int32_t> sides = ordered_sides(pairs, range);

    UniqueEdges edges;
    for (auto *e : { &edges.v0, &edges.v1, &edges.face0, &edges.face1, &edges.opposite })
        e->reserve(3 * num_faces);
    auto emit = [&](int32_t side, int32_t face1) {
        const size_t f = (size_t) side / 3, i = (size_t) side % 3;
        edges.v0.push_back(pairs[(size_t) side].a);
        edges.v1.push_back(pairs[(size_t) side].b);
        edges.face0.push_back((int32_t) f);
        edges.face1.push_back(face1);
        edges.opposite.push_back(faces[(i + 2) % 3][f]);
    };
    for (size_t begin = 0; begin < sides.size();) {
        const SidePair &key = pairs[(size_t) sides[begin]];
        size_t end = begin + 1;
        while (end < sides.size() && pairs[(size_t) sides[end]] == key)
            ++end;
        if (end - begin == 1)
            emit(sides[begin], -1);
        for (size_t i = begin; i < end; ++i)
            for (size_t j = i + 1; j < end; ++j)
                emit(sides[i], sides[j] / 3);
        begin = end;
    }
    return edges;
}

} // namespace mivo
