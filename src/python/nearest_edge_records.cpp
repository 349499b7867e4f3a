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
    auto with_is_valid = [](auto &cls) {
        using R = typename std::decay_t<decltype(cls)>::Type;
        def_method(cls, "is_valid", &R::is_valid);
    };
    bind_record<Record<Float>>(m, name, Access::ReadOnly, false, with_is_valid);
    bind_record<Record<FloatAD>>(m, (std::string(name) + "AD").c_str(), Access::ReadOnly, false,
                                 with_is_valid);
}

} // namespace

void bind_nearest_edge_records(nb::module_ &m) {
    bind_validated_pair<NearestPointEdgeData>(m, "NearestPointEdge");
    bind_validated_pair<NearestRayEdgeData>(m, "NearestRayEdge");
    bind_record<NearestEdgesTopKData<Float>>(m, "NearestEdgesTopK", Access::ReadOnly, false);
    bind_record<NearestEdgesTopKData<FloatAD>>(m, "NearestEdgesTopKAD", Access::ReadOnly, false);
}

} // namespace mivo::python
