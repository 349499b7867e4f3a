// Edge sets on the host for the edge-structure tests, with the scene's edge
// record built from them, brute-force distances to them and query lanes.
#pragma once

#include <mivo/geometry_records.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <utility>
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

// --- Brute-force references and query lanes -----------------------------------------

using Vec = std::array<double, 3>;

inline Vec sub(const Vec &a, const Vec &b) {
    return { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
}
inline Vec axpy(double t, const Vec &d, const Vec &o) {
    return { o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2] };
}
inline double dot(const Vec &a, const Vec &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

struct PointRef {
    double d2, t;
};

inline PointRef point_to_edge(const Vec &p, const EdgeSet &edges, int e) {
    const Vec s = edges.s(e), v = edges.v(e);
    // An edge whose squared length is at most 1e-5 is measured from its start.
    const double l2 = dot(v, v);
    const double t = l2 > 1e-5 ? std::clamp(dot(sub(p, s), v) / l2, 0.0, 1.0) : 0.0;
    const Vec d = sub(p, axpy(t, v, s));
    return { dot(d, d), t };
}

/// Minimum over h in [0, upper] of a convex function, by ternary search.
template <typename F>
double convex_minimum(const F &f, double upper) {
    double lo = 0, hi = upper;
    for (int it = 0; it < 100; ++it) {
        const double a = lo + (hi - lo) / 3, b = hi - (hi - lo) / 3;
        if (f(a) < f(b))
            hi = b;
        else
            lo = a;
    }
    return std::min({ f(lo), f(0.0), f(upper) });
}

/// Squared distance between the path o + [0, upper] D and edge e: the
/// distance from a point moving along the path to the edge is convex. An
/// edge whose squared length is at most 1e-5 counts as its two end points.
inline double segment_to_edge(const Vec &o, const Vec &D, const EdgeSet &edges, int e,
                              double upper = 1) {
    const Vec s = edges.s(e), v = edges.v(e);
    if (dot(v, v) > 1e-5)
        return convex_minimum([&](double h) { return point_to_edge(axpy(h, D, o), edges, e).d2; },
                              upper);
    auto to_point = [&](const Vec &x) {
        return convex_minimum(
            [&](double h) {
                const Vec d = sub(axpy(h, D, o), x);
                return dot(d, d);
            },
            upper);
    };
    return std::min(to_point(s), to_point(axpy(1, v, s)));
}

/// Tolerance of a single-precision squared distance.
inline double tolerance(double d2) {
    return 2e-5 + 2e-4 * d2;
}

/// Unmasked edges by ascending squared distance (from `distance2`).
using Ranking = std::vector<std::pair<double, int>>;
inline Ranking rank_edges(const EdgeSet &edges, const std::function<double(int)> &distance2) {
    Ranking r;
    for (int e = 0; e < edges.size(); ++e)
        if (edges.mask[e])
            r.push_back({ distance2(e), e });
    std::sort(r.begin(), r.end());
    return r;
}

/// Query lanes: points (or ray origins) and an active flag, every seventh lane inactive.
struct Queries {
    std::array<std::vector<float>, 3> p, d;
    std::vector<float> tmax;
    std::vector<uint8_t> active;
    size_t size() const { return active.size(); }
    Vec point(size_t i) const { return { p[0][i], p[1][i], p[2][i] }; }
    Vec dir(size_t i) const { return { d[0][i], d[1][i], d[2][i] }; }
    void add(Vec q, Vec dir = { 0, 0, 0 }, float t = 0.f) {
        for (size_t a = 0; a < 3; ++a) {
            p[a].push_back((float) q[a]);
            d[a].push_back((float) dir[a]);
        }
        tmax.push_back(t);
        active.push_back(size() % 7 != 6);
    }
};

inline Queries random_points(std::mt19937 &rng, int count) {
    std::uniform_real_distribution<double> place(-4.5, 4.5);
    Queries q;
    for (int i = 0; i < count; ++i)
        q.add({ place(rng), place(rng), place(rng) });
    return q;
}

} // namespace mivo::test
