// The native segment-visibility launches as other queries call them: what they
// refuse before anything reaches the device programs, inputs of one entry, and
// the face offset of instance ids outside the mesh table.
#include <mivo/scene.h>

#include "launch/optix_pipeline.h"
#include "optix_fixtures.h"
#include "scene/scene_optix.h"
#include "scene/segment_visibility.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mivo;
using mivo::test::error_of;
using mivo::test::host;

namespace {

/// Two meshes: a unit triangle at z = 0 and the same triangle at z = 1.
struct TwoTriangles {
    // Owns both meshes; the launch pipelines and the scene's native handles come from it, so a
    // `TwoTriangles` must outlive every reference it hands out.
    Scene scene;

    // The backend is started before any mesh is made, and `build()` runs once, after both meshes
    // are added.
    TwoTriangles() {
        mivo::test::init_backend();
        for (float z : { 0.f, 1.f }) {
            // Vertices (0,0,z), (1,0,z) and (0,1,z) with the single face (0,1,2); through the face
            // offsets the lower triangle gets global id 0 and the upper one global id 1.
            Array3f v(Float(0.f, 1.f, 0.f), Float(0.f, 0.f, 1.f), Float(z, z, z));
            scene.add_mesh(Mesh(v, Array3i(Int(0), Int(1), Int(2)), Array2f(), Array3i(), false),
                           false);
        }
        scene.build();
    }

    // Returns a reference into the scene's own pipelines, not a copy.
    const OptixLaunchPipeline &pipeline(PipelineSlot slot) const {
        return scene.launch_pipeline(slot);
    }
};

/// Two segments along -z through (0.2, 0.2): from z = 2 to z = 0.5 (crossing
/// the upper triangle) and from z = 2 to z = 1.5 (crossing nothing). Some
/// coordinates hold a single entry for both.
Array3f segment_starts() {
    // x has two entries and y and z one each, so these inputs describe two lanes that share y =
    // 0.2 and z = 2.
    return Array3f(Float(0.2f, 0.2f), Float(0.2f), Float(2.f));
}
Array3f segment_ends() {
    // Only z differs per lane: the end at 0.5 passes the plane z = 1 inside the upper triangle but
    // stops short of z = 0, and the end at 1.5 reaches neither triangle.
    return Array3f(Float(0.2f), Float(0.2f), Float(0.5f, 1.5f));
}

} // namespace

// Each case is called once and must fail with exactly its message, so rewording a check in the
// launch code breaks this test.
TEST(SegmentVisibilityLaunch, RefusesWhatTheProgramsWouldReadOutOfBounds) {
    TwoTriangles t;
    const Scene &s = t.scene;
    const OptixScene &o = s.optix_scene();
    const Int &offsets = s.mesh_face_offsets();
    const OptixLaunchPipeline &single = t.pipeline(PipelineSlot::segment_visibility);
    const OptixLaunchPipeline &chain = t.pipeline(PipelineSlot::segment_chain_visibility);
    const OptixLaunchPipeline &edge = t.pipeline(PipelineSlot::axial_edge_visibility);
    // Two lanes, so any per-lane input below with three entries is a length mismatch.
    const Array3f start(Float(0.f, 1.f), Float(0.f, 1.f), Float(2.f, 2.f));
    const Bool yes(true);
    // Two entries, one per lane, for the edge parameter ranges.
    const Float two(0.f, 1.f);
    // A single sample fraction, inside the accepted count of 1 to 16.
    const std::vector<float> half{ 0.5f };
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    // With two segments and k = 2, four ignored ids are needed; a single id is refused rather than
    // repeated.
    const Case cases[] = {
        { [&] { launch_segment_visibility(o, single, offsets, 2, start, start, Int(-1), 2, yes); },
          "launch_segment_visibility(): ignore_prim_ids must hold k ids per segment." },
        { [&] {
             // An end with three entries against a start of two lanes.
             launch_segment_visibility(o, single, offsets, 2, start,
                                       Array3f(Float(0.f, 1.f, 2.f), 0.f, 0.f), Int(), 0, yes);
         },
          "launch_segment_visibility(): end must have one entry per lane." },
        { [&] {
             // An active mask of three entries against two lanes.
             launch_segment_visibility(o, single, offsets, 2, start, start, Int(), 0,
                                       Bool(true, false, true));
         },
          "launch_segment_visibility(): active must have one entry per lane." },
        { [&] { launch_segment_visibility(o, single, Int(0), 2, start, start, Int(), 0, yes); },
          "launch_segment_visibility(): face_offsets must hold an entry per mesh." },
        { [&] {
             // A hundred offsets with a mesh count of 100 match each other, but the pipeline was
             // built for two meshes, so the hit-group check refuses them.
             launch_segment_visibility(o, single, dr::zeros<Int>(100), 100, start, start, Int(), 0,
                                       yes);
         },
          "launch_segment_visibility(): the pipeline must hold a hit-group record per mesh." },
        { [&] {
             // The pair form checks its second end the same way: three entries against two lanes.
             launch_segment_pair_visibility(o, single, offsets, 2, start, start,
                                            Array3f(Float(0.f, 1.f, 2.f), 0.f, 0.f), Int(), 0, yes);
         },
          "launch_segment_pair_visibility(): end_b must have one entry per lane." },
        { [&] {
             // A single point cannot make chains of at least two points each.
             launch_segment_chain_visibility(o, chain, offsets, 2, Array3f(0.f, 0.f, 0.f),
                                             Int(1, 1), Int(), 0, yes);
         },
          "launch_segment_chain_visibility(): every chain must hold the same number of points, "
          "at least two." },
        { [&] {
             // Three ignored ids cannot be four ids per segment.
             launch_segment_chain_visibility(o, chain, offsets, 2, start, Int(1), Int(-1, -1, -1),
                                             4, yes);
         },
          "launch_segment_chain_visibility(): ignore_prim_ids must hold k ids per segment." },
        { [&] {
             // An empty fraction list sits below the lower bound.
             launch_axial_edge_visibility(o, edge, offsets, 2, start, start, start, two, two, {},
                                          yes);
         },
          "launch_axial_edge_visibility(): 1 to 16 sample fractions are required." },
        { [&] {
             // Seventeen fractions sit one above the upper bound and give the same message.
             launch_axial_edge_visibility(o, edge, offsets, 2, start, start, start, two, two,
                                          std::vector<float>(17, 0.5f), yes);
         },
          "launch_axial_edge_visibility(): 1 to 16 sample fractions are required." },
        { [&] {
             // The edge range is checked per lane like the other inputs: three entries against
             // two.
             launch_axial_edge_visibility(o, edge, offsets, 2, start, start, start,
                                          Float(0.f, 1.f, 2.f), two, half, yes);
         },
          "launch_axial_edge_visibility(): edge_t_min must have one entry per lane." },
    };
    // `error_of` runs the call and yields the text of the error it throws.
    for (const Case &c : cases)
        EXPECT_EQ(error_of(c.call), c.message);
}

