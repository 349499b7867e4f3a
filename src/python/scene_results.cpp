// Result records of the scene's ray queries and its statistics records.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/edge_records.h>
#include <mivo/intersection.h>
#include <mivo/scene_records.h>

namespace mivo::python {

void bind_intersection_records(nb::module_ &m) {
    bind_result_flavours<IntersectionData>(m, "Intersection");
}

void bind_statistics_records(nb::module_ &m) {
    bind_record<SceneSyncProfile>(m, "SceneSyncProfile", Access::ReadOnly, false);
    bind_record<SceneEdgeBVHStats>(m, "SceneEdgeBVHStats", Access::ReadOnly, false);
}

} // namespace mivo::python
