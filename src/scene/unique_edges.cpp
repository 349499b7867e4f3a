#include "scene/unique_edges.h"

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

/// One face side: its vertex key, its face and the face's third vertex.
struct Side {
    int32_t a, b, face, opposite;
};

} // namespace

UniqueEdges find_unique_edges(const HostFaces &faces) {
    const size_t num_faces = faces[0].size();
    std::vector<Side> sides;
    sides.reserve(3 * num_faces);
    for (size_t f = 0; f < num_faces; ++f) {
        for (size_t i = 0; i < 3; ++i) {
            int32_t a = faces[i][f], b = faces[(i + 1) % 3][f], c = faces[(i + 2) % 3][f];
            sides.push_back({ std::min(a, b), std::max(a, b), (int32_t) f, c });
        }
    }
    // Stable: sides of one key keep face order, then corner order.
    std::stable_sort(sides.begin(), sides.end(), [](const Side &l, const Side &r) {
        return l.a != r.a ? l.a < r.a : l.b < r.b;
    });

    UniqueEdges edges;
    for (auto *e : { &edges.v0, &edges.v1, &edges.face0, &edges.face1, &edges.opposite })
        e->reserve(3 * num_faces);
    auto emit = [&](const Side &s, int32_t face1) {
        edges.v0.push_back(s.a);
        edges.v1.push_back(s.b);
        edges.face0.push_back(s.face);
        edges.face1.push_back(face1);
        edges.opposite.push_back(s.opposite);
    };
    for (size_t begin = 0; begin < sides.size();) {
        size_t end = begin + 1;
        while (end < sides.size() && sides[end].a == sides[begin].a &&
               sides[end].b == sides[begin].b)
            ++end;
        if (end - begin == 1)
            emit(sides[begin], -1);
        for (size_t i = begin; i < end; ++i)
            for (size_t j = i + 1; j < end; ++j)
                emit(sides[i], sides[j].face);
        begin = end;
    }
    return edges;
}

} // namespace mivo
