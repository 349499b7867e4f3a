// A step of the "core types" section: the results of the nearest-edge
// queries, each in both flavours (detached, then differentiable as "<name>AD").
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/nearest_edge.h>

#include <string>

namespace mivo::python {

void bind_nearest_edge_records(nb::module_ &m) {
    bind_result_flavours<NearestPointEdgeData>(m, "NearestPointEdge");
    bind_result_flavours<NearestRayEdgeData>(m, "NearestRayEdge");
    bind_record_flavours<NearestEdgesTopKData>(m, "NearestEdgesTopK", Access::ReadOnly, false);
}

} // namespace mivo::python