// One-entry coordinates are used for both lanes, as if they held one copy per lane.
TEST(SegmentVisibilityLaunch, SingleEntriesAreRepeatedOverTheLanes) {
    TwoTriangles t;
    const Scene &s = t.scene;
    // Expected {0, 1}: lane 0 is blocked by the upper triangle and lane 1 is not.
    const Bool visible = launch_segment_visibility(
        s.optix_scene(), t.pipeline(PipelineSlot::segment_visibility), s.mesh_face_offsets(),
        s.num_meshes(), segment_starts(), segment_ends(), Int(), 0, Bool(true));
    EXPECT_EQ(host<uint8_t>(visible), (std::vector<uint8_t>{ 0, 1 }));
    // Lane 0 skips the upper triangle (global id 1).
    const SegmentVisibilityData<Float> data = launch_segment_visibility_data(
        s.optix_scene(), t.pipeline(PipelineSlot::segment_visibility), s.mesh_face_offsets(),
        s.num_meshes(), segment_starts(), segment_ends(), Int(1, -1), 1, Bool(true));
    // One segment per lane, two lanes, two rays.
    EXPECT_EQ(data.ray_count, 2);
    EXPECT_EQ(host<uint8_t>(data.visible), (std::vector<uint8_t>{ 1, 1 }));
}

// The face offset of a mesh that is past `num_meshes` is taken as 0, so the same hit reports a
// local id.
TEST(SegmentVisibilityLaunch, InstancesBeyondTheMeshCountGetFaceOffsetZero) {
    TwoTriangles t;
    const Scene &s = t.scene;
    // One chain from z = 2 down to z = 0.5: the upper triangle (mesh 1, global id 1) blocks.
    const Array3f points(Float(0.2f, 0.2f), Float(0.2f), Float(2.f, 0.5f));
    // With two meshes the upper triangle reports offset 1 plus local 0, so global id 1; with a
    // count of one, mesh 1 lies beyond it and reports 0.
    for (auto [num_meshes, prim] : { std::pair{ 2, 1 }, std::pair{ 1, 0 } }) {
        const SegmentChainVisibilityData<Float> r = launch_segment_chain_visibility(
            s.optix_scene(), t.pipeline(PipelineSlot::segment_chain_visibility),
            s.mesh_face_offsets(), num_meshes, points, Int(1), Int(), 0, Bool(true));
        // The chain has one segment, so the first blocked segment can only be 0.
        EXPECT_EQ(host<int32_t>(r.first_blocked_prim), std::vector<int32_t>{ prim });
        EXPECT_EQ(host<int32_t>(r.first_blocked_segment), std::vector<int32_t>{ 0 });
    }
}
