// The first step of the "core types" section: the ray records of both
// flavours and the per-edge and scene-table records.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/geometry_records.h>
#include <mivo/ray.h>
#include <mivo/scene_records.h>

#include <nanobind/stl/optional.h>

#include <optional>

namespace mivo::python {

namespace {

/// The ray constructor from an origin, a direction and an optional tmax,
/// and the ray methods.
template <typename Ray>
void def_ray_methods(nb::class_<Ray> &cls) {
    using Float = typename Ray::Float;
    using Array3f = typename Ray::Array3f;
    cls.def(
        "__init__",
        [](Ray *self, const Array3f &o, const Array3f &d, const std::optional<Float> &tmax) {
            new (self) Ray(tmax ? Ray(o, d, *tmax) : Ray(o, d));
        },
        nb::arg("o"), nb::arg("d"), nb::arg("tmax").none() = nb::none(),
        MIVO_DOC("RaysData::RaysData"));
    def_method(cls, "reversed", &Ray::reversed);
}

} // namespace

void bind_geometry_records(nb::module_ &m) {
    bind_record_flavours<RaysData>(m, "Ray", Access::ReadWrite, true,
                                   [](auto &cls) { def_ray_methods(cls); });
    auto with_size = [](auto &cls) {
        using Record = typename std::decay_t<decltype(cls)>::Type;
        def_method(cls, "size", &Record::size);
    };
    bind_record<SecondaryEdgeInfoData<FloatAD>>(m, "SecondaryEdgeInfo", Access::ReadOnly, true,
                                                with_size);
    bind_record<SceneEdgeInfo>(m, "SceneEdgeInfo", Access::ReadOnly, true, with_size);
    bind_record<SceneEdgeTopology>(m, "SceneEdgeTopology", Access::ReadOnly, true, with_size);
    bind_record<SceneGeometry>(m, "SceneGeometry", Access::ReadOnly, true,
                               [](nb::class_<SceneGeometry> &cls) {
                                   def_method(cls, "vertex_count", &SceneGeometry::vertex_count);
                                   def_method(cls, "face_count", &SceneGeometry::face_count);
                               });
}

} // namespace mivo::python
