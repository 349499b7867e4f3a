// Fixtures of the OptiX stand-in tests: a test-only device-program module,
// acceleration-structure builders over host buffers, a pipeline with an
// explicit SBT, random triangle soups and a brute-force reference tracer.
#pragma once

#include "launch/optix_api.h"
#include "platform/optix.h"

#include <mivo/backend.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace mivo::test {

/// Initialises Dr.Jit's LLVM backend and the OptiX entry points (once).
void init_backend();

/// The message of the exception `fn` throws, or "no error".
std::string error_of(const std::function<void()> &fn);

/// Expects `values` to hold `expected`, each entry within 4 ulps (EXPECT_FLOAT_EQ), for
/// what Embree or a Dr.Jit kernel computes: its last bits vary with the CPU (AVX2's
/// reciprocal and square-root estimates round differently from AVX-512's).
void expect_floats_eq(const std::vector<float> &values, const std::vector<float> &expected);

/// The entries of a Dr.Jit array, evaluated and copied to the host.
template <typename T>
std::vector<T> host(const auto &array) {
    auto evaluated = array;
    dr::eval(evaluated);
    std::vector<T> out(dr::width(evaluated));
    dr::store(out.data(), evaluated);
    return out;
}

/// Identity text of the test module.
inline constexpr char kTestModule[] = "mivo_test_programs";

/// Selects what the test programs do beyond recording hits.
enum class Behaviour : int {
    Record = 0,           ///< closest-hit records the hit
    ReadPayloadBeyond,    ///< closest-hit reads payload register 8 of a trace with 8
    TraceAgain,           ///< closest-hit traces the same ray once more (nested)
    TooManyPayloads,      ///< raygen traces with 9 payloads on an 8-payload pipeline
};

/// Launch parameters of the test module. Rays: 6 floats each (origin, direction).
struct TestParams {
    OptixTraversableHandle handle;
    const float *rays;
    float tmin, tmax;
    unsigned int ray_flags, visibility_mask, sbt_offset, sbt_stride;
    Behaviour behaviour;
    // Outputs, one per ray (prim -1 unless closest-hit ran).
    unsigned int *state; ///< payload 0 after the trace: 1 closest-hit, 0 miss, 2 neither
    int *prim;
    unsigned int *instance;
    float *t, *u, *v;
    int *record;            ///< int data of the hit's SBT record
    unsigned int *hit_kind;
    unsigned int *attribute; ///< attribute 0 of custom hits
    int *nested_prim;        ///< TraceAgain: primitive of the nested trace
    // Any-hit controls.
    const int *ignore_prims; ///< primitive indices the ignoring any-hit rejects
    int ignore_count;
    int *anyhit_calls;       ///< per ray
    // Custom primitives: spheres (cx, cy, cz, r) by primitive index.
    const float *spheres;
};

/// Hit-group programs of the test module, by role.
struct HitPrograms {
    const char *closesthit = "__closesthit__test";
    const char *anyhit = nullptr;
    const char *intersection = nullptr;
};
inline constexpr const char *kIgnoreListed = "__anyhit__ignore_listed";
inline constexpr const char *kTerminate = "__anyhit__terminate";
inline constexpr const char *kSphere = "__intersection__sphere";

/// A built acceleration structure in a host output buffer.
struct Accel {
    std::vector<unsigned char> buffer;
    OptixTraversableHandle handle = 0;
    size_t compacted_size = 0;
    Accel() = default;
    Accel(Accel &&) = default;
    Accel &operator=(Accel &&) = default;
    ~Accel();
    CUdeviceptr address() const { return (CUdeviceptr) buffer.data(); }
};

/// Triangle soup: 9 floats per triangle.
using Soup = std::vector<float>;
Soup random_soup(std::mt19937 &rng, int triangles, float extent = 1.f);

/// Rays (6 floats each) from random points around the box towards random points inside.
std::vector<float> random_rays(std::mt19937 &rng, int count, float extent = 1.f);

/// Build inputs over caller-held buffers.
OptixBuildInput triangle_input(const Soup &soup, const CUdeviceptr *vertex_buffer,
                               const unsigned int *geometry_flags);

