// One row of facts per device-program module: the identity text a pipeline
// names it by (where OptiX takes PTX), the size of its launch record, the
// entries its pipelines share and the payload values they declare. Each
// module's launch record asserts its size against its row, and the pipeline
// configurations are built from the rows; the programs themselves register
// with the OptiX stand-in under the same identity texts.
#pragma once

#include <cstddef>

namespace mivo {

// Identity texts of the modules (one address each for the whole program).
inline constexpr char kReflectionTraceModule[] = "reflection_trace";
inline constexpr char kReflectionEpcModule[] = "reflection_epc";
inline constexpr char kReflectionAccumulationModule[] = "reflection_accumulation";
inline constexpr char kDiffractionAccumulationModule[] = "diffraction_accumulation";
inline constexpr char kDiffractionPathsModule[] = "diffraction_paths";
inline constexpr char kSegmentVisibilityModule[] = "segment_visibility";
inline constexpr char kEdgeQueryModule[] = "edge_queries";
inline constexpr char kSurfelTraceModule[] = "surfel_trace";

struct ProgramModuleRow {
    const char *name;
    size_t name_size;
    /// sizeof the module's launch record.
    size_t record_size;
    /// The miss, closest-hit and any-hit entries every pipeline of the module
    /// uses (null: none, or chosen per query).
    const char *miss;
    const char *closesthit;
    const char *anyhit;
    int payload_count;
};

template <size_t N>
constexpr size_t text_size(const char (&)[N]) {
    return N - 1;
}

#define MIVO_MODULE_ROW(identity, size, miss, closesthit, anyhit, payloads)                        \
    ProgramModuleRow {                                                                             \
        identity, text_size(identity), size, miss, closesthit, anyhit, payloads                    \
    }

inline constexpr ProgramModuleRow kReflectionTraceRow = MIVO_MODULE_ROW(
    kReflectionTraceModule, 408, "__miss__reflection", "__closesthit__reflection", nullptr, 6);
inline constexpr ProgramModuleRow kReflectionEpcRow =
    MIVO_MODULE_ROW(kReflectionEpcModule, 488, "__miss__reflection_epc",
                    "__closesthit__reflection_epc", "__anyhit__reflection_epc", 6);
inline constexpr ProgramModuleRow kReflectionAccumulationRow =
    MIVO_MODULE_ROW(kReflectionAccumulationModule, 616, "__miss__reflection_accumulation",
                    "__closesthit__reflection_accumulation", nullptr, 6);
inline constexpr ProgramModuleRow kDiffractionAccumulationRow =
    MIVO_MODULE_ROW(kDiffractionAccumulationModule, 1712, "__miss__diffraction_accumulation",
                    "__closesthit__diffraction_accumulation", nullptr, 4);
inline constexpr ProgramModuleRow kDiffractionPathsRow =
    MIVO_MODULE_ROW(kDiffractionPathsModule, 552, "__miss__diffraction_paths",
                    "__closesthit__diffraction_paths", nullptr, 4);
inline constexpr ProgramModuleRow kSegmentVisibilityRow =
    MIVO_MODULE_ROW(kSegmentVisibilityModule, 304, "__miss__segment_visibility",
                    "__closesthit__segment_visibility", "__anyhit__segment_visibility", 3);
// The edge and surfel modules build their own pipelines, with hit groups per query.
inline constexpr ProgramModuleRow kEdgeQueryRow =
    MIVO_MODULE_ROW(kEdgeQueryModule, 184, "__miss__edge_query", nullptr, nullptr, 16);
// The surfel composite any-hit reads the previous segment's last candidate
// from two payload registers.
inline constexpr ProgramModuleRow kSurfelTraceRow =
    MIVO_MODULE_ROW(kSurfelTraceModule, 416, "__miss__surfel_trace", nullptr, nullptr, 2);

#undef MIVO_MODULE_ROW

} // namespace mivo
