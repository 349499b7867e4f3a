// Packet functions of Dr.Jit's LLVM ray-trace operation on the stand-in's
// acceleration structures (see traced_ray.h).
#include "platform/traced_ray.h"

#include "platform/optix_cpu.h"
#include "platform/optix_device.h"

#include <immintrin.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <shared_mutex>
#include <vector>

namespace mivo {

namespace {

using namespace optix_cpu;

/// Field offsets of Embree's SoA ray-hit packet, in lanes.
enum Field : int {
    OrgX = 0,
    OrgY = 1,
    OrgZ = 2,
    TNear = 3,
    DirX = 4,
    DirY = 5,
    DirZ = 6,
    Tfar = 8,
    Mask = 9,
    Id = 10,
    Flags = 11,
    U = 15,
    V = 16,
    PrimId = 17,
    GeomId = 18,
    InstId = 19,
};

/// The structures a snapshot pins (the one it names first) and, per
/// instance index of the structure Embree traces (one entry for a GAS), what
/// turns Embree's ids of a hit into OptiX's. Pinned structures do not
/// change, so neither do these tables, and packets read them without a lock.
struct Snapshot {
    std::vector<std::shared_ptr<Accel>> pinned;
    /// What Embree traces: the named structure, or the GAS of an IAS's only
    /// instance when that has the identity transform (one level less to
    /// traverse); rays then see it where their mask meets `instance_mask`.
    const Accel *traced = nullptr;
    bool tests_instance_mask = false;
    uint32_t instance_mask = 0;
    std::vector<uint32_t> sbt_offset, instance_id;
    /// Position of the instance's first build input in `primitive_offset`.
    std::vector<uint32_t> first_input;
    std::vector<uint32_t> primitive_offset; ///< of each build input
    bool has_primitive_offsets = false;     ///< some input's is not 0

    /// Appends the build inputs of the GAS of instance `sbt`/`id` (null: none).
    void add_instance(const Accel *gas, uint32_t sbt, uint32_t id) {
        sbt_offset.push_back(sbt);
        instance_id.push_back(id);
        first_input.push_back((uint32_t) primitive_offset.size());
        if (!gas)
            return;
        for (const GasInput &input : gas->inputs) {
            primitive_offset.push_back(input.primitive_index_offset);
            has_primitive_offsets |= input.primitive_index_offset != 0;
        }
    }

