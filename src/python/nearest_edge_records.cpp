// A step of the "core types" section: the results of the nearest-edge
// queries, each in both flavours (detached, then differentiable as "<name>AD").
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/nearest_edge.h>

#include <string>

namespace mivo::python {

namespace {

/// A result whose lanes answer `is_valid()`.
template <template <typename> typename Record>
void bind_validated_pair(nb::module_ &m, const char *name) {
    bind_record_flavours<Record>(m, name, Access::ReadOnly, false,
                                 [](auto &cls) { def_is_valid(cls); });
}

} // namespace

void bind_nearest_edge_records(nb::module_ &m) {
    bind_validated_pair<NearestPointEdgeData>(m, "NearestPointEdge");
    bind_validated_pair<NearestRayEdgeData>(m, "NearestRayEdge");
    bind_record_flavours<NearestEdgesTopKData>(m, "NearestEdgesTopK", Access::ReadOnly, false);
}

} // namespace mivo::python
