// The "core types" section: record classes, enumerations and constants, in
// the order of the table below. Later sections name these classes in their
// signatures and create instances of them as defaults, so the order is fixed.
#include "python/bindings.h"
#include "python/docs.h"

#include <mivo/ray.h>
#include <mivo/surfel_types.h>

namespace mivo::python {

/// An enumeration member documented by its header comment.
#define MIVO_VALUE(Enum, name) value(#name, Enum::name, MIVO_DOC(#Enum "::" #name))

void bind_enums(nb::module_ &m) {
    nb::enum_<RayFlags> flags(m, "RayFlags", nb::is_arithmetic(), nb::is_flag(),
                              MIVO_DOC("RayFlags"));
    flags.MIVO_VALUE(RayFlags, None)
        .MIVO_VALUE(RayFlags, Geometric)
        .MIVO_VALUE(RayFlags, ShadingN)
        .MIVO_VALUE(RayFlags, UV)
        .MIVO_VALUE(RayFlags, All);
    // "None" is a Python keyword: `Empty` is the same member under a name
    // that can be written as an attribute.
    nb::object none = flags.attr("None");
    nb::setattr(flags, "Empty", none);
    flags.attr("_member_map_")["Empty"] = none;
    // Members and combinations print by name ("RayFlags.Geometric|UV"), not as bare ints.
    nb::object by_name = nb::module_::import_("enum").attr("Enum").attr("__str__");
    flags.attr("__str__") = by_name;
    flags.attr("__repr__") = by_name;
    nb::enum_<SurfelPrimitiveMode>(m, "SurfelPrimitiveMode", MIVO_DOC("SurfelPrimitiveMode"))
        .MIVO_VALUE(SurfelPrimitiveMode, Icosahedron20)
        .MIVO_VALUE(SurfelPrimitiveMode, QuadTriangles)
        .MIVO_VALUE(SurfelPrimitiveMode, SingleTriangle);
    nb::enum_<SurfelColorModel>(m, "SurfelColorModel", MIVO_DOC("SurfelColorModel"))
        .MIVO_VALUE(SurfelColorModel, ConstantRGB)
        .MIVO_VALUE(SurfelColorModel, SH)
        .MIVO_VALUE(SurfelColorModel, FeatureChannels);
    nb::enum_<SurfelRenderMode>(m, "SurfelRenderMode", MIVO_DOC("SurfelRenderMode"))
        .MIVO_VALUE(SurfelRenderMode, Alpha)
        .MIVO_VALUE(SurfelRenderMode, Depth)
        .MIVO_VALUE(SurfelRenderMode, RGB)
        .MIVO_VALUE(SurfelRenderMode, RGBDepth)
        .MIVO_VALUE(SurfelRenderMode, Feature);
#undef MIVO_VALUE
}

void bind_core_types(nb::module_ &m) {
    // One row per registration step. Each step registers its classes in
    // their listed order; a step's classes are added with their subsystem.
    using Step = void (*)(nb::module_ &);
    static const Step steps[] = {
        bind_geometry_records,         // Ray, RayAD, SecondaryEdgeInfo, SceneEdgeInfo,
                                       // SceneEdgeTopology, SceneGeometry
        bind_enums,                    // RayFlags, SurfelPrimitiveMode, SurfelColorModel,
                                       // SurfelRenderMode
        bind_surfel_options,           // SurfelTraceOptions, SurfelRenderOptions
        bind_reflection_options,       // ReflectionTraceOptions
        bind_refl_epc_option_records,  // ReflEpcOptions, ReflEpcFieldOptions(AD)
        bind_intersection_records,     // Intersection, IntersectionAD
        bind_surfel_results,           // SurfelIntersection, SurfelComposite, SurfelRender (+AD)
        bind_reflection_chain_records, // ReflectionChain, ReflectionChainAD
        // AccumGrid, AccumOptions, Material, WedgeEvents, AccumResult (+AD)
        bind_reflection_accumulation_records,
        bind_dfr_constants,            // MIVO_DFR_* constants
        bind_diffraction_records,      // DfrGrid ... DfrPathsAD
        bind_refl_epc_result_records,  // ReflEpc(AD), ReflEpcField(AD)
        bind_reflection_trace_records, // ReflectionBounce, ReflectionTrace (+AD)
        bind_nearest_edge_records,     // NearestPointEdge, NearestRayEdge, NearestEdgesTopK (+AD)
        bind_visibility_records,       // SegmentVisibility, SegmentPairVisibility,
                                       // AxialEdgeVisibility, SegmentChainVisibility (+AD)
        bind_statistics_records,       // SceneSyncProfile, SceneEdgeBVHStats
    };
    for (Step step : steps)
        step(m);
}

} // namespace mivo::python