Accel build_triangles(const std::vector<const Soup *> &inputs,
                      unsigned int flags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE,
                      unsigned int geometry_flags = 0);
Accel build_spheres(const std::vector<float> &spheres, unsigned int flags = 0);
/// Refits `accel` (built with ALLOW_UPDATE) to `spheres`.
void refit_spheres(Accel &accel, const std::vector<float> &spheres, unsigned int flags);
/// Refits `accel` (built with ALLOW_UPDATE) from `soup`.
void refit_triangles(Accel &accel, const Soup &soup, unsigned int flags);
/// Triangles over a vertex list (3 floats per vertex) with uint3 indices.
Accel build_indexed_triangles(const std::vector<float> &vertices,
                              const std::vector<uint32_t> &indices, unsigned int flags);
void refit_indexed_triangles(Accel &accel, const std::vector<float> &vertices,
                             const std::vector<uint32_t> &indices, unsigned int flags);

struct Instance {
    std::array<float, 12> transform;
    unsigned int id, sbt_offset, mask;
    OptixTraversableHandle gas;
};
Accel build_instances(const std::vector<Instance> &instances, unsigned int flags = 0);
/// Updates `accel` (built with ALLOW_UPDATE) to `instances`.
void update_instances(Accel &accel, const std::vector<Instance> &instances, unsigned int flags);

/// Row-major 3x4 transform: rotation about an axis, uniform scale, translation.
std::array<float, 12> make_transform(float angle, std::array<float, 3> axis, float scale,
                                     std::array<float, 3> translation);

/// One instance of `gas` with the identity transform.
Accel build_identity_instance(OptixTraversableHandle gas, unsigned int id);

/// A random triangle soup in one GAS, with random rays (6 floats each).
struct SoupScene {
    SoupScene(unsigned int seed, int triangles, int ray_count,
              unsigned int flags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE);
    std::mt19937 rng;
    Soup soup;
    Accel gas;
    std::vector<float> rays;
    const float *ray(int i) const { return &rays[6 * (size_t) i]; }
};

/// 0, step, 2 step, ... below `count`.
std::vector<int> every_nth(int count, int step);

/// Reference nearest hit: brute force over world-space triangles.
struct ReferenceHit {
    int triangle = -1; ///< index into the world soup
    double t = 0, u = 0, v = 0;
};
ReferenceHit nearest_triangle(const Soup &world, const float *ray, double tmin, double tmax,
                              const std::vector<int> &ignore = {});
/// Whether the reference answer `best` of a ray is robust to rounding: no
/// triangle is hit within 1e-4 of its edges or within 1e-4 of the nearest distance.
bool clear_cut(const Soup &world, const float *ray, const ReferenceHit &best);
/// Triangles of `soup` transformed by `transform`.
Soup transformed(const Soup &soup, const std::array<float, 12> &transform);

/// A pipeline of the test module with an explicit SBT: one raygen, one miss,
/// and one hit-group record per entry of `records` (record data = its int).
class TestPipeline {
public:
    struct Record {
        HitPrograms programs;
        int data;
    };
    TestPipeline(std::vector<Record> records, int payloads = 8, int attributes = 2,
                 unsigned int trace_depth = 1,
                 unsigned int graph = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY,
                 const char *raygen = "__raygen__test");
    ~TestPipeline();
    /// Launches width x height x depth threads; returns the OptiX result.
    OptixResult launch(const TestParams &params, unsigned int width, unsigned int height = 1,
                       unsigned int depth = 1);

private:
    OptixModule m_module = nullptr;
    OptixPipeline m_pipeline = nullptr;
    std::vector<OptixProgramGroup> m_groups;
    std::vector<unsigned char> m_raygen, m_miss, m_hitgroups;
    unsigned int m_records;
};

/// Output arrays of a launch over `n` rays.
struct Outputs {
    explicit Outputs(size_t n);
    std::vector<int> prim, record, nested_prim, anyhit_calls;
    std::vector<unsigned int> state, instance, hit_kind, attribute;
    std::vector<float> t, u, v;
    /// Parameters pointing at these outputs.
    TestParams params(OptixTraversableHandle handle, const std::vector<float> &rays);
};

} // namespace mivo::test
