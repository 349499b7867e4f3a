#include "launch/ray_trace.h"

#include "platform/traced_ray.h"

#include <array>
#include <utility>
#include <stdexcept>
#include <string>

namespace mivo {

namespace {

/// Owner of a Dr.Jit variable index (here: pointer literals).
using UInt64 = Detached::UInt64;

/// Keeps the traced structure alive for one result variable: until the
/// variable is evaluated (its kernel has traced) or freed, whichever is first.
struct StructureHold {
    void *reference;

    static void on_variable_event(uint32_t, int freed, void *payload) {
        auto *hold = static_cast<StructureHold *>(payload);
        traced_scene_release(std::exchange(hold->reference, nullptr));
        if (freed)
            delete hold;
    }
};

/// Makes each result variable hold its own reference to the traced
/// structure, so that results evaluated after the structure's owner released
/// it are still its hits.
void hold_structure(OptixTraversableHandle handle, const uint32_t *results, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        void *reference = traced_scene_retain(handle);
        if (!reference)
            return;
        jit_var_set_callback(results[i], &StructureHold::on_variable_event,
                             new StructureHold{ reference });
    }
}

/// Calls Dr.Jit's LLVM ray-trace operation with our packet function for the
/// backend's vector width and the traversable handle in place of Embree's
/// scene; fills `out` (1 or 8 variable indices, each owning a reference).
void ray_trace_operation(OptixTraversableHandle handle, const TracedRays &rays, bool shadow,
                         uint32_t *out) {
    uint32_t width = jit_llvm_vector_width();
    void *function = traced_ray_function(width, shadow);
    if (!function)
        throw std::runtime_error("trace_rays(): unsupported LLVM vector width " +
                                 std::to_string(width) + ".");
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
    void *reference = traced_scene_retain(handle);
    const UInt64 scene = UInt64::steal(jit_var_pointer(kBackend, traced_scene_of(reference), 0, 0));
    jit_llvm_ray_trace(func.index(), scene.index(), shadow ? 1 : 0, inputs.data(), out);
    hold_structure(handle, out, shadow ? 1 : 8);
    traced_scene_release(reference);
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
