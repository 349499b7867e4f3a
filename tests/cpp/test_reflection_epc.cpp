// The reflection EPC internals that Python cannot reach: the field kernel's
// launcher, the differentiable search's refusal, the ignore-mode words of a
// null text, and what one field query counts in the launch audit.
#include <mivo/audit.h>
#include <mivo/scene.h>

#include "optix_fixtures.h"
#include "reflection/reflection_epc_field.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mivo;
using mivo::test::error_of;
using mivo::test::host;

namespace {

/// One ground quad z = 0 (triangles 0 and 1).
struct Ground {
    Scene scene;

    // Initialises the backend before building any array, so a test can begin with a Ground alone.
    Ground() {
        mivo::test::init_backend();
        // Corners (-5,-5), (5,-5), (5,5) and (-5,5) at z = 0; the index columns give faces (0,1,2)
        // and (0,2,3), split along the diagonal y = x.
        Array3f v(Float(-5.f, 5.f, 5.f, -5.f), Float(-5.f, -5.f, 5.f, 5.f), dr::zeros<Float>(4));
        scene.add_mesh(
            Mesh(v, Array3i(Int(0, 0), Int(1, 2), Int(2, 3)), Array2f(), Array3i(), false), false);
        // Queries need the built scene, so the constructor builds it right after adding the mesh.
        scene.build();
    }
};

} // namespace

TEST(ReflectionEpcField, LauncherRefusesInvalidSizes) {
    mivo::test::init_backend();
    // Value-initialised, so every pointer is null; the zero-lane call below must therefore return
    // before reading any of them.
    ReflEpcFieldParams p{};
    p.n = -1;
    p.max_bounces = 1;
    EXPECT_EQ(error_of([&] { reflection_epc_field_gpu(p); }),
              "reflection_epc_field_gpu(): n_rays must be non-negative.");
    // n = 0 passes the first check, so this call reaches the max_bounces check.
    p.n = 0;
    p.max_bounces = 0;
    EXPECT_EQ(error_of([&] { reflection_epc_field_gpu(p); }),
              "reflection_epc_field_gpu(): max_bounces must be positive.");
    // No lanes: nothing is launched, so no pointer is read.
    native_launch_audit_clear();
    p.max_bounces = 1;
    reflection_epc_field_gpu(p);
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].cuda_kernel_launches, 0u);
}

TEST(ReflectionEpc, NullIgnoreModeIsPrimitive) {
    // A null text and "Exact" both give 0; only "surface-group" gives 1.
    EXPECT_EQ(parse_visibility_ignore_mode(nullptr), 0);
    EXPECT_EQ(parse_visibility_ignore_mode("Exact"), 0);
    EXPECT_EQ(parse_visibility_ignore_mode("surface-group"), 1);
}

TEST(ReflectionEpc, DifferentiableSearchAnswersOnlyEmptyBatches) {
    Ground g;
    const ReflEpcOptions options;
    const RaysData<FloatAD> empty{ Array3fAD(), Array3fAD() };
    ReflEpcData<FloatAD> r =
        g.scene.trace_refl_epc<false>(empty, Array3fAD(), 3, options, BoolAD(true));
    EXPECT_EQ(r.ray_count, 0);
    EXPECT_EQ(r.max_bounces, 3);
    EXPECT_EQ(dr::width(r.reflection_points), 0u);
    RaysData<FloatAD> one(Array3fAD(0.f, 0.f, 1.f), Array3fAD(0.f, 0.f, -1.f));
    EXPECT_EQ(error_of([&] {
                  g.scene.trace_refl_epc<false>(one, Array3fAD(1.f, 0.f, 1.f), 1, options,
                                                BoolAD(true));
              }),
              "Scene::trace_refl_epc(): native EPC is a non-AD native fast path. Pass a non-AD Ray "
              "and detached receiver positions.");
    EXPECT_EQ(error_of([&] {
                  // Nine bounces give the limit message while one bounce gives the AD message, so
                  // the limit is checked before the AD refusal.
                  g.scene.trace_refl_epc<false>(one, Array3fAD(1.f, 0.f, 1.f), 9, options,
                                                BoolAD(true));
              }),
              "Scene::trace_refl_epc(): max_bounces exceeds the native EPC limit.");
}

TEST(ReflectionEpc, FieldQueryCountsOneLaunchAndOneKernel) {
    Ground g;
    ReflEpcFieldOptions options;
    options.expected_prim_ids = Int(0);
    options.slot_plane_normal = Array3f(0.f, 0.f, 1.f);
    // Cleared after the scene is built, so the counts below come from this one query.
    native_launch_audit_clear();
    // Both points sit at height 1; their mirror path meets z = 0 at (0.5, -0.25, 0), below y = x
    // and so inside triangle 0, the expected primitive.
    ReflEpcFieldData<Float> r = g.scene.trace_refl_epc_field<true>(
        Array3f(0.f, 0.f, 1.f), Array3f(1.f, -0.5f, 1.f), 1, options, Bool(true));
    EXPECT_EQ(host<uint8_t>(r.valid), std::vector<uint8_t>{ 1 });
    const NativeLaunchAuditSnapshot snapshot = native_launch_audit_snapshot();
    const NativeLaunchAuditGroup &group =
        snapshot.groups[(size_t) NativeLaunchStage::trace_reflections];
    EXPECT_EQ(group.optix_launch, 1u);
    EXPECT_EQ(group.cuda_kernel_launches, 1u);
    ASSERT_EQ(group.kernels.size(), 1u);
    EXPECT_EQ(group.kernels[0].label, "reflection_epc_field_kernel");
    EXPECT_EQ(group.kernels[0].total_threads, 128u);
    // The stage goes back to unknown once the query returns.
    EXPECT_EQ(native_launch_stage(), (int) NativeLaunchStage::unknown);
}
