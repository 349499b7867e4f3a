// Nearest-edge point queries per second of Scene::nearest_edge on each edge
// backend beside raw Embree point queries (rtcPointQuery) over the same
// edges as user geometry, with a point-segment callback that shrinks the
// query radius, measured in the same run: 1M points near a mesh of 131k
// triangles and 197k edges.
#include "bench_scene.h"

#include <cstdio>
#include <limits>
#include <memory>

using namespace mivo;
using namespace bench;

namespace {

/// The mesh's unique edges as start points and vectors, xyz interleaved.
struct Segments {
    // Both arrays hold three floats per edge, so edge i's k-th coordinate sits at index 3 * i + k
    // and size() is the edge count.
    std::vector<float> start, vector;
    size_t size() const { return start.size() / 3; }
};

// Reads the scene's edge_segments table one axis at a time, detached from any gradient graph and
// copied to the host, then interleaves it; for example, edge 5's start y lands in start[16].
Segments edges_of(const Scene &scene) {
    const SecondaryEdgeInfoData<FloatAD> &info = scene.global_edges(TableColumns::edge_segments);
    Segments s;
    const size_t n = (size_t) info.size();
    s.start.resize(3 * n);
    s.vector.resize(3 * n);
    for (size_t k = 0; k < 3; ++k) {
        // Each axis column is copied to the host once and then spread into every third slot of the
        // interleaved arrays.
        const std::vector<float> start = host(dr::detach<false>(info.start[k])),
                                 vector = host(dr::detach<false>(info.edge[k]));
        for (size_t i = 0; i < n; ++i) {
            s.start[3 * i + k] = start[i];
            s.vector[3 * i + k] = vector[i];
        }
    }
    return s;
}

/// Squared distance from p to the segment s + [0, 1] v.
float point_segment2(const float *p, const float *s, const float *v) {
    // Projects w = p - s onto v and clamps the parameter to [0, 1]. A segment with squared length
    // 1e-5 or less counts as the point s (t = 0). Example: for s = 0, v = (2, 0, 0) and p = (3, 1,
    // 0), t = 6 / 4 = 1.5 clamps to 1, d = (1, 1, 0), and the result is 2.
    const float w[3] = { p[0] - s[0], p[1] - s[1], p[2] - s[2] };
    const float l2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    float t = l2 > 1e-5f ? (w[0] * v[0] + w[1] * v[1] + w[2] * v[2]) / l2 : 0.f;
    t = std::min(std::max(t, 0.f), 1.f);
    const float d[3] = { w[0] - t * v[0], w[1] - t * v[1], w[2] - t * v[2] };
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

/// The edges as one Embree user geometry answering point queries.
struct EmbreeEdges {
    // Members initialise in declaration order, so the device exists before the scene is created on
    // it.
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = rtcNewScene(device);
    // This is a reference, so the Segments must outlive this object; bounds reads them through the
    // geometry user pointer and point_query through Best.
    const Segments &segments;

    // Per-query state passed to rtcPointQuery as its user pointer. distance2 starts at infinity
    // and edge at -1 until some edge is closer.
    struct Best {
        const Segments *segments;
        float distance2;
        int edge;
    };

    // Registers one user primitive per edge. The scene takes its own reference when the geometry
    // is attached, so releasing the local handle afterwards does not free it. The scene is
    // committed last, before any query runs.
    explicit EmbreeEdges(const Segments &segments) : segments(segments) {
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(geometry, (unsigned int) segments.size());
        rtcSetGeometryUserData(geometry, (void *) &segments);
        rtcSetGeometryBoundsFunction(geometry, bounds, nullptr);
        rtcSetGeometryPointQueryFunction(geometry, point_query);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(scene);
    }
    // The scene is released before the device it was created on.
    ~EmbreeEdges() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }

    // Gives each edge the axis-aligned box of its endpoints a and a + v. Min and max are taken per
    // axis because components of v may be negative.
    static void bounds(const RTCBoundsFunctionArguments *args) {
        const Segments &s = *(const Segments *) args->geometryUserPtr;
        const float *a = &s.start[3 * args->primID], *v = &s.vector[3 * args->primID];
        RTCBounds *b = args->bounds_o;
        b->lower_x = std::min(a[0], a[0] + v[0]);
        b->lower_y = std::min(a[1], a[1] + v[1]);
        b->lower_z = std::min(a[2], a[2] + v[2]);
        b->upper_x = std::max(a[0], a[0] + v[0]);
        b->upper_y = std::max(a[1], a[1] + v[1]);
        b->upper_z = std::max(a[2], a[2] + v[2]);
    }

    /// Keeps the nearest edge and shrinks the query's radius to its distance.
    static bool point_query(RTCPointQueryFunctionArguments *args) {
        Best &best = *(Best *) args->userPtr;
        const Segments &s = *best.segments;
        const float p[3] = { args->query->x, args->query->y, args->query->z };
        const float d2 = point_segment2(p, &s.start[3 * args->primID], &s.vector[3 * args->primID]);
        // The strict comparison keeps the earlier edge on ties and rejects a NaN distance.
        if (!(d2 < best.distance2))
            return false;
        best.distance2 = d2;
        best.edge = (int) args->primID;
        // Shrinking the radius to the best distance found so far lets Embree skip edges whose
        // boxes lie farther away. Returning true reports that the query changed.
        args->query->radius = std::sqrt(d2);
        return true;
    }

    // Splits the kRays points into chunks of 1024 on the thread pool, with one query context per
    // chunk. points needs 3 * kRays floats and distance needs kRays entries.
    void nearest(const std::vector<float> &points, std::vector<float> &distance) const {
        parallel(kRays, 1024, [&](uint32_t begin, uint32_t end) {
            RTCPointQueryContext context;
            rtcInitPointQueryContext(&context);
            for (uint32_t i = begin; i < end; ++i) {
                // Kept 16-byte aligned for rtcPointQuery.
                alignas(16) RTCPointQuery query;
                query.x = points[3 * (size_t) i];
                query.y = points[3 * (size_t) i + 1];
                query.z = points[3 * (size_t) i + 2];
                query.time = 0.f;
                // An infinite radius accepts the first edge at any distance; point_query narrows
                // it from there.
                query.radius = std::numeric_limits<float>::infinity();
                Best best{ &segments, std::numeric_limits<float>::infinity(), -1 };
                rtcPointQuery(scene, &query, &context, nullptr, &best);
                // If no edge was reported, distance2 is still infinity, so the stored distance is
                // infinity.
                distance[i] = std::sqrt(best.distance2);
            }
        });
    }
};

/// Query points near the height field (within a few triangle sizes), where
/// silhouette and diffraction searches look for edges.
std::vector<float> make_points() {
    // The fixed seed gives the same points on every run. Each point lies on z = 0.2 sin(7u)
    // cos(5v) plus an offset within ±0.05; for example, u = v = 0 gives z equal to the offset
    // alone.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> in(-1.f, 1.f), offset(-0.05f, 0.05f);
    std::vector<float> points;
    points.reserve(3 * (size_t) kRays);
    for (uint32_t i = 0; i < kRays; ++i) {
        const float u = in(rng), v = in(rng);
        points.insert(points.end(),
                      { u, v, 0.2f * std::sin(7.f * u) * std::cos(5.f * v) + offset(rng) });
    }
    return points;
}

} // namespace

