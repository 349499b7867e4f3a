// A step of the "core types" section: the results of the visibility queries,
// each in both flavours (detached, then differentiable as "<name>AD").
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/visibility.h>

#include <string>

namespace mivo::python {

namespace {

template <template <typename> typename Record>
void bind_flavour_pair(nb::module_ &m, const char *name) {
    bind_record_flavours<Record>(m, name, Access::ReadOnly, false);
}

} // namespace

void bind_visibility_records(nb::module_ &m) {
    bind_flavour_pair<SegmentVisibilityData>(m, "SegmentVisibility");
    bind_flavour_pair<SegmentPairVisibilityData>(m, "SegmentPairVisibility");
    bind_flavour_pair<AxialEdgeVisibilityData>(m, "AxialEdgeVisibility");
    bind_flavour_pair<SegmentChainVisibilityData>(m, "SegmentChainVisibility");
}

} // namespace mivo::python