    ~Snapshot() {
        for (const std::shared_ptr<Accel> &accel : pinned)
            accel->pins.fetch_sub(1, std::memory_order_acq_rel);
    }
};

constexpr unsigned int kCullFlags =
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES | OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES;

/// Rejects culled triangle candidates. The ray's `id` carries its OptiX flags;
/// Embree hands the filter the ray in the space of the hit geometry.
void cull_filter(const RTCFilterFunctionNArguments *args) {
    const auto &ctx = *reinterpret_cast<const TraceContext *>(args->context);
    for (unsigned int i = 0; i < args->N; ++i) {
        if (!args->valid[i])
            continue;
        unsigned int flags = RTCRayN_id(args->ray, args->N, i);
        if (!(flags & kCullFlags))
            continue;
        const Accel *gas;
        const GasInput *input = hit_input(*ctx.root, RTCHitN_instID(args->hit, args->N, i, 0),
                                          RTCHitN_geomID(args->hit, args->N, i), &gas);
        float3 dir{ RTCRayN_dir_x(args->ray, args->N, i), RTCRayN_dir_y(args->ray, args->N, i),
                    RTCRayN_dir_z(args->ray, args->N, i) };
        bool front = hits_front_face(*input, RTCHitN_primID(args->hit, args->N, i), dir);
        if (((flags & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) && !front) ||
            ((flags & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) && front))
            args->valid[i] = 0;
    }
}

template <int W>
struct Embree;
template <>
struct Embree<4> {
    static void intersect(const int *v, RTCScene s, RTCIntersectContext *c, void *r) {
        rtcIntersect4(v, s, c, static_cast<RTCRayHit4 *>(r));
    }
    static void occluded(const int *v, RTCScene s, RTCIntersectContext *c, void *r) {
        rtcOccluded4(v, s, c, static_cast<RTCRay4 *>(r));
    }
};
template <>
struct Embree<8> {
    static void intersect(const int *v, RTCScene s, RTCIntersectContext *c, void *r) {
        rtcIntersect8(v, s, c, static_cast<RTCRayHit8 *>(r));
    }
    static void occluded(const int *v, RTCScene s, RTCIntersectContext *c, void *r) {
        rtcOccluded8(v, s, c, static_cast<RTCRay8 *>(r));
    }
};
template <>
struct Embree<16> {
    static void intersect(const int *v, RTCScene s, RTCIntersectContext *c, void *r) {
        rtcIntersect16(v, s, c, static_cast<RTCRayHit16 *>(r));
    }
    static void occluded(const int *v, RTCScene s, RTCIntersectContext *c, void *r) {
        rtcOccluded16(v, s, c, static_cast<RTCRay16 *>(r));
    }
};

template <int W>
void write_miss(uint32_t *u32, float *f32, int i) {
    f32[U * W + i] = f32[V * W + i] = 0.f;
    u32[PrimId * W + i] = u32[GeomId * W + i] = u32[InstId * W + i] = RTC_INVALID_GEOMETRY_ID;
}

/// Rewrites Embree's ids of a closest-hit packet into OptiX's (see traced_ray.h).
template <int W>
void translate_hits(const Snapshot &snapshot, uint32_t *u32, float *f32) {
    const bool instanced = !snapshot.traced->is_gas();
    for (int i = 0; i < W; ++i) {
        const uint32_t geom = u32[GeomId * W + i];
        if (geom == RTC_INVALID_GEOMETRY_ID) {
            write_miss<W>(u32, f32, i);
            continue;
        }
        const uint32_t instance = instanced ? u32[InstId * W + i] : 0;
        if (snapshot.has_primitive_offsets)
            u32[PrimId * W + i] += snapshot.primitive_offset[snapshot.first_input[instance] + geom];
        u32[GeomId * W + i] = snapshot.sbt_offset[instance] + geom;
        u32[InstId * W + i] = snapshot.instance_id[instance];
    }
}

/// A NaN tnear keeps a packet lane from being traced by every Embree path,
/// whatever the lane's other data (which may be leftover memory: Dr.Jit
/// writes whole vectors, also past the end of the last packet):
/// - Embree's native packet kernels skip the lanes that the valid mask
///   switches off before they read them;
/// - where Embree has no kernels of the packet's width (rtcIntersect16 on
///   AVX2 kernels, rtcIntersect8 on SSE ones), its ray-stream fallback does
///   not read the valid mask: it traces every lane whose tnear <= tfar. A
///   NaN fails that test against every tfar, also the +inf of an unblocked
///   shadow ray, which no finite tnear would exceed. The test is made in
///   builds without Embree's assertions too.
/// Single rays have no valid mask: Embree traces every one it is given and
/// asserts that it is valid, which a NaN tnear is not. So native traces hand
/// Embree no ray they do not mean to trace (see embree_accepts_ray).
constexpr float kUntracedTnear = std::numeric_limits<float>::quiet_NaN();

/// Makes lane `i` untraceable (see kUntracedTnear) and writes its answer: a
/// miss, or for shadow rays a far end that reads as unblocked (Dr.Jit reads
/// blocking from it, also in inactive lanes, and a negative tmax would read
/// as blocked).
template <int W, bool Shadow>
void leave_untraced(uint32_t *u32, float *f32, int i) {
    f32[TNear * W + i] = kUntracedTnear;
    if constexpr (Shadow)
        f32[Tfar * W + i] = std::numeric_limits<float>::infinity();
    else
        write_miss<W>(u32, f32, i);
}

/// Dr.Jit's kernels (AVX at widths 8 and 16) call the packet functions with
/// the upper halves of the vector registers in use: cleared first, the SSE
/// code here does not pay for mixing the two.
__attribute__((target("avx"))) void zero_upper() {
    _mm256_zeroupper();
}

template <int W, bool Shadow>
void trace_packet(const int *valid, void *scene, void * /* Dr.Jit's context */, void *packet) {
    if constexpr (W >= 8)
        zero_upper();
    auto *u32 = static_cast<uint32_t *>(packet);
    auto *f32 = static_cast<float *>(packet);
    if (!scene) {
        for (int i = 0; i < W; ++i)
            leave_untraced<W, Shadow>(u32, f32, i);
        return;
    }
    // The snapshot pins what it traces: no build changes it, and no lock is needed.
    const Snapshot &snapshot = *static_cast<const Snapshot *>(scene);
    const Accel &root = *snapshot.traced;

    // Lanes Embree cannot trace, or whose mask misses the one instance
    // traced directly, stay inactive: misses, nothing blocked.
    alignas(64) int traced[W]; // Embree loads the mask as one vector
    for (int i = 0; i < W; ++i) {
        const bool seen =
            !snapshot.tests_instance_mask | ((u32[Mask * W + i] & snapshot.instance_mask) != 0);
        traced[i] =
            (valid[i] != 0) & seen &
                    embree_accepts_ray(root, f32[OrgX * W + i], f32[OrgY * W + i],
                                       f32[OrgZ * W + i], f32[DirX * W + i], f32[DirY * W + i],
                                       f32[DirZ * W + i], f32[TNear * W + i], f32[Tfar * W + i])
                ? -1
                : 0;
    }
    // Embree's ray flags are reserved: the OptiX flags travel in `id`. OptiX
    // tests the visibility mask against instances only.
    const uint32_t any_mask = root.is_gas() ? ~0u : 0u;
    uint32_t cull = 0;
    for (int i = 0; i < W; ++i) {
        const uint32_t flags = u32[Flags * W + i];
        u32[Id * W + i] = flags;
        u32[Flags * W + i] = 0;
        cull |= flags & (uint32_t) traced[i];
        u32[Mask * W + i] = (u32[Mask * W + i] & 0xFFu) | any_mask;
    }
    for (int i = 0; i < W; ++i)
        if (!traced[i])
            leave_untraced<W, Shadow>(u32, f32, i);

    TraceContext ctx;
    rtcInitIntersectContext(&ctx.embree);
    ctx.root = &root;
    if (cull & kCullFlags)
        ctx.embree.filter = cull_filter;

    // Terminate-on-first-hit may return any hit along the ray, so the
    // closest-hit form answers it with the nearest one.
    if constexpr (Shadow) {
        Embree<W>::occluded(traced, root.scene, &ctx.embree, packet);
    } else {
        Embree<W>::intersect(traced, root.scene, &ctx.embree, packet);
        translate_hits<W>(snapshot, u32, f32);
    }
}

/// Fills what `snapshot` traces for `root` and its id tables.
void describe_traced_structure(Snapshot &snapshot, const Accel &root) {
    snapshot.traced = &root;
    if (root.is_gas()) {
        snapshot.add_instance(&root, 0, 0);
        return;
    }
    const std::vector<InstanceEntry> &instances = root.instances;
    if (root.single_identity_instance) {
        snapshot.traced = instances[0].gas.get();
        snapshot.tests_instance_mask = true;
        snapshot.instance_mask = instances[0].mask;
    }
    for (const InstanceEntry &instance : instances)
        snapshot.add_instance(instance.gas.get(), instance.sbt_offset, instance.id);
}

} // namespace

std::shared_ptr<const void> traced_scene_snapshot(OptixTraversableHandle handle) {
    std::shared_lock<std::shared_mutex> lock(accel_lock());
    std::shared_ptr<Accel> root = retain_traversable(handle);
    if (!root)
        return nullptr;
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->pinned.push_back(root);
    for (const InstanceEntry &instance : root->instances)
        if (instance.gas)
            snapshot->pinned.push_back(instance.gas);
    describe_traced_structure(*snapshot, *root);
    for (const std::shared_ptr<Accel> &accel : snapshot->pinned)
        accel->pins.fetch_add(1, std::memory_order_acq_rel);
    return snapshot;
}

void *traced_ray_function(uint32_t width, bool shadow) {
    switch (width) {
        case 4:
            return shadow ? (void *) &trace_packet<4, true> : (void *) &trace_packet<4, false>;
        case 8:
            return shadow ? (void *) &trace_packet<8, true> : (void *) &trace_packet<8, false>;
        case 16:
            return shadow ? (void *) &trace_packet<16, true> : (void *) &trace_packet<16, false>;
        default:
            return nullptr;
    }
}

} // namespace mivo
