// The "core types" section: record classes, enumerations and constants, in
// the order of the table below. Later sections name these classes in their
// signatures and create instances of them as defaults, so the order is fixed.
#include "python/bindings.h"
#include "python/docs.h"

#include <mivo/ray.h>
#include <mivo/surfel_types.h>

namespace mivo::python {

void bind_enums(nb::module_ &m) {
    nb::enum_<RayFlags> flags(m, "RayFlags", nb::is_arithmetic(), nb::is_flag(),
                              MIVO_DOC("RayFlags"));
    flags.value("None", RayFlags::None, MIVO_DOC("RayFlags::None"))
        .value("Geometric", RayFlags::Geometric, MIVO_DOC("RayFlags::Geometric"))
        .value("ShadingN", RayFlags::ShadingN, MIVO_DOC("RayFlags::ShadingN"))
        .value("UV", RayFlags::UV, MIVO_DOC("RayFlags::UV"))
        .value("All", RayFlags::All, MIVO_DOC("RayFlags::All"));
    // "None" is a Python keyword: `Empty` is the same member under a name
    // that can be written as an attribute.
    nb::object none = flags.attr("None");
    nb::setattr(flags, "Empty", none);
    flags.attr("_member_map_")["Empty"] = none;
    // Members and combinations print by name ("RayFlags.Geometric|UV"), not as bare ints.
    nb::object by_name = nb::module_::import_("enum").attr("Enum").attr("__str__");
    flags.attr("__str__") = by_name;
    flags.attr("__repr__") = by_name;
    nb::enum_<SurfelPrimitiveMode>(m, "SurfelPrimitiveMode")
        .value("Icosahedron20", SurfelPrimitiveMode::Icosahedron20)
        .value("QuadTriangles", SurfelPrimitiveMode::QuadTriangles)
        .value("SingleTriangle", SurfelPrimitiveMode::SingleTriangle);
    nb::enum_<SurfelColorModel>(m, "SurfelColorModel")
        .value("ConstantRGB", SurfelColorModel::ConstantRGB)
        .value("SH", SurfelColorModel::SH)
        .value("FeatureChannels", SurfelColorModel::FeatureChannels);
    nb::enum_<SurfelRenderMode>(m, "SurfelRenderMode")
        .value("Alpha", SurfelRenderMode::Alpha)
        .value("Depth", SurfelRenderMode::Depth)
        .value("RGB", SurfelRenderMode::RGB)
        .value("RGBDepth", SurfelRenderMode::RGBDepth)
        .value("Feature", SurfelRenderMode::Feature);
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
