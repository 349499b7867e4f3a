// Edge hierarchy build over the ~1.1M edges of a jittered height field beside
// Embree building a BVH over the same segments (user geometry with their
// boxes), in the same run; then a refit after every edge moved beside a
// rebuild, and a dirty-ancestor refit of a few edges.
#include "bench_scene.h"

#include "edge/scene_edge.h"

#include <cstdio>

using namespace mivo;
using namespace bench;

namespace {

// The grid has 600 x 601 edges along x, as many along y and 600 x 600 diagonals: 1,081,200 edges
// on 720,000 triangles.
constexpr int kEdgeGrid = 600; // 2 x 600 x 600 triangles, about 1.08M edges

/// A height field over [-1, 1]^2 with random heights, as one mesh.
Mesh jittered_field() {
    // A fixed seed gives the same field on every run, so timings from different runs compare.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
    std::vector<float> x, y, z;
    for (int j = 0; j <= kEdgeGrid; ++j)
        for (int i = 0; i <= kEdgeGrid; ++i) {
            x.push_back(2.f * i / kEdgeGrid - 1.f);
            y.push_back(2.f * j / kEdgeGrid - 1.f);
            // x.back() and y.back() are the coordinates just pushed, so the height is make_mesh's
            // wavy surface plus a jitter within ±0.05.
            z.push_back(0.2f * std::sin(7.f * x.back()) * std::cos(5.f * y.back()) + jitter(rng));
        }
    std::vector<int32_t> f[3];
    for (int j = 0; j < kEdgeGrid; ++j)
        for (int i = 0; i < kEdgeGrid; ++i) {
            // These are the four corners of a cell, split into triangles a b d and a d c as in
            // make_mesh; for i = j = 0, a = 0, b = 1, c = 601 and d = 602.
            int32_t a = j * (kEdgeGrid + 1) + i, b = a + 1, c = a + kEdgeGrid + 1, d = c + 1;
            for (auto [p, q, r] : { std::tuple{ a, b, d }, { a, d, c } }) {
                f[0].push_back(p);
                f[1].push_back(q);
                f[2].push_back(r);
            }
        }
    // The element type selects the array: float vectors load as Float, int32_t vectors as Int.
    auto load = [](const auto &v) {
        using T =
            std::conditional_t<std::is_same_v<std::decay_t<decltype(v[0])>, float>, Float, Int>;
        return dr::load<T>(v.data(), v.size());
    };
    return Mesh(Array3f(load(x), load(y), load(z)), Array3i(load(f[0]), load(f[1]), load(f[2])),
                Array2f(), Array3i(), false);
}

/// Embree user geometry whose primitives are the segments, with their boxes.
struct EmbreeSegments {
    // Per axis, s holds each segment's start and v its edge vector, so the end point is s + v.
    std::vector<float> s[3], v[3];
    RTCDevice device = rtcNewDevice(nullptr);

    // The box of segment i is the per-axis minimum and maximum of its two end points; a start of
    // 0.2 with edge -0.5 gives lo -0.3, hi 0.2.
    static void bounds(const RTCBoundsFunctionArguments *args) {
        const auto *self = static_cast<const EmbreeSegments *>(args->geometryUserPtr);
        const unsigned i = args->primID;
        float lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            const float p = self->s[a][i], q = p + self->v[a][i];
            lo[a] = std::min(p, q);
            hi[a] = std::max(p, q);
        }
        *args->bounds_o = { lo[0], lo[1], lo[2], 0.f, hi[0], hi[1], hi[2], 0.f };
    }

    /// Builds (and releases) one BVH over every segment.
    void build() {
        RTCScene scene = rtcNewScene(device);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        // The primitive count comes from s[0] alone, so s[1], s[2] and v must hold as many
        // entries.
        rtcSetGeometryUserPrimitiveCount(geometry, (unsigned) s[0].size());
        // The bounds callback finds the arrays through this pointer, so the object must outlive
        // the commit.
        rtcSetGeometryUserData(geometry, this);
        rtcSetGeometryBoundsFunction(geometry, bounds, nullptr);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        // The attached scene keeps its own reference, so releasing the geometry here does not free
        // it.
        rtcReleaseGeometry(geometry);
        // The BVH is built at this commit; the scene is released right after, so each timed call
        // builds from scratch.
        rtcCommitScene(scene);
        rtcReleaseScene(scene);
    }
    ~EmbreeSegments() { rtcReleaseDevice(device); }
};

} // namespace