int main() {
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_mesh(vertices, indices);
    const Mesh mesh = scene_mesh(vertices, indices);
    const std::vector<float> points = make_points();
    const Array3f query = load_points(points);
    // Evaluated before any timed run, so loading the points is not counted.
    dr::eval(query);

    // The runs alternate between the backends and Embree, and each keeps its
    // best time, so that load from elsewhere on the machine hits all alike.
    constexpr size_t kBackends = 3;
    // The order here sets the index b used for scenes, distances and seconds.
    const char *backends[kBackends] = { "optix", "drjit", "hybrid" };
    std::vector<std::unique_ptr<Scene>> scenes;
    for (const char *backend : backends) {
        scenes.push_back(std::make_unique<Scene>(backend));
        scenes.back()->add_mesh(mesh, false);
        scenes.back()->build();
    }
    // The Embree reference and the printed edge count use the edges of the first backend's scene.
    const Segments segments = edges_of(*scenes[0]);
    std::printf("mesh: %zu triangles, %zu edges, %u query points, %u pool threads\n",
                indices.size() / 3, segments.size(), kRays, (unsigned int) pool_size(nullptr));
    EmbreeEdges embree(segments);
    std::vector<float> expected(kRays);
    std::vector<Float> distances(kBackends);
    std::vector<std::function<void()>> runs;
    for (size_t b = 0; b < kBackends; ++b)
        runs.push_back([&, b] {
            NearestPointEdgeData<Float> r = scenes[b]->nearest_edge<true>(query, Bool(true));
            // Evaluating the outputs and waiting for the thread keeps the timed region covering
            // the whole query.
            dr::eval(r.distance, r.global_edge_id, r.edge_point);
            jit_sync_thread();
            // Keeps the distances from this backend's latest run for the comparison after timing.
            distances[b] = r.distance;
        });
    runs.push_back([&] { embree.nearest(points, expected); });
    const std::vector<double> seconds = best_seconds_interleaved(runs);
    // Embree's run was pushed after the backends, so its time is at index kBackends.
    const double embree_s = seconds[kBackends];

    for (size_t b = 0; b < kBackends; ++b) {
        const std::vector<float> got = host(distances[b]);
        size_t off = 0;
        for (size_t i = 0; i < kRays; ++i)
            off += std::abs(got[i] - expected[i]) > 1e-4f * (1.f + expected[i]);
        std::printf("%-6s: %10.3f Mqueries/s, %zu distances differ from Embree's\n", backends[b],
                    kRays / seconds[b] * 1e-6, off);
    }
    std::printf("embree rtcPointQuery: %10.3f Mqueries/s\n", kRays / embree_s * 1e-6);
    for (size_t b = 0; b < kBackends; ++b)
        std::printf("nearest_edge_%s_vs_embree: %.3f\n", backends[b], embree_s / seconds[b]);
    return 0;
}
