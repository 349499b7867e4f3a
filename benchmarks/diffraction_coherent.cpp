// Coherent UTD accumulation: field evaluations (state x cell) per second of
// Scene::accum_dfr_coherent_direct for 1k transmitter states on edges of the
// benchmark mesh over a 256 x 256 grid (stationary point, visibility prefilter
// and polarimetric face operators on), beside as many raw Embree occlusion
// tests (rtcOccluded16) of the legs from the states' edge points to the cell
// centres, measured in the same run.
#include "bench_scene.h"

#include "diffraction/dfr_sampling.h"
#include "diffraction/utd_fresnel.h"

#include <cstdio>
#include <cstdlib>

using namespace mivo;
using namespace bench;
using namespace mivo::dfr;

namespace {

constexpr int kStates = 1000;
constexpr int kCandidates = 1200; // a few more edges than states: some may be dropped
constexpr int kCells = 256;

/// Edges along x of the height field between its rows, with the two triangles
/// beside each (face 0 the one towards +y), as wedges whose edge line reaches
/// 0.5 either side of the edge's midpoint, so that many cells see a
/// stationary point on it.
struct HostEdges {
    std::vector<float> pos, dir, n0, nn, wedge_n;
    std::vector<int32_t> face0, face1;

    HostEdges(const std::vector<float> &v) {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> column(0, kGrid - 1), row(1, kGrid - 1);
        auto point = [&](size_t i) {
            return Vector3f{ v[3 * i], v[3 * i + 1], v[3 * i + 2] };
        };
        auto normal = [](Vector3f a, Vector3f b, Vector3f c) {
            return unit(cross(b - a, c - a));
        };
        for (int k = 0; k < kCandidates; ++k) {
            const int x = column(rng), y = row(rng);
            const size_t a = (size_t) y * (kGrid + 1) + x, b = a + 1;
            const Vector3f up = normal(point(a), point(b), point(b + kGrid + 1));
            const Vector3f down = normal(point(a - kGrid - 1), point(b), point(a));
            const Vector3f d = point(b) - point(a);
            const Vector3f mid = point(a) + 0.5f * (point(b) - point(a));
            pos.insert(pos.end(), { mid.x(), mid.y(), mid.z() });
            const Vector3f w = unit(d);
            dir.insert(dir.end(), { w.x(), w.y(), w.z() });
            n0.insert(n0.end(), { up.x(), up.y(), up.z() });
            nn.insert(nn.end(), { down.x(), down.y(), down.z() });
            wedge_n.push_back(1.f + std::acos(std::clamp(dot(up, down), -1.f, 1.f)) / kPi);
            face0.push_back(2 * (y * kGrid + x));
            face1.push_back(2 * ((y - 1) * kGrid + x) + 1);
        }
    }

    DfrCoherentEdgeData<Float> records() const {
        DfrCoherentEdgeData<Float> e;
        e.count = kCandidates;
        e.edge_index = dr::arange<Int>(kCandidates);
        e.edge_pos = load_points(pos);
        e.edge_dir = load_points(dir);
        e.n0 = load_points(n0);
        e.n_face_n = load_points(nn);
        e.wedge_n = dr::load<Float>(wedge_n.data(), kCandidates);
        e.edge_line_min = dr::full<Float>(-0.5f, kCandidates);
        e.edge_line_max = dr::full<Float>(0.5f, kCandidates);
        e.adjacent_face0 = dr::load<Int>(face0.data(), kCandidates);
        e.adjacent_face1 = dr::load<Int>(face1.data(), kCandidates);
        return e;
    }
};

DfrGrid make_grid() {
    DfrGrid g;
    g.axis = 2;
    g.position = 1.f;
    g.coord0_min = g.coord1_min = -1.f;
    g.coord0_max = g.coord1_max = 1.f;
    g.resolution0 = g.resolution1 = kCells;
    return g;
}

DfrCoherentOptions make_options() {
    DfrCoherentOptions o;
    o.k = 2.f * kPi / 0.05f;
    o.omega = 2.f * kPi * 6e9f;
    o.tx_pol_x = 0.f;
    o.tx_pol_z = 1.f;
    return o;
}

} // namespace

int main() {
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_mesh(vertices, indices);
    Scene scene;
    build_scene(scene, vertices, indices);
    const HostEdges edges(vertices);
    const DfrCoherentOptions options = make_options();
    DfrCoherentUtdStatesData<Float> states = scene.build_dfr_coherent_tx_states<true>(
        edges.records(), Array3f(0.3f, -0.2f, 3.f),
        uniform_material<DfrMaterialData<Float>>(indices.size() / 3), options, Bool(true));
    if (states.count < kStates) {
        std::printf("only %d of %d candidate edges are lit\n", states.count, kCandidates);
        return 1;
    }
    states.count = kStates;
    dr::eval(states);
    const uint64_t evaluations = (uint64_t) kStates * kCells * kCells;
    std::printf(
        "mesh: %zu triangles, %d states, %d x %d cells, %llu evaluations, %u pool threads\n",
        indices.size() / 3, kStates, kCells, kCells, (unsigned long long) evaluations,
        (unsigned int) pool_size(nullptr));

    DfrCoherentAccumData<Float> result;
    const double mivo_s = best_seconds([&] {
        result = scene.accum_dfr_coherent_direct<true>(states, make_grid(), options, Bool(true));
    });
    const int32_t accepted = dr::sum(result.direct_count)[0];

    // The same number of legs from the states' edge points to the cell centres.
    std::vector<float> starts(3 * (size_t) kStates), centres(3 * (size_t) kCells * kCells);
    for (size_t k = 0; k < 3; ++k) {
        const std::vector<float> column = host(states.edge_pos[k]);
        for (size_t s = 0; s < kStates; ++s)
            starts[3 * s + k] = column[s];
    }
    const DfrGrid grid = make_grid();
    for (uint32_t c = 0; c < (uint32_t) kCells * kCells; ++c) {
        const Vector3f r = dfr_cell_center(grid, c);
        std::copy_n(r.data(), 3, &centres[3 * (size_t) c]);
    }
    EmbreeScene embree(vertices, indices);
    std::vector<uint8_t> visible;
    const uint32_t tests = (uint32_t) evaluations;
    const double embree_s = best_seconds([&] {
        embree_visible_segments(
            embree.scene, tests,
            [&](uint32_t i) {
                return std::pair{ &starts[3 * (size_t) (i % kStates)],
                                  &centres[3 * (size_t) (i / kStates)] };
            },
            visible, 256, 1e-4f);
    });
    const size_t visible_count = count_set(visible);

    std::printf("accepted evaluations %d; visible legs (Embree) %zu\n", accepted, visible_count);
    std::printf("accum_dfr_coherent_direct : %10.3f Mevaluations/s\n", evaluations / mivo_s * 1e-6);
    std::printf("embree rtcOccluded16      : %10.3f Mtests/s\n", evaluations / embree_s * 1e-6);
    std::printf("dfr_coherent_vs_embree: %.3f\n", embree_s / mivo_s);
    return 0;
}
