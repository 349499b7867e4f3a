// The fused dot product of the device programs rounds once per multiply-add
// on every build, the rounded one after each product and sum (in the float
// and the dual-number form alike), and the mirror operations use the dot
// they are given.
#include "diffraction/dfr_dual.h"
#include "programs/device_vector.h"
#include "reflection/mirror.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mivo::test {

namespace {

using device::Vector3f;

// (-1, 1 + 2^-12, 0) . (1, 1 + 2^-12, 0) = 2^-11 + 2^-24 exactly. Rounding
// y*y' to float first drops the 2^-24 (a half ulp, tied to even): unfused
// arithmetic gives 2^-11.
const float kY = 1.f + std::ldexp(1.f, -12);
const Vector3f kA(-1.f, kY, 0.f), kB(1.f, kY, 0.f);
const float kExact = std::ldexp(1.f, -11) + std::ldexp(1.f, -24);

TEST(DeviceVector, FusedDotRoundsOnlyAfterEachMultiplyAdd) {
    EXPECT_EQ(device::fused_dot(kA, kB), kExact);
    // The same sum with a separate product rounding, to show that the case
    // tells the two apart.
    const float product = kY * kY;
    EXPECT_EQ(product + -1.f, std::ldexp(1.f, -11));
}

TEST(DeviceVector, RoundedDotRoundsEachProductInBothForms) {
    EXPECT_EQ(device::dot(kA, kB), std::ldexp(1.f, -11));
    // The derivative kernels evaluate the very value the programs do.
    const auto a = dfr::lift<dfr::Dual<1>>(kA), b = dfr::lift<dfr::Dual<1>>(kB);
    EXPECT_EQ(dfr::value_of(dfr::dot(a, b)), device::dot(kA, kB));
}

TEST(DeviceVector, MirrorOperationsUseTheGivenDot) {
    // x of d - 2 (d . m) m with d = kA, m = kB: -1 - 2^-10 - 2^-23, exact in float.
    const float x = -1.f - std::ldexp(1.f, -10) - std::ldexp(1.f, -23);
    EXPECT_EQ(mirror::reflect_direction(kA, kB, device::fused_dot).x(), x);
    // The image of kA in the plane through the origin: the same formula.
    EXPECT_EQ(mirror::image_point(kA, Vector3f(0.f), kB, device::fused_dot).x(), x);
}

} // namespace

} // namespace mivo::test
