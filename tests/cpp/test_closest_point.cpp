// Closest points between segments and rays: worked cases, each in the
// scalar form of the edge-query programs and the array form of the scene.
#include "edge/closest_point.h"
#include "optix_fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

using namespace mivo;
using namespace mivo::closest;

namespace {

using V = std::array<float, 3>;

// Points are p0 + s·u on the first element and q0 + t·v on the second. Segments have s and t in
// [0,1], while a ray allows any s ≥ 0, as the case with s = 3 shows.
struct PairCase {
    std::string name;
    bool ray; ///< closest_ray_segment, else closest_segment_segment
    V p0, u, q0, v;
    float distance_sq, s, t;
};

// Lets gtest print a failing parameter as its name instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const PairCase &c) {
    return os << c.name;
}

class ClosestPairs : public ::testing::TestWithParam<PairCase> {
protected:
    // The backend must be initialised before the array form creates Dr.Jit arrays.
    void SetUp() override { test::init_backend(); }
};

// With an array type for Float, each component becomes a one-lane array.
template <typename Float>
Vector3<Float> vec(const V &a) {
    return { a[0], a[1], a[2] };
}

template <typename Float>
ClosestPointPair<Float> solve(const PairCase &c) {
    const Vector3<Float> p0 = vec<Float>(c.p0), u = vec<Float>(c.u), q0 = vec<Float>(c.q0),
                         v = vec<Float>(c.v);
    return c.ray ? closest_ray_segment<Float>(p0, u, q0, v)
                 : closest_segment_segment<Float>(p0, u, q0, v);
}

// The scalar form and the one-lane array form are solved from the same case, and each is checked
// against the expected distance and parameters. Only the scalar points are then checked against p0
// + s·u and q0 + t·v.
TEST_P(ClosestPairs, MatchTheWorkedCase) {
    const PairCase &c = GetParam();
    const ClosestPointPair<float> scalar = solve<float>(c);
    const ClosestPointPair<Float> array = solve<Float>(c);
    for (const auto &[d2, s, t] :
         { std::array<float, 3>{ scalar.distance_sq, scalar.s, scalar.t },
           std::array<float, 3>{ array.distance_sq[0], array.s[0], array.t[0] } }) {
        EXPECT_NEAR(d2, c.distance_sq, 1e-6f);
        EXPECT_NEAR(s, c.s, 1e-5f);
        EXPECT_NEAR(t, c.t, 1e-5f);
    }
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(scalar.point_a[k], c.p0[k] + c.s * c.u[k], 1e-5f);
        EXPECT_NEAR(scalar.point_b[k], c.q0[k] + c.t * c.v[k], 1e-5f);
    }
}

// Examples of the expected values: in CrossingInside the segments meet at (0.5,0,0), so s = 1.5/2
// = 0.75 and t = 1/4 = 0.25. In SegmentBehindRay the segment runs from (-2,1,0) to (-3,1,0) behind
// the origin, so s = t = 0 and d² = 4+1 = 5. In ParallelRay, s = 8 gives 8·0.5 = 4, the point
// (4,0,0), at distance 1 from the segment start (4,1,0).
INSTANTIATE_TEST_SUITE_P(
    Cases, ClosestPairs,
    ::testing::Values(
        PairCase{ "CrossingInside",
                  false,
                  { -1, 0, 0 },
                  { 2, 0, 0 },
                  { 0.5f, -1, 0 },
                  { 0, 4, 0 },
                  0,
                  0.75f,
                  0.25f },
        // The interior candidate is rejected; the first end point reaching the minimum stays.
        PairCase{ "CollinearOverlap",
                  false,
                  { 0, 0, 0 },
                  { 2, 0, 0 },
                  { 1, 0, 0 },
                  { 2, 0, 0 },
                  0,
                  1,
                  0.5f },
        PairCase{ "ParallelApart",
                  false,
                  { 0, 0, 0 },
                  { 1, 0, 0 },
                  { 0.5f, 1, 0 },
                  { 1, 0, 0 },
                  1,
                  1,
                  0.5f },
        // Edges of length 0.01 crossing at right angles meet: the parallel
        // test is relative to the lengths.
        PairCase{ "ShortCrossing",
                  false,
                  { -0.005f, 0, 0 },
                  { 0.01f, 0, 0 },
                  { 0, -0.005f, 0 },
                  { 0, 0.01f, 0 },
                  0,
                  0.5f,
                  0.5f },
        PairCase{ "DegenerateSecond",
                  false,
                  { 0, 0, 0 },
                  { 1, 0, 0 },
                  { 0.3f, 0.2f, 0 },
                  { 0, 0, 0 },
                  0.04f,
                  0.3f,
                  0 },
        PairCase{ "DegenerateFirst",
                  false,
                  { 0.3f, 0.2f, 0 },
                  { 0, 0, 0 },
                  { 0, 0, 0 },
                  { 1, 0, 0 },
                  0.04f,
                  0,
                  0.3f },
        PairCase{
            "RayInterior", true, { 0, 0, 0 }, { 1, 0, 0 }, { 3, -1, 1 }, { 0, 2, 0 }, 1, 3, 0.5f },
        PairCase{ "SegmentBehindRay",
                  true,
                  { 0, 0, 0 },
                  { 1, 0, 0 },
                  { -2, 1, 0 },
                  { -1, 0, 0 },
                  5,
                  0,
                  0 },
        PairCase{
            "ParallelRay", true, { 0, 0, 0 }, { 0.5f, 0, 0 }, { 4, 1, 0 }, { 2, 0, 0 }, 1, 8, 0 },
        // A direction of squared length at most 1e-5 gives the origin.
        PairCase{ "ShortRayDirection",
                  true,
                  { 0, 0, 0 },
                  { 1e-3f, 0, 0 },
                  { 5, 1, 0 },
                  { 0, -2, 0 },
                  25,
                  0,
                  0.5f }),
    [](const auto &info) { return info.param.name; });

// The segment runs from x=1 to x=3. A point before it clamps to t=0 and a point beyond it to t=1.
// The point (2.5,2,0) projects to t = 1.5/2 = 0.75 at squared distance 2² = 4.
TEST(ClosestPoint, PointProjectionClampsAndMeasuresShortEdgesFromTheirStart) {
    const Vector3<float> s{ 1, 0, 0 }, v{ 2, 0, 0 };
    EXPECT_EQ(closest_point_segment<float>({ 0, 1, 0 }, s, v).t, 0.f);
    EXPECT_EQ(closest_point_segment<float>({ 5, 1, 0 }, s, v).t, 1.f);
    const PointSegment<float> inside = closest_point_segment<float>({ 2.5f, 2, 0 }, s, v);
    EXPECT_FLOAT_EQ(inside.t, 0.75f);
    EXPECT_FLOAT_EQ(inside.distance_sq, 4.f);
    const PointSegment<float> tiny = closest_point_segment<float>({ 1, 1, 0 }, s, { 0.003f, 0, 0 });
    EXPECT_EQ(tiny.t, 0.f);
    EXPECT_FLOAT_EQ(tiny.distance_sq, 1.f);
}

} // namespace
