// Derivatives of diffraction accumulation that Python cannot reach: tangents
// and cotangents given with width 1 (C++'s forward_from and backward_from set
// such gradients), the launch shape of the derivative kernels, and the
// triangle geometry passes.
#include <mivo/audit.h>
#include <mivo/scene.h>

#include "diffraction/custom_ops.h"
#include "diffraction/diffraction_accumulation_ad.h"
#include "optix_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace mivo;
using mivo::test::host;

namespace {

/// A floor far below two free edges that sources light from above.
struct FreeEdges {
    // Built once with a single large floor triangle; run() launches on it with the shared options.
    Scene scene;
    DfrStatesData<FloatAD> states;
    DfrGrid grid;
    DfrOptions options;

    FreeEdges() {
        mivo::test::init_backend();
        // Vertices (-20, -20, -5), (20, -20, -5) and (0, 20, -5): a floor far below the edges at z
        // = 1.
        Array3f v(Float(-20.f, 20.f, 0.f), Float(-20.f, -20.f, 20.f), Float(-5.f, -5.f, -5.f));
        scene.add_mesh(Mesh(v, Array3i(Int(0), Int(1), Int(2)), Array2f(), Array3i(), false),
                       false);
        scene.build();
        auto same = [](float x) {
            return dr::full<FloatAD>(x, 2);
        };
        states.count = 2;
        states.edge_index = IntAD(0, 1);
        // Edge 0 starts at (-1, 0, 1) heading (1, 0.1, 0), edge 1 at (0, -1, 1) heading (0.2, 1,
        // 0); neither direction has unit length.
        states.edge_pos = Array3fAD(FloatAD(-1.f, 0.f), FloatAD(0.f, -1.f), same(1.f));
        states.edge_dir = Array3fAD(FloatAD(1.f, 0.2f), FloatAD(0.1f, 1.f), same(0.f));
        states.edge_t_min = same(0.f);
        states.edge_t_max = same(2.f);
        states.n0 = states.n1 = states.wi = states.d0 = Array3fAD(same(0.f), same(0.f), same(1.f));
        // Both face indices are -1 for both states, so no state names a face.
        states.prim0 = states.prim1 = dr::full<IntAD>(-1, 2);
        states.exterior_angle = same(4.f);
        states.src = Array3fAD(FloatAD(0.3f, -0.2f), same(0.f), same(3.f));
        // Distinct powers 1 and 2, so a tangent or cotangent that reached only one state would
        // differ from the full one.
        states.src_power = FloatAD(1.f, 2.f);
        states.prefix_depth = dr::zeros<IntAD>(2);
        grid.position = 2.f;
        grid.coord0_min = grid.coord1_min = -2.f;
        grid.coord0_max = grid.coord1_max = 2.f;
        grid.resolution0 = grid.resolution1 = 4;
        // 160 samples through the direct strategy only; the seed keeps its default, so every run()
        // draws the same samples and results compare cell by cell.
        options.direct_samples = 160;
        options.strategy_mask = MIVO_DFR_DIRECT;
    }

    // A default material is made on each call; the template argument is false here, unlike the
    // tape tests' true.
    DfrAccumData<FloatAD> run() const {
        DfrMaterialData<FloatAD> material;
        return scene.accum_dfr_direct<false>(states, grid, material, options, BoolAD(true));
    }
};

} // namespace

TEST(DiffractionGradients, WidthOneTangentsBroadcast) {
    FreeEdges f;
    dr::enable_grad(f.states.src_power);
    DfrAccumData<FloatAD> a = f.run();
    dr::forward_from(f.states.src_power); // sets a tangent of width 1 on two states
    const std::vector<float> broadcast = host<float>(dr::grad<false>(a.power));

    // The reference: an explicit tangent of 1 per state, width 2, on a second identical run;
    // src_power is still grad-enabled from above.
    dr::set_grad(f.states.src_power, dr::full<FloatAD>(1.f, 2));
    DfrAccumData<FloatAD> b = f.run();
    dr::forward_to(b.power);
    const std::vector<float> full = host<float>(dr::grad<false>(b.power));
    ASSERT_EQ(broadcast.size(), full.size());
    float total = 0.f;
    // The positive total rules out two all-zero gradients passing the comparison trivially.
    for (size_t c = 0; c < full.size(); ++c) {
        EXPECT_FLOAT_EQ(broadcast[c], full[c]) << c;
        total += full[c];
    }
    EXPECT_GT(total, 0.f);
}

TEST(DiffractionGradients, WidthOneCotangentsBroadcast) {
    FreeEdges f;
    dr::enable_grad(f.states.src_power);
    DfrAccumData<FloatAD> a = f.run();
    dr::backward_from(a.power); // a cotangent of width 1 on every cell
    const std::vector<float> broadcast = host<float>(dr::grad<false>(f.states.src_power));

    // A fresh variable, so the gradient left by the first backward pass does not add into the
    // second.
    f.states.src_power = FloatAD(1.f, 2.f);
    dr::enable_grad(f.states.src_power);
    DfrAccumData<FloatAD> b = f.run();
    // Summing the cells gives each cell a cotangent of 1, the full-width counterpart of
    // backward_from's.
    FloatAD total = dr::sum(b.power);
    dr::backward(total);
    const std::vector<float> full = host<float>(dr::grad<false>(f.states.src_power));
    ASSERT_EQ(broadcast.size(), 2u);
    for (size_t s = 0; s < 2; ++s) {
        EXPECT_FLOAT_EQ(broadcast[s], full[s]) << s;
        EXPECT_GT(full[s], 0.f) << s;
    }
}

