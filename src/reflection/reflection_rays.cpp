// Entry rules of the reflection traces' ray batches.
#include "reflection/reflection_rays.h"

#include <mivo/require.h>

#include "reflection/mirror.h"

#include <algorithm>
#include <limits>
#include <string>

namespace mivo {

template <typename Float, typename Mask>
size_t reflection_ray_count(const RaysData<Float> &rays, const Mask &active, int32_t max_bounces,
                            bool slots) {
    const size_t n = dr::width(rays.o.x());
    const size_t widths[] = { dr::width(rays.o.y()), dr::width(rays.o.z()), dr::width(rays.d.x()),
                              dr::width(rays.d.y()), dr::width(rays.d.z()), dr::width(rays.tmax),
                              dr::width(active) };
    for (size_t w : widths)
        require(w == n || w == 1,
                trace_refusal(
                    "ray direction, tmax and active must have one entry per ray origin (or one)."));
    constexpr size_t limit = (size_t) std::numeric_limits<int32_t>::max();
    require(n <= limit, trace_refusal("too many rays."));
    require(!slots || n * (size_t) max_bounces <= limit,
            trace_refusal("ray count * max_bounces exceeds the 32-bit slot range."));
    return n;
}

template size_t reflection_ray_count(const RaysData<Float> &, const Bool &, int32_t, bool);
template size_t reflection_ray_count(const RaysData<FloatAD> &, const BoolAD &, int32_t, bool);

namespace {

/// Bytes per slot of a chain record by export mode: FULL holds the distance,
/// five vectors and four id arrays, MINIMAL the distance and two id arrays,
/// COUNT_ONLY none.
constexpr uint64_t kSlotBytes[] = { 4 + 5 * 12 + 4 * 4, 4 + 2 * 4, 0 };
/// Bytes per ray: three counters and the trailing ray (distance, triangle,
/// direction, origin).
constexpr uint64_t kRayBytes = 3 * 4 + 4 + 4 + 2 * 12;
/// What one lazy bounce of trace_bounces holds until its results are
/// evaluated: its part of Dr.Jit's graph (about 20 KB: an intersection and the
/// arithmetic around it) and of the kernel compiled from it (about 240 KB),
/// measured with Dr.Jit 1.5's LLVM backend.
constexpr uint64_t kLazyBounceBytes = 256 << 10;

} // namespace

ByteSize reflection_chain_bytes(size_t n, int32_t max_bounces, int32_t mode, uint64_t copies,
                                bool lazy) {
    const uint64_t bounces = (uint64_t) std::max(max_bounces, 0);
    const ByteSize per_copy =
        ByteSize::entries({ n, bounces }, kSlotBytes[mode]) + ByteSize::entries({ n }, kRayBytes);
    const ByteSize graph = ByteSize::entries({ bounces }, lazy ? kLazyBounceBytes : 0);
    return per_copy * copies + graph;
}

void require_chains_fit(std::string_view prefix, size_t n, int32_t max_bounces, ByteSize size) {
    require_fits(prefix,
                 "max_bounces = " + std::to_string(max_bounces) + " (" + count_of(n, "ray") + ")",
                 size);
}

RaysData<Float> broadcast_rays(const RaysData<Float> &rays, size_t n) {
    RaysData<Float> r = rays;
    for (Float *x : { &r.o.x(), &r.o.y(), &r.o.z(), &r.d.x(), &r.d.y(), &r.d.z(), &r.tmax })
        if (dr::width(*x) != n)
            dr::resize(*x, n);
    return r;
}

template <bool Detached>
Bool finite_ray_mask(const RaysT<Detached> &rays, const BoolT<Detached> &active) {
    const Array3f o = dr::detach<false>(rays.o), d = dr::detach<false>(rays.d);
    const Float tmax = dr::detach<false>(rays.tmax);
    return dr::detach<false>(active) && dr::all(dr::isfinite(o)) && dr::all(dr::isfinite(d)) &&
           mirror::dot(d, d) > 0.f && (!dr::isfinite(tmax) || tmax > 0.f);
}

#define MIVO_FINITE_RAY_MASK(D)                                                                    \
    template Bool finite_ray_mask<D>(const RaysT<D> &, const BoolT<D> &);
MIVO_INSTANTIATE_FLAVOURS(MIVO_FINITE_RAY_MASK)

} // namespace mivo
