// Exact two-bounce reflection paths per second (Scene::trace_refl_epc) for
// 10k receivers in a room of two tessellated parallel walls with clutter,
// beside raw Embree occlusion packets (rtcOccluded16) that test the same
// number of legs (three per path) on the same triangles, measured in the
// same run. The EPC search also traces the two reflections of every ray and
// constructs, resolves and ignores per leg; Embree only tests the legs.
#include "bench_common.h"
#include "bench_scene.h"

#include <cstdio>

using namespace mivo;
using namespace bench;

namespace {

constexpr uint32_t kReceivers = 10000;
constexpr int kBounces = 2;
constexpr int kWallGrid = 64;  // 2 x 64 x 64 triangles per wall
constexpr int kClutter = 2000; // small triangles between the walls
constexpr int kCallsPerRun = 10;
constexpr float kWallX[2] = { 0.f, 4.f };

/// Two walls x = 0 and x = 4 over |y|, |z| <= 3, and clutter between them.
void make_room(std::vector<float> &vertices, std::vector<uint32_t> &indices) {
    for (float x : kWallX) {
        const uint32_t base = (uint32_t) vertices.size() / 3;
        for (int j = 0; j <= kWallGrid; ++j)
            for (int i = 0; i <= kWallGrid; ++i)
                vertices.insert(vertices.end(),
                                { x, -3.f + 6.f * i / kWallGrid, -3.f + 6.f * j / kWallGrid });
        for (int j = 0; j < kWallGrid; ++j)
            for (int i = 0; i < kWallGrid; ++i) {
                uint32_t a = base + j * (kWallGrid + 1) + i, b = a + 1, c = a + kWallGrid + 1,
                         d = c + 1;
                indices.insert(indices.end(), { a, b, d, a, d, c });
            }
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> in(0.f, 1.f);
    for (int t = 0; t < kClutter; ++t) {
        const float c[3] = { 0.5f + 3.f * in(rng), -3.f + 6.f * in(rng), -3.f + 6.f * in(rng) };
        const uint32_t base = (uint32_t) vertices.size() / 3;
        for (int k = 0; k < 3; ++k)
            vertices.insert(vertices.end(),
                            { c[0] + 0.05f * (in(rng) -0.5f), c[1] + 0.05f * (in(rng) -0.5f),
                              c[2] + 0.05f * (in(rng) -0.5f) });
        indices.insert(indices.end(), { base, base + 1, base + 2 });
    }
    vertices.push_back(0.f); // Embree reads 16 bytes at the last vertex
}

struct Vec {
    float x, y, z;
};
Vec operator-(Vec a, Vec b) {
    return { a.x - b.x, a.y - b.y, a.z - b.z };
}
Vec operator+(Vec a, Vec b) {
    return { a.x + b.x, a.y + b.y, a.z + b.z };
}
Vec operator*(float s, Vec a) {
    return { s * a.x, s * a.y, s * a.z };
}

/// The two-bounce path off x = 0 then x = 4 from `tx` to `rx`: its two
/// reflection points (the image method on the host).
void path_points(Vec tx, Vec rx, Vec &q0, Vec &q1) {
    const Vec i1{ 2.f * kWallX[0] - tx.x, tx.y, tx.z };
    const Vec i2{ 2.f * kWallX[1] - i1.x, i1.y, i1.z };
    q1 = i2 + ((kWallX[1] - i2.x) / (rx.x - i2.x)) * (rx - i2);
    q0 = i1 + ((kWallX[0] - i1.x) / (q1.x - i1.x)) * (q1 - i1);
}

Float column(const std::vector<Vec> &v, float Vec::*axis) {
    std::vector<float> c(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        c[i] = v[i].*axis;
    return dr::load<Float>(c.data(), c.size());
}

Array3f load_vectors(const std::vector<Vec> &v) {
    return Array3f(column(v, &Vec::x), column(v, &Vec::y), column(v, &Vec::z));
}

} // namespace

int main() {
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_room(vertices, indices);
    const size_t face_count = indices.size() / 3;

    // Receivers at random places in the room; rays from one transmitter aimed
    // at the first reflection point of each receiver's path.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> in(0.f, 1.f);
    const Vec tx{ 1.f, 0.3f, 0.2f };
    std::vector<Vec> origins(kReceivers, tx), directions(kReceivers), receivers(kReceivers);
    std::vector<float> legs;
    legs.reserve(18 * (size_t) kReceivers);
    for (uint32_t i = 0; i < kReceivers; ++i) {
        receivers[i] = { 0.5f + 3.f * in(rng), -1.5f + 3.f * in(rng), -1.5f + 3.f * in(rng) };
        Vec q0, q1;
        path_points(tx, receivers[i], q0, q1);
        directions[i] = q0 - tx;
        for (const auto &[a, b] :
             { std::pair{ tx, q0 }, std::pair{ q0, q1 }, std::pair{ q1, receivers[i] } })
            legs.insert(legs.end(), { a.x, a.y, a.z, b.x, b.y, b.z });
    }
    std::printf("room: %zu triangles, %u receivers, %d bounces, %u pool threads, vector width "
                "%u\n",
                face_count, kReceivers, kBounces, (unsigned int) pool_size(nullptr),
                jit_llvm_vector_width());

    Scene scene;
    build_scene(scene, vertices, indices);

    const RaysData<Float> rays(load_vectors(origins), load_vectors(directions));
    const Array3f rx = load_vectors(receivers);
    dr::eval(rays, rx);
    const ReflEpcOptions options;
    ReflEpcData<Float> paths;
    const double epc_s =
        best_seconds([&] {
            for (int k = 0; k < kCallsPerRun; ++k)
                paths = scene.trace_refl_epc<true>(rays, rx, kBounces, options, Bool(true));
        }) /
        kCallsPerRun;

    EmbreeScene embree(vertices, indices);
    const uint32_t leg_count = (uint32_t) (legs.size() / 6);
    auto leg = [&](uint32_t i) {
        return std::pair{ &legs[6 * (size_t) i], &legs[6 * (size_t) i + 3] };
    };
    std::vector<uint8_t> clear_legs;
    const double embree_s =
        best_seconds([&] {
            for (int k = 0; k < kCallsPerRun; ++k)
                embree_visible_segments(embree.scene, leg_count, leg, clear_legs, 16);
        }) /
        kCallsPerRun;
    const size_t blocked_legs = clear_legs.size() - count_set(clear_legs);

    const size_t valid_paths = count_set(host(paths.valid));
    const double legs_count = (double) kReceivers * (kBounces + 1);
    std::printf("valid paths: %zu of %u; blocked legs (Embree): %zu of %.0f\n", valid_paths,
                kReceivers, blocked_legs, legs_count);
    std::printf("Scene.trace_refl_epc  : %10.3f Mpaths/s (%.3f Mlegs/s)\n",
                kReceivers / epc_s * 1e-6, legs_count / epc_s * 1e-6);
    std::printf("embree rtcOccluded16  : %10.3f Mlegs/s\n", legs_count / embree_s * 1e-6);
    std::printf("epc_vs_embree_legs: %.3f\n", embree_s / epc_s);
    return 0;
}
