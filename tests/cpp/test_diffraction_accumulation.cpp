// Diffraction accumulation internals that Python cannot reach: the tape a
// launch records its accepted samples on, and the result buffers.
#include <mivo/scene.h>

#include "diffraction/accumulation.h"
#include "optix_fixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mivo;
using mivo::test::host;

namespace {

/// A triangle far below a free edge that three states light from above.
struct FreeEdge {
    // The scene holds one triangle, built once in the constructor; run() only launches on it, so
    // every test on a fixture sees the same geometry.
    Scene scene;
    DfrStatesData<Float> states;
    DfrGrid grid;
    DfrMaterialData<Float> material;

    FreeEdge() {
        mivo::test::init_backend();
        // Columns are x, y and z of the three vertices, (0, 0, -5), (1, 0, -5) and (0, 1, -5): a
        // triangle well below the states at z = 1 and the grid at z = 2.
        Array3f v(Float(0.f, 1.f, 0.f), Float(0.f, 0.f, 1.f), Float(-5.f, -5.f, -5.f));
        scene.add_mesh(Mesh(v, Array3i(Int(0), Int(1), Int(2)), Array2f(), Array3i(), false),
                       false);
        scene.build();
        // Three states on the edge from (-1, 0, 1) (the third from (0, 0, 1)).
        auto same = [](float v) {
            return dr::full<Float>(v, 3);
        };
        auto point = [&](float x, float y, float z) {
            return Array3f(same(x), same(y), same(z));
        };
        states.count = 3;
        states.edge_index = Int(0, 1, 2);
        // States 0 and 1 start at (-1, 0, 1) and state 2 at (0, 0, 1); all run along +x over
        // parameters 0 to 2.
        states.edge_pos = Array3f(Float(-1.f, -1.f, 0.f), same(0.f), same(1.f));
        states.edge_dir = point(1.f, 0.f, 0.f);
        states.edge_t_min = same(0.f);
        states.edge_t_max = same(2.f);
        states.n0 = states.n1 = states.wi = states.d0 = point(0.f, 0.f, 1.f);
        // Face indices per state: state 0 names face 0 first, state 1 names it only as its second
        // face, and state 2 names face 3, which the one-triangle scene lacks, with no second face;
        // the tape test expects materials 0, 0 and -1 from these.
        states.prim0 = Int(0, -1, 3);
        states.prim1 = Int(-1, 0, -1);
        states.exterior_angle = same(4.f);
        states.src = point(0.f, 0.f, 3.f);
        states.src_power = same(1.f);
        states.prefix_depth = dr::zeros<Int>(3);
        // A plane of constant z at 2, covering -2 to 2 on both other coordinates in 4 by 2 = 8
        // cells, the modulus of the expected cell index below.
        grid.axis = 2;
        grid.position = 2.f;
        grid.coord0_min = grid.coord1_min = -2.f;
        grid.coord0_max = grid.coord1_max = 2.f;
        grid.resolution0 = 4;
        grid.resolution1 = 2;
        material.eta_r = material.sigma = material.mu_r = Float(1.f);
        material.gain = Float(0.5f);
        material.valid = Bool(true);
    }

    // Launches only the direct strategy with the given sample count and seed, over all states
    // through the single true mask, and returns the accumulated buffers.
    DfrAccumData<Float> run(int32_t samples, uint32_t seed) const {
        DfrOptions options;
        options.direct_samples = samples;
        options.strategy_mask = MIVO_DFR_DIRECT;
        options.seed = seed;
        return scene.accum_dfr_direct<true>(states, grid, material, options, Bool(true));
    }
};

} // namespace