TEST(DiffractionGradients, KernelsLaunchOneThreadPerSlotInBlocksOf128) {
    mivo::test::init_backend();
    DfrDirectAccumADParams direct;
    // Zeroed parameters mean zero slots and null pointers.
    std::memset(&direct, 0, sizeof(direct));
    DfrChainAccumADParams chain;
    std::memset(&chain, 0, sizeof(chain));
    native_launch_audit_clear();
    dfr_direct_accum_vjp_gpu(direct); // no slots: nothing launched
    dfr_chain_accum_jvp_gpu(chain);
    // Neither zero-slot call records a kernel.
    EXPECT_TRUE(native_launch_audit_snapshot().groups[0].kernels.empty());

    // Slots without a tape: every thread returns at once.
    direct.slot_count = chain.slot_count = 129;
    dfr_direct_accum_jvp_gpu(direct);
    dfr_chain_accum_vjp_gpu(chain);
    const NativeLaunchAuditSnapshot audit = native_launch_audit_snapshot();
    const auto &kernels = audit.groups[0].kernels;
    ASSERT_EQ(kernels.size(), 2u);
    EXPECT_EQ(kernels[0].label, "dfr_direct_accum_jvp_kernel");
    EXPECT_EQ(kernels[1].label, "dfr_chain_accum_vjp_kernel");
    // 129 slots in blocks of 128 need 2 blocks, so each kernel reports 256 threads for 129 items.
    for (const NativeKernelLaunchStat &k : kernels) {
        EXPECT_EQ(k.launches, 1u);
        EXPECT_EQ(k.total_threads, 256u);
        EXPECT_EQ(k.total_items, 129u);
    }
}

TEST(DiffractionGradients, TriangleGeometryPassesAreTransposesAndDifferentiateTheNormal) {
    mivo::test::init_backend();
    std::mt19937 rng(4);
    std::normal_distribution<float> normal;
    auto random = [&](size_t n) {
        std::vector<float> x(n);
        for (float &v : x)
            v = normal(rng);
        return dr::load<Float>(x.data(), n);
    };
    const size_t nv = 5;
    const Array3f x(random(nv), random(nv), random(nv));
    // Five random vertices and three faces (0, 1, 2), (1, 2, 3) and (4, 0, 3), with a vertex
    // tangent v and cotangents gp and gn on face points and normals.
    const Array3i faces(Int(0, 1, 4), Int(1, 2, 0), Int(2, 3, 3));
    const Array3f v(random(nv), random(nv), random(nv));
    const Array3f gp(random(3), random(3), random(3)), gn(random(3), random(3), random(3));

    // The jvp maps vertex tangents to per-face tangents, sized by the face count 3; the vjp maps
    // per-face cotangents back to vertices, sized by nv.
    const auto [dp, dn] = dfr_triangle_geometry_jvp(x, faces, v, 3);
    const Array3f g = dfr_triangle_geometry_vjp(x, faces, gp, gn, nv);
    // For a linear map J and its transpose, J v dotted with g equals v dotted with J^T g; both
    // sides are summed in double and compared with a tolerance relative to the reverse sum.
    const double forward = dr::sum(dr::dot(dp, gp) + dr::dot(dn, gn))[0];
    const double reverse = dr::sum(dr::dot(v, g))[0];
    EXPECT_NEAR(forward, reverse, 1e-5 * std::abs(reverse));

    // The normal's tangent against central differences of the unit normal.
    const float eps = 1e-3f;
    // Moves every vertex by t times v, gathers each face's corners and returns the unit normal of
    // their cross product, the reference for dn.
    auto unit_normals = [&](float t) {
        const Array3f moved = x + t * v;
        const Array3f p0 = dr::gather<Array3f>(moved, UInt(faces.x())),
                      p1 = dr::gather<Array3f>(moved, UInt(faces.y())),
                      p2 = dr::gather<Array3f>(moved, UInt(faces.z()));
        return dr::normalize(dr::cross(p1 - p0, p2 - p0));
    };
    // Central difference with step 1e-3; its truncation and float rounding set the tolerance of
    // 2e-3 scaled by the magnitude.
    const Array3f fd = (unit_normals(eps) - unit_normals(-eps)) / (2.f * eps);
    for (size_t k = 0; k < 3; ++k) {
        const std::vector<float> a = host<float>(dn[k]), b = host<float>(fd[k]);
        for (size_t t = 0; t < 3; ++t)
            EXPECT_NEAR(a[t], b[t], 2e-3f * (1.f + std::abs(b[t]))) << k << " " << t;
    }
}
