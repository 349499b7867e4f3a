// First-order diffraction accumulation: direct samples per second of
// Scene::accum_dfr_direct (1M samples of 256 edge states onto a 256 x 256
// grid, two traced legs each) beside as many raw Embree occlusion tests
// (rtcOccluded16) on the same mesh, measured in the same run: the samples'
// legs from the edge point to the cell centre. The scene of one structure
// runs the staged passes; the split scene (the mesh plus a small dynamic
// mesh) runs the fused program over both structures. The differentiable
// flavour (the call and a backward pass to every float field of the states)
// is timed beside the detached call on the scene of one structure.
#include "bench_scene.h"

#include "diffraction/dfr_sampling.h"

#include <cstdio>
#include <cstdlib>

using namespace mivo;
using namespace bench;

namespace {

constexpr int kStates = 256;
constexpr int kCells = 256;

/// States on random mesh edges along x, each lit by a source above the field.
struct HostStates {
    std::vector<float> pos, dir, src, t_max;

    explicit HostStates(const std::vector<float> &vertices) {
        std::mt19937 rng(2);
        std::uniform_int_distribution<int> vertex(0, kGrid - 1);
        std::uniform_real_distribution<float> in(-1.f, 1.f);
        for (int k = 0; k < kStates; ++k) {
            const size_t a = (size_t) vertex(rng) * (kGrid + 1) + vertex(rng), b = a + 1;
            float d[3];
            for (int c = 0; c < 3; ++c) {
                d[c] = vertices[3 * b + c] - vertices[3 * a + c];
                pos.push_back(vertices[3 * a + c]);
                dir.push_back(d[c]);
            }
            t_max.push_back(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
            src.insert(src.end(), { in(rng), in(rng), 2.f });
        }
    }

    DfrStatesData<Float> records() const {
        DfrStatesData<Float> s;
        s.count = kStates;
        s.edge_index = dr::arange<Int>(kStates);
        s.edge_pos = load_points(pos);
        s.edge_dir = load_points(dir);
        s.edge_t_min = dr::zeros<Float>(kStates);
        s.edge_t_max = dr::load<Float>(t_max.data(), kStates);
        s.n0 = s.n1 = s.wi = s.d0 = Array3f(dr::zeros<Float>(kStates), dr::zeros<Float>(kStates),
                                            dr::full<Float>(1.f, kStates));
        s.prim0 = s.prim1 = dr::full<Int>(-1, kStates);
        s.exterior_angle = dr::full<Float>(4.f, kStates);
        s.src = load_points(src);
        s.src_power = dr::full<Float>(1.f, kStates);
        s.prefix_depth = dr::zeros<Int>(kStates);
        dr::eval(s);
        return s;
    }

    /// The leg of every sample from its edge point to its cell centre (seed 0).
    void target_legs(const DfrGrid &grid, std::vector<float> &start,
                     std::vector<float> &end) const {
        using namespace dfr;
        start.resize(3 * (size_t) kRays);
        end.resize(3 * (size_t) kRays);
        for (uint32_t i = 0; i < kRays; ++i) {
            const uint32_t s = i % kStates;
            auto at = [&](const std::vector<float> &v) {
                return Vector3f{ v[3 * s], v[3 * s + 1], v[3 * s + 2] };
            };
            const Vector3f q =
                dfr_edge_point(at(pos), at(dir), 0.f, t_max[s], order1_edge_parameter(0, i));
            const Vector3f r = dfr_cell_center(grid, (i / kStates) % grid_cells(grid));
            std::copy_n(q.data(), 3, &start[3 * (size_t) i]);
            std::copy_n(r.data(), 3, &end[3 * (size_t) i]);
        }
    }
};

DfrGrid make_grid() {
    DfrGrid g;
    g.axis = 2;
    g.position = 1.f;
    g.coord0_min = g.coord1_min = -1.f;
    g.coord0_max = g.coord1_max = 1.f;
    g.resolution0 = g.resolution1 = kCells;
    g.cell_area = 4.f / (kCells * kCells);
    return g;
}

DfrOptions direct_options() {
    DfrOptions options;
    options.direct_samples = (int32_t) kRays;
    options.strategy_mask = MIVO_DFR_DIRECT;
    return options;
}

struct Run {
    double seconds;
    int32_t accepted;
    double power;
};

Run accumulate(const Scene &scene, const DfrStatesData<Float> &states) {
    DfrMaterialData<Float> material;
    const DfrOptions options = direct_options();
    DfrAccumData<Float> r;
    const double seconds = best_seconds([&] {
        r = scene.accum_dfr_direct<true>(states, make_grid(), material, options, Bool(true));
    });
    int32_t accepted = 0;
    dr::store(&accepted, r.direct_count);
    return { seconds, accepted, (double) dr::sum(r.power)[0] };
}

/// The differentiable call and a backward pass from the total power to the
/// states' edge positions, directions and bounds, sources, source powers and
/// wedge angles.
double accumulate_and_differentiate(const Scene &scene, const DfrStatesData<Float> &states) {
    const DfrOptions options = direct_options();
    return best_seconds([&] {
        DfrStatesData<FloatAD> s;
        dr::traverse_2(dr::fields(s), dr::fields(states),
                       [](auto &x, const auto &y) { x = std::decay_t<decltype(x)>(y); });
        dr::enable_grad(s.edge_pos, s.edge_dir, s.edge_t_min, s.edge_t_max, s.src, s.src_power,
                        s.exterior_angle);
        DfrAccumData<FloatAD> r = scene.accum_dfr_direct<false>(
            s, make_grid(), DfrMaterialData<FloatAD>(), options, BoolAD(true));
        FloatAD total = dr::sum(r.power);
        dr::backward(total);
        Float g = dr::grad<false>(s.edge_pos.x()) + dr::grad<false>(s.src_power);
        dr::eval(g);
        jit_sync_thread();
    });
}

} // namespace

int main() {
    setenv("MIVO_OPTIX_SPLIT_MODE", "on", 0); // read once, at the first build
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_mesh(vertices, indices);
    std::printf("mesh: %zu triangles, %d states, %u samples, %d x %d cells, %u pool threads\n",
                indices.size() / 3, kStates, kRays, kCells, kCells,
                (unsigned int) pool_size(nullptr));

    Scene one;
    add_mesh(one, vertices, indices);
    one.build();
    // A second, dynamic mesh splits the scene into a static and a dynamic structure.
    Scene split;
    add_mesh(split, vertices, indices);
    add_mesh(split, { 5.f, 5.f, 5.f, 5.1f, 5.f, 5.f, 5.f, 5.1f, 5.f, 0.f }, { 0, 1, 2 }, true);
    split.build();
    const HostStates host(vertices);
    const DfrStatesData<Float> states = host.records();
    const Run staged = accumulate(one, states);
    const Run fused = split.optix_split_active() ? accumulate(split, states) : Run{ 0, 0, 0 };

    const double differentiable = accumulate_and_differentiate(one, states);

    std::vector<float> start, end;
    host.target_legs(make_grid(), start, end);
    EmbreeScene embree(vertices, indices);
    std::vector<uint8_t> visible(kRays);
    const double embree_s =
        best_seconds([&] { embree_visible(embree.scene, start, end, visible, 1e-4f); });

    const size_t visible_count = count_set(visible);
    std::printf("accepted samples: staged %d, fused %d (power %.6g, %.6g); visible target legs "
                "(Embree) %zu\n",
                staged.accepted, fused.accepted, staged.power, fused.power, visible_count);
    std::printf("accum_dfr_direct staged : %10.3f Msamples/s\n", kRays / staged.seconds * 1e-6);
    if (fused.seconds > 0)
        std::printf("accum_dfr_direct fused  : %10.3f Msamples/s\n", kRays / fused.seconds * 1e-6);
    std::printf("embree rtcOccluded16    : %10.3f Mtests/s\n", kRays / embree_s * 1e-6);
    std::printf("accum_dfr_direct staged: %.1f ms detached, %.1f ms differentiable with backward\n",
                staged.seconds * 1e3, differentiable * 1e3);
    if (fused.seconds > 0)
        std::printf("dfr_direct_fused_vs_embree: %.3f\n", embree_s / fused.seconds);
    std::printf("dfr_direct_vs_embree: %.3f\n", embree_s / staged.seconds);
    std::printf("dfr_ad_vs_forward: %.3f\n", differentiable / staged.seconds);
    return 0;
}
