// The first step of the "core types" section: the ray records of both
// flavours and the per-edge and scene-table records.
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/geometry_records.h>
#include <mivo/ray.h>
#include <mivo/scene_records.h>

#include <string>

namespace mivo::python {

namespace {

/// The ray constructor from an origin, a direction and an optional tmax,
/// and the ray methods. The constructor converts its arguments itself, so
/// that a Ray refuses an array that tracks gradients by naming RayAD; a
/// Python float `tmax` is one lane.
template <typename Ray>
void def_ray_methods(BoundClass<Ray> &cls) {
    using Float = typename Ray::Float;
    using Array3f = typename Ray::Array3f;
    const std::string name = nb::cast<std::string>(cls.attr("__name__"));
    cls.def(
        "__init__",
        [where = name + "()", twin = "mivo." + flavour_name("Ray", false)](
            Ray *self, Unconverted<Array3f> o, Unconverted<Array3f> d,
            Typed<std::variant<Float, float>> tmax) {
            Array3f origin = convert_argument<Array3f>(o.value, { where, "o", twin });
            Array3f direction = convert_argument<Array3f>(d.value, { where, "d", twin });
            if (tmax.is_none())
                new (self) Ray(origin, direction);
            else
                new (self)
                    Ray(origin, direction, convert_argument<Float>(tmax, { where, "tmax", twin }));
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
                               [](BoundClass<SceneGeometry> &cls) {
                                   def_method(cls, "vertex_count", &SceneGeometry::vertex_count);
                                   def_method(cls, "face_count", &SceneGeometry::face_count);
                               });
}

} // namespace mivo::python
