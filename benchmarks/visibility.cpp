// Segments per second of Scene::visible on both backends beside raw Embree
// occlusion packets (rtcOccluded16) on the same mesh and segments, measured
// in the same run. The traced backend runs without ignore lists; the native
// one is forced by an ignore list of one -1 per segment. Embree's rays are the
// segment test's: origin 1e-5 along the segment, tnear 1e-5, tfar L - 2e-5.
#include "bench_scene.h"

#include <cstdio>

using namespace mivo;
using namespace bench;

namespace {

size_t mismatches(const Bool &visible, const std::vector<uint8_t> &expected) {
    const std::vector<uint8_t> got = host(visible);
    size_t count = 0;
    for (size_t i = 0; i < kRays; ++i)
        count += (got[i] != 0) != (expected[i] != 0);
    return count;
}

} // namespace

int main() {
    start_jit();

    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    make_mesh(vertices, indices);
    std::vector<float> start, end;
    make_segments(make_rays(), start, end);
    const size_t face_count = indices.size() / 3;
    std::printf("mesh: %zu triangles, %u segments, %u pool threads, vector width %u\n", face_count,
                kRays, (unsigned int) pool_size(nullptr), jit_llvm_vector_width());

    Scene scene;
    add_mesh(scene, vertices, indices);
    scene.build();

    const Array3f s = load_points(start), e = load_points(end);
    const Int no_lists, minus_one = dr::full<Int>(-1, kRays);
    dr::eval(s, e, minus_one);
    Bool traced, native;
    const double traced_s = best_seconds([&] {
        traced = scene.visible<true>(s, e, no_lists, Bool(true)).visible;
        dr::eval(traced);
        jit_sync_thread();
    });
    const double native_s = best_seconds([&] {
        native = scene.visible<true>(s, e, minus_one, Bool(true)).visible;
        jit_sync_thread();
    });

    EmbreeScene embree(vertices, indices);
    std::vector<uint8_t> expected(kRays);
    const double embree_s =
        best_seconds([&] { embree_visible(embree.scene, start, end, expected, 1e-5f); });

    const size_t visible_count = count_set(expected);
    const size_t traced_off = mismatches(traced, expected),
                 native_off = mismatches(native, expected);
    std::printf("visible segments (Embree): %zu of %u\n", visible_count, kRays);
    std::printf("segments whose answer differs from Embree's: traced %zu, native %zu\n", traced_off,
                native_off);
    std::printf("Scene.visible traced : %10.3f Msegments/s\n", kRays / traced_s * 1e-6);
    std::printf("Scene.visible native : %10.3f Msegments/s\n", kRays / native_s * 1e-6);
    std::printf("embree rtcOccluded16 : %10.3f Msegments/s\n", kRays / embree_s * 1e-6);
    std::printf("visible_traced_vs_embree: %.3f\n", embree_s / traced_s);
    std::printf("visible_native_vs_embree: %.3f\n", embree_s / native_s);
    return 0;
}
