// Edge sets on the host for the edge-structure tests, with the scene's edge
// record built from them.
#pragma once

#include <mivo/geometry_records.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace mivo::test {

/// Edges on the host, with the Dr.Jit records built from them.
struct EdgeSet {
    std::array<std::vector<float>, 3> start, vector;
    std::vector<uint8_t> mask; ///< 1 keeps the edge

    int size() const { return (int) mask.size(); }
    void add(std::array<float, 3> s, std::array<float, 3> v, bool keep = true) {
        for (size_t a = 0; a < 3; ++a) {
            start[a].push_back(s[a]);
            vector[a].push_back(v[a]);
        }
        mask.push_back(keep);
    }
    std::array<double, 3> s(int e) const { return { start[0][e], start[1][e], start[2][e] }; }
    std::array<double, 3> v(int e) const { return { vector[0][e], vector[1][e], vector[2][e] }; }

    /// The edges as a record of unevaluated arrays (exact in single precision).
    SecondaryEdgeInfoData<FloatAD> info() const {
        auto load = [](const std::vector<float> &x) {
            FloatAD v = dr::load<FloatAD>(x.data(), x.size());
            return x.empty() ? v : 0.5f * (2.f * v);
        };
        SecondaryEdgeInfoData<FloatAD> info;
        info.start = Array3fAD(load(start[0]), load(start[1]), load(start[2]));
        info.edge = Array3fAD(load(vector[0]), load(vector[1]), load(vector[2]));
        info.is_boundary = dr::zeros<decltype(info.is_boundary)>(mask.size());
        return info;
    }
    Bool mask_array() const { return dr::load<Bool>(mask.data(), mask.size()); }

    /// Every edge scaled by `scale` about the origin.
    EdgeSet scaled(float scale) const {
        EdgeSet out = *this;
        for (size_t a = 0; a < 3; ++a)
            for (int e = 0; e < size(); ++e) {
                out.start[a][e] = scale * start[a][e];
                out.vector[a][e] = scale * vector[a][e];
            }
        return out;
    }
};

/// Short random segments in [-4, 4]^3 (one of zero length), every fifth masked out.
inline EdgeSet random_edges(std::mt19937 &rng, int count) {
    std::uniform_real_distribution<float> place(-4.f, 4.f), length(0.f, 0.3f);
    std::normal_distribution<float> normal;
    EdgeSet edges;
    for (int e = 0; e < count; ++e) {
        std::array<float, 3> dir{ normal(rng), normal(rng), normal(rng) };
        const float l = e == 3 ? 0.f : length(rng) / std::hypot(dir[0], dir[1], dir[2]);
        edges.add({ place(rng), place(rng), place(rng) }, { l * dir[0], l * dir[1], l * dir[2] },
                  e % 5 != 4);
    }
    return edges;
}

} // namespace mivo::test