TEST(DiffractionTape, RecordsEveryAcceptedSampleOfALaunchOfItsWidth) {
    FreeEdge f;
    const uint32_t seed = 0x5eed;
    // The tape's width equals the launch's 12 samples, the case in which it records.
    DfrTape tape = DfrTape::create(12);
    DfrAccumData<Float> r;
    {
        // The block ends the capture's lifetime right after the one run, before the tape is read.
        DfrTapeCapture capture(&tape);
        r = f.run(12, seed);
    }
    const std::vector<uint8_t> accepted = host<uint8_t>(tape.accepted);
    const std::vector<int32_t> state = host<int32_t>(tape.state), cell = host<int32_t>(tape.cell),
                               material = host<int32_t>(tape.edge_material);
    const std::vector<float> u = host<float>(tape.edge_parameter);
    ASSERT_EQ(accepted.size(), 12u);
    // Every sample is visible: the triangle lies far below the edge and the grid.
    EXPECT_EQ(host<int32_t>(r.direct_count)[0], 12);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_TRUE(accepted[i]);
        // Samples cycle through the states first and the cells second: sample 7 belongs to state 7
        // % 3 = 1 and cell (7 / 3) % 8 = 2.
        EXPECT_EQ(state[i], (int32_t) (i % 3));
        EXPECT_EQ(cell[i], (int32_t) ((i / 3) % 8));
        // Material of the first usable face: 0, then the second face 0, then none.
        EXPECT_EQ(material[i], i % 3 == 2 ? -1 : 0);
        // The recorded edge parameter equals the free function for the same seed and index bit for
        // bit, so the tape can replay a launch's samples.
        EXPECT_EQ(u[i], dfr::order1_edge_parameter(seed, i));
    }
}

TEST(DiffractionTape, IsIgnoredByALaunchOfAnotherWidth) {
    FreeEdge f;
    // One slot short of the launch, so the tape is left as created while the launch still
    // accumulates all 12 samples.
    DfrTape tape = DfrTape::create(11);
    DfrAccumData<Float> r;
    {
        DfrTapeCapture capture(&tape);
        r = f.run(12, 1);
    }
    EXPECT_EQ(host<int32_t>(r.direct_count)[0], 12);
    // The untouched tape keeps its initial values: 0 for accepted, -1 for the index fields and 0
    // for the edge parameter.
    for (uint8_t a : host<uint8_t>(tape.accepted))
        EXPECT_EQ(a, 0);
    for (const Int *x : { &tape.state, &tape.cell, &tape.edge_material })
        for (int32_t v : host<int32_t>(*x))
            EXPECT_EQ(v, -1);
    for (float v : host<float>(tape.edge_parameter))
        EXPECT_EQ(v, 0.f);
    // Widths of zero or below give an empty tape.
    EXPECT_EQ(DfrTape::create(0).slot_count, 0);
    EXPECT_EQ(dr::width(DfrTape::create(-4).accepted), 0u);
}

TEST(DiffractionBuffers, AreClearedToZerosOfTheirWidths) {
    mivo::test::init_backend();
    DfrAccumData<Float> r;
    // Per-cell fields take the given width of 5, while the counters direct_count and edge_uses
    // have width 1.
    alloc_dfr_accum_buffers(r, 5);
    clear_dfr_accum_buffers(r);
    EXPECT_EQ(r.grid_cell_count, 5);
    for (const Float *x : { &r.power, &r.field_x.entry(0), &r.field_z.entry(1) })
        EXPECT_EQ(host<float>(*x), std::vector<float>(5, 0.f));
    for (const Int *x : { &r.direct_count, &r.edge_uses })
        EXPECT_EQ(host<int32_t>(*x), std::vector<int32_t>(1, 0));

    DfrCoherentAccumData<Float> c;
    alloc_dfr_coherent_accum_buffers(c, 3);
    clear_dfr_coherent_accum_buffers(c);
    // In the coherent buffers utd_reject_count is per cell, width 3, unlike the width-1 counters
    // above.
    EXPECT_EQ(host<float>(c.multi_field_y.entry(1)), std::vector<float>(3, 0.f));
    EXPECT_EQ(host<int32_t>(c.utd_reject_count), std::vector<int32_t>(3, 0));
    // Every buffer is its own: no two share a variable.
    EXPECT_NE(c.direct_count.index(), c.multi_count.index());
    EXPECT_NE(r.field_x.entry(0).index(), r.field_x.entry(1).index());
}

TEST(DiffractionPipelines, AreFetchedAheadOfAQueryOnlyForAStructureThatExists) {
    FreeEdge f;
    // On a built scene both calls return without error.
    f.scene.ensure_dfr_order1_accumulation_pipeline();
    f.scene.ensure_dfr_chain_accumulation_pipeline();
    Scene empty;
    // A scene never built throws, each message naming the query its pipeline serves.
    EXPECT_EQ(mivo::test::error_of([&] { empty.ensure_dfr_order1_accumulation_pipeline(); }),
              "Scene::accum_dfr_direct(): OptiX scene is not ready.");
    EXPECT_EQ(mivo::test::error_of([&] { empty.ensure_dfr_chain_accumulation_pipeline(); }),
              "Scene::accum_dfr(): OptiX scene is not ready.");
}
