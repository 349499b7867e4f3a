// Result records of the scene's ray queries and its statistics records.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/edge_records.h>
#include <mivo/intersection.h>
#include <mivo/scene_records.h>

namespace mivo::python {

namespace {

template <typename Float>
void bind_intersection(nb::module_ &m, const char *name) {
    using Record = IntersectionData<Float>;
    bind_record<Record>(m, name, Access::ReadOnly, false,
                        [](auto &cls) { def_method(cls, "is_valid", &Record::is_valid); });
}

} // namespace

void bind_intersection_records(nb::module_ &m) {
    bind_intersection<Float>(m, "Intersection");
    bind_intersection<FloatAD>(m, "IntersectionAD");
}

void bind_statistics_records(nb::module_ &m) {
    bind_record<SceneSyncProfile>(m, "SceneSyncProfile", Access::ReadOnly, false);
    bind_record<SceneEdgeBVHStats>(m, "SceneEdgeBVHStats", Access::ReadOnly, false);
}

} // namespace mivo::python
