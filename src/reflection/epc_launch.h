// What the reflection EPC queries share on the host: argument checks that
// keep every native read in bounds, the checked path options, the output
// buffers of one launch and the launch of the EPC programs.
#pragma once

#include <mivo/reflection_epc.h>
#include <mivo/require.h>
#include <mivo/scene.h>

#include "launch/native_arrays.h"

#include <cstdint>
#include <string>

namespace mivo {

/// "<method>(): <sentence>"
inline std::string epc_message(const char *method, const char *sentence) {
    return std::string(method) + "(): " + sentence;
}

/// The checks every EPC query makes first: built scene, no pending
/// updates, 1 <= max_bounces <= 8.
void check_epc_scalars(const Scene &scene, const char *method, int max_bounces);

/// check_epc_scalars for the field queries, then omega > 0 and wavelength > 0.
void check_epc_field_scalars(const Scene &scene, int max_bounces, float omega, float wavelength);

/// Refuses n * max_bounces slots beyond the 32-bit slot indices.
void check_epc_slot_range(const char *method, size_t n, int max_bounces);

/// Requires `v` to hold `n` lanes or, where allowed, a single one for every
/// lane; the y and z components follow x (single entries are repeated).
template <typename T>
void require_lanes(dr::Array<T, 3> &v, size_t n, bool single_allowed, const std::string &message) {
    const size_t width = dr::width(v.x());
    require(width == n || (single_allowed && width == 1), message);
    require(fit_lanes(v, width), message);
}

/// Refuses an `active` mask that is neither one entry nor one per lane
/// (`lanes` names the count) before any lane arithmetic combines it.
template <typename Mask>
void check_epc_active(const Mask &active, size_t n, const char *method, const char *lanes) {
    const size_t width = dr::width(active);
    require(width == 1 || width == n,
            std::string(method) + "(): active must have width 1 or match " + lanes + ".");
}

/// The rays with every field `n` lanes wide (single entries repeated).
RaysData<Float> fit_epc_rays(const RaysData<Float> &ray, size_t n, const char *method);

/// Output arrays of one EPC launch, created uninitialised; the programs
/// write every entry.
struct ReflEpcBuffers {
    ReflEpcBuffers(size_t n, int max_bounces);

    int32_t n;
    int32_t max_bounces;
    Bool valid;
    Int bounce_count;
    Float path_length;
    Array3f points;
    Int traced_prims, resolved_prims, surface_groups;
    Array3f normals;
    Int first_blocked_segment, first_blocked_prim, first_blocked_group;
};

/// The buffers as the search's result record.
ReflEpcData<Float> epc_result(const ReflEpcBuffers &buffers);

/// The path options of a launch after their checks.
struct EpcPathOptions {
    int ignore_mode = 0;
    bool group_tables = false; ///< the three group tables are present
};

/// Checks the group tables, the final ignore groups (0, 1 or n entries) and
/// the ignore mode against them, with the messages of `method`; `lanes`
/// names the lanes in messages ("ray count" or "transmitter count").
EpcPathOptions check_epc_path_options(const Scene &scene, const ReflEpcOptions &options, int mode,
                                      size_t n, const char *method, const char *lanes);

/// What a launch traces from: the lanes' sources with ray directions and
/// limits (search) or per-slot planes (direct), receivers of width 1 or n,
/// and the mask. Every array is evaluated.
struct EpcLanes {
    Array3f origin;
    Array3f direction;                 ///< search only
    Float tmax;                        ///< search only
    Array3f plane_point, plane_normal; ///< direct only
    Array3f receiver;
    Bool mask;
};

/// The OptiX checks of a query with active lanes, then its pipeline.
OptixLaunchPipeline &epc_pipeline(const Scene &scene, const char *method, PipelineSlot slot);

/// Launches raygen entry 0 of `pipeline` over the lanes into `buffers`.
void launch_reflection_epc(const Scene &scene, const OptixLaunchPipeline &pipeline, EpcLanes &lanes,
                           const ReflEpcOptions &options, const EpcPathOptions &checked,
                           ReflEpcBuffers &buffers);

} // namespace mivo
