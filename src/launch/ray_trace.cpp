// Dr.Jit-traced rays on the stand-in's structures, holding a snapshot of the
// traced structure for their results.
#include "launch/ray_trace.h"

#include "launch/lifetime.h"
#include "platform/traced_ray.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace mivo {

namespace {

using UInt64 = Detached::UInt64;

/// `x` as the trace may read it: of the calling thread's scope or held in
/// memory. Dr.Jit orders a kernel's statements by scope, and, unlike other
/// operations, the trace's operands go unchecked: a lazy operand of a later
/// scope would be computed after the trace and end the process in the
/// compiler. A literal is made anew in this scope; another lazy variable
/// passes through a pair of no-op casts, whose operand Dr.Jit checks, so that
/// one of a later scope raises Dr.Jit's scope error instead.
template <typename T> T of_calling_scope(const T &x) {
    const VarInfo info = jit_var_info(x.index());
    if (info.state == VarState::Literal)
        return T::steal(jit_var_literal(kBackend, info.type, &info.literal, info.size, 0));
    if (info.state == VarState::Evaluated || info.state == VarState::Invalid)
        return x;
    if constexpr (std::is_same_v<T, Bool>) {
        return ~~x;
    } else {
        using Other = std::conditional_t<std::is_same_v<T, Float>, UInt, Float>;
        return dr::reinterpret_array<T>(dr::reinterpret_array<Other>(x));
    }
}

/// `rays` with every operand as the trace may read it. Outside a symbolic
/// recording a call from Python has settled what it was given whenever
/// another thread may have made it (launch/thread_handoff.h), so that only a
/// recording can meet an operand made later by another thread.
TracedRays of_calling_scope(const TracedRays &rays) {
    if (!jit_flag(JitFlag::SymbolicScope))
        return rays;
    TracedRays r;
    for (size_t i = 0; i < 3; ++i) {
        r.o.entry(i) = of_calling_scope(rays.o.entry(i));
        r.d.entry(i) = of_calling_scope(rays.d.entry(i));
    }
    r.tmin = of_calling_scope(rays.tmin);
    r.tmax = of_calling_scope(rays.tmax);
    r.mask = of_calling_scope(rays.mask);
    r.flags = of_calling_scope(rays.flags);
    r.active = of_calling_scope(rays.active);
    return r;
}

/// Calls Dr.Jit's LLVM ray-trace operation with our packet function for the
/// backend's vector width and a snapshot of the traversable in place of
/// Embree's scene; fills `out` (1 or 8 variable indices, each owning a
/// reference).
void ray_trace_operation(OptixTraversableHandle handle, const TracedRays &given, bool shadow,
                         uint32_t *out) {
    // A frozen function would replay the trace against whatever the recorded
    // pointer then names.
    if (jit_flag(JitFlag::FreezingScope))
        throw std::runtime_error("trace_rays(): rays cannot be traced inside a frozen function "
                                 "(dr.freeze).");
    uint32_t width = jit_llvm_vector_width();
    void *function = traced_ray_function(width, shadow);
    if (!function)
        throw std::runtime_error("trace_rays(): unsupported LLVM vector width " +
                                 std::to_string(width) + ".");
    const TracedRays rays = of_calling_scope(given);
    const Bool coherent(false);
    const Float time(0.f);
    const UInt ray_id(0u);
    const std::array<uint32_t, 14> inputs = {
        coherent.index(), rays.active.index(), rays.o.x().index(), rays.o.y().index(),
        rays.o.z().index(), rays.tmin.index(),  rays.d.x().index(), rays.d.y().index(),
        rays.d.z().index(), time.index(),        rays.tmax.index(), rays.mask.index(),
        ray_id.index(),     rays.flags.index(),
    };
    const UInt64 func = UInt64::steal(jit_var_pointer(kBackend, function, 0, 0));
    // The results trace the structure as it is now, whenever they are
    // computed: the trace holds the scene variable, which holds the snapshot.
    std::shared_ptr<const void> snapshot = traced_scene_snapshot(handle);
    const UInt64 scene = UInt64::steal(jit_var_pointer(kBackend, snapshot.get(), 0, 0));
    keep_alive_with(scene.index(), std::move(snapshot));
    jit_llvm_ray_trace(func.index(), scene.index(), shadow ? 1 : 0, inputs.data(), out);
}

} // namespace

TracedHits trace_rays(OptixTraversableHandle handle, const TracedRays &rays) {
    uint32_t out[8];
    ray_trace_operation(handle, rays, false, out);
    TracedHits hits;
    hits.valid = Bool::steal(out[0]);
    hits.t = Float::steal(out[1]);
    hits.u = Float::steal(out[2]);
    hits.v = Float::steal(out[3]);
    hits.prim_index = UInt::steal(out[4]);
    hits.sbt_index = UInt::steal(out[5]);
    hits.instance_id = UInt::steal(out[6]);
    jit_var_dec_ref(out[7]); // whether an instance was hit: every hit of an IAS is
    return hits;
}

Bool trace_shadow_rays(OptixTraversableHandle handle, const TracedRays &rays) {
    uint32_t out[1];
    ray_trace_operation(handle, rays, true, out);
    return Bool::steal(out[0]);
}

} // namespace mivo
