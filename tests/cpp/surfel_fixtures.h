// Fixtures of the surfel tests: random surfels in double precision, their
// Dr.Jit arrays, scenes and their proxy triangles, and a double-precision
// reference of the analytic hit test.
#pragma once

#include "optix_fixtures.h"

#include <mivo/backend.h>
#include <mivo/surfel_scene.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace mivo::test {

using V3 = std::array<double, 3>;

inline V3 operator+(const V3 &a, const V3 &b) {
    return { a[0] + b[0], a[1] + b[1], a[2] + b[2] };
}
inline V3 operator-(const V3 &a, const V3 &b) {
    return { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
}
inline V3 operator*(double s, const V3 &a) {
    return { s * a[0], s * a[1], s * a[2] };
}
inline double dot(const V3 &a, const V3 &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline V3 cross(const V3 &a, const V3 &b) {
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
inline double norm(const V3 &a) {
    return std::sqrt(dot(a, a));
}

struct TestSurfel {
    V3 c, u, v;
    double opacity = 1.0;
};

/// A surfel around `center` with random, non-orthogonal tangent axes of
/// lengths in [0.2, 1.2] (all values exact in float).
TestSurfel random_surfel(std::mt19937 &rng, const V3 &center);

/// `count` random surfels in the box [-extent, extent]^3 with opacities in [0.05, 1].
std::vector<TestSurfel> random_surfels(std::mt19937 &rng, int count, double extent);

/// Component k (0: centre, 1: tangent_u, 2: tangent_v) of the surfels as a Dr.Jit array.
Array3f surfel_array(const std::vector<TestSurfel> &surfels, int k);
Float opacity_array(const std::vector<TestSurfel> &surfels);
Array3f points_array(const std::vector<V3> &points);
SurfelGeometry geometry_of(const std::vector<TestSurfel> &surfels);

/// The proxy triangles of a built scene as a triangle soup (9 floats each).
Soup proxy_soup(const SurfelScene &scene);

/// The analytic hit test in double precision, written out from its definition.
struct ReferenceSurfelHit {
    bool valid = false;
    bool distance_ok = false;
    double t = 0, lu = 0, lv = 0, weight = 0, a0 = 0, alpha = 0;
    V3 p{}, n{};
    /// How far the lane is from a decision of the test, relative to each
    /// threshold (small values: float and double may decide differently).
    double margin = 0;
};
ReferenceSurfelHit reference_surfel_hit(const V3 &o, const V3 &d, const TestSurfel &s, double tmax,
                                        double alpha_min, double alpha_cap, bool face_forward,
                                        bool mask = true);

} // namespace mivo::test
