// Two steps of the "core types" section: the surfel option records, and the
// surfel query results in both flavours.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/surfel_records.h>
#include <mivo/surfel_types.h>

#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <variant>
#include <vector>

namespace mivo::python {

namespace {

using namespace nb::literals;
using ScalarArray3f = SurfelRenderOptions::ScalarArray3f;

/// Dr.Jit's Python class of three scalar floats, looked up once and kept.
nb::handle scalar_array3f_class() {
    static nb::handle cls =
        nb::object(nb::module_::import_("drjit.scalar").attr("Array3f")).release();
    return cls;
}

nb::typed<nb::object, ScalarArray3f> to_python(const ScalarArray3f &v) {
    return scalar_array3f_class()(v.x(), v.y(), v.z());
}

/// A colour argument: a `drjit.scalar.Array3f` or three floats, as signatures
/// name it; taken as any object, which `to_scalar_array3f` converts.
using ColourArgument = nb::typed<nb::handle, std::variant<ScalarArray3f, std::vector<float>>>;

/// The three floats of anything `drjit.scalar.Array3f` accepts; declines
/// (next overload) when it refuses the value.
ScalarArray3f to_scalar_array3f(nb::handle value) {
    try {
        nb::object array = nb::isinstance(value, scalar_array3f_class())
                               ? nb::borrow(value)
                               : scalar_array3f_class()(value);
        return ScalarArray3f(nb::cast<float>(array[0]), nb::cast<float>(array[1]),
                             nb::cast<float>(array[2]));
    } catch (const nb::python_error &) {
        throw nb::next_overload();
    } catch (const nb::cast_error &) {
        throw nb::next_overload();
    }
}

void bind_render_options(nb::module_ &m) {
    nb::object no_background = to_python(ScalarArray3f(0.f));
    auto cls = bind_record<SurfelRenderOptions>(
        m, "SurfelRenderOptions", Access::ReadWrite, true, [&](auto &c) {
            c.def_static(
                "rgb",
                [](int32_t sh_degree, ColourArgument background_rgb, bool normal) {
                    return SurfelRenderOptions::rgb(sh_degree, to_scalar_array3f(background_rgb),
                                                    normal);
                },
                "sh_degree"_a = 0, "background_rgb"_a = no_background, "normal"_a = false,
                MIVO_DOC("SurfelRenderOptions::rgb"));
            c.def_static("feature", &SurfelRenderOptions::feature, "channel_count"_a,
                         MIVO_DOC("SurfelRenderOptions::feature"));
        });
    // A plain three-float member: read as a new drjit.scalar.Array3f, written
    // from anything that class accepts. Replaces the generic property in place.
    cls.def_prop_rw(
        "background_rgb", [](const SurfelRenderOptions &o) { return to_python(o.background_rgb); },
        [](SurfelRenderOptions &o, ColourArgument value) {
            o.background_rgb = to_scalar_array3f(value);
        },
        MIVO_DOC("SurfelRenderOptions::background_rgb"));
}

} // namespace

void bind_surfel_options(nb::module_ &m) {
    bind_record<SurfelTraceOptions>(m, "SurfelTraceOptions", Access::ReadWrite, true);
    bind_render_options(m);
}

void bind_surfel_results(nb::module_ &m) {
    bind_result_flavours<SurfelIntersectionData>(m, "SurfelIntersection");
    bind_result_flavours<SurfelCompositeData>(m, "SurfelComposite");
    bind_result_flavours<SurfelRenderData>(m, "SurfelRender");
}

} // namespace mivo::python
