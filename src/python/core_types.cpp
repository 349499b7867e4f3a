// The "core types" section: record classes, enumerations and constants, in
// the order of the table below. Later sections name these classes in their
// signatures and create instances of them as defaults, so the order is fixed.
#include "python/bindings.h"

#include <mivo/ray.h>
#include <mivo/surfel_types.h>

namespace mivo::python {

void bind_enums(nb::module_ &m) {
    nb::enum_<RayFlags>(m, "RayFlags", nb::is_arithmetic())
        .value("None", RayFlags::None)
        .value("Geometric", RayFlags::Geometric)
        .value("ShadingN", RayFlags::ShadingN)
        .value("UV", RayFlags::UV)
        .value("All", RayFlags::All);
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

void bind_dfr_constants(nb::module_ &m) {
    m.attr("MIVO_DFR_DIRECT") = 1;
    m.attr("MIVO_DFR_KELLER") = 2;
    m.attr("MIVO_DFR_SUFFIX_REFL") = 4;
    m.attr("MIVO_DFR_HASH") = 0;
    m.attr("MIVO_DFR_SOBOL") = 1;
    m.attr("MIVO_DFR_MATCHED_ISO") = 0;
}

void bind_core_types(nb::module_ &m) {
    // One row per registration step. Each step registers its classes in
    // their listed order; a step's classes are added with their subsystem.
    using Step = void (*)(nb::module_ &);
    static const Step steps[] = {
        bind_geometry_records,     // Ray, RayAD, SecondaryEdgeInfo, SceneEdgeInfo,
                                   // SceneEdgeTopology, SceneGeometry
        bind_enums,                // RayFlags, SurfelPrimitiveMode, SurfelColorModel, SurfelRenderMode
        bind_intersection_records, // Intersection, IntersectionAD
        bind_dfr_constants,        // MIVO_DFR_* constants
        bind_nearest_edge_records, // NearestPointEdge, NearestRayEdge, NearestEdgesTopK (+AD)
        bind_visibility_records,   // SegmentVisibility, SegmentPairVisibility,
                                   // AxialEdgeVisibility, SegmentChainVisibility (+AD)
        bind_statistics_records,   // SceneSyncProfile, SceneEdgeBVHStats
    };
    for (Step step : steps)
        step(m);
}

} // namespace mivo::python