int main() {
    start_jit();

    Scene scene("drjit");
    // The mesh is added as dynamic.
    scene.add_mesh(jittered_field(), true);
    scene.build();
    const SecondaryEdgeInfoData<FloatAD> &edges = scene.global_edges(TableColumns::edge_segments);
    const int n = scene.edge_count();
    std::printf("edges: %d, %u pool threads\n", n, (unsigned) pool_size(nullptr));

    // Every edge moved, evaluated before any timing.
    SecondaryEdgeInfoData<FloatAD> moved = edges;
    // A shifted and 1.1-times stretched copy of every edge, evaluated here so that none of this
    // work lands in the timed refits.
    moved.start = edges.start + Array3fAD(0.01f, -0.02f, 0.03f);
    moved.edge = edges.edge * 1.1f;
    dr::eval(moved.start, moved.edge);
    jit_sync_thread();

    SceneEdge hierarchy;
    // Waiting for the thread after materialize makes the timing cover the queued work, not only
    // its recording.
    auto build = [&] {
        hierarchy.build(edges, scene.edge_mask());
        hierarchy.materialize();
        jit_sync_thread();
    };
    const double ours = best_seconds(build);

    EmbreeSegments embree;
    for (int a = 0; a < 3; ++a) {
        embree.s[a] = host(dr::detach<false>(edges.start[a]));
        embree.v[a] = host(dr::detach<false>(edges.edge[a]));
    }
    const double baseline = best_seconds([&] { embree.build(); });

    const EdgeBVHRefitStrategy full = EdgeBVHRefitStrategy::Full,
                               dirty = EdgeBVHRefitStrategy::DirtyAncestors;
    // Each refit alternates between the moved and the original edges, so every call sees positions
    // that differ from the last one.
    bool flip = false;
    auto refit = [&](const std::vector<EdgeDirtyRange> &ranges, const EdgeBVHRefitStrategy *s) {
        hierarchy.refit((flip = !flip) ? moved : edges, ranges, s);
        hierarchy.materialize();
        jit_sync_thread();
    };
    const double refit_all = best_seconds([&] { refit({ { 0, n } }, &full); });
    // few = n / 64 edges starting at index n / 3 are marked dirty; the same range is refitted by
    // both strategies so they compare.
    const int few = n / 64;
    const double refit_dirty = best_seconds([&] { refit({ { n / 3, few } }, &dirty); });
    const double refit_few_full = best_seconds([&] { refit({ { n / 3, few } }, &full); });

    // The statistics are those left by the last refit.
    const SceneEdgeBVHStats stats = hierarchy.stats();
    std::printf("hierarchy: %d nodes, height %d, leaf sizes 1-4: %d %d %d %d\n", stats.node_count,
                stats.max_height, stats.leaf_size_histogram[1], stats.leaf_size_histogram[2],
                stats.leaf_size_histogram[3], stats.leaf_size_histogram[4]);
    std::printf("edge hierarchy build          : %8.1f ms (%.2f Medges/s)\n", ours * 1e3,
                n / ours * 1e-6);
    std::printf("embree user-geometry build    : %8.1f ms (%.2f Medges/s)\n", baseline * 1e3,
                n / baseline * 1e-6);
    std::printf("refit, every edge moved       : %8.1f ms\n", refit_all * 1e3);
    std::printf("refit, 1/64 moved, full       : %8.1f ms\n", refit_few_full * 1e3);
    std::printf("refit, 1/64 moved, dirty      : %8.1f ms\n", refit_dirty * 1e3);
    // Ratios above 1 mean the edge hierarchy took less time than its comparison.
    std::printf("edge_build_vs_embree: %.3f\n", baseline / ours);
    std::printf("edge_refit_vs_rebuild: %.3f\n", ours / refit_all);
    return 0;
}
