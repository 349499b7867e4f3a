// The "surfel" section: the Python classes SurfelGeometry, SurfelAppearance,
// SurfelCloud and SurfelScene. Overloads of one name are registered detached
// first, differentiable second.
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/docs.h"
#include "python/flavours.h"

#include <mivo/surfel.h>
#include <mivo/surfel_scene.h>

#include <drjit/python.h>

#include <type_traits>

namespace mivo::python {

namespace {

using namespace nb::literals;

/// A read-only property that hands out a new Dr.Jit array sharing the member's variable.
template <typename Class, typename Value>
void def_array(BoundClass<Class> &cls, const char *name, const Value &(Class::*accessor)() const,
               const char *doc) {
    // The accessor pointer is captured by value. The getter builds a new Value from the returned
    // reference on each read, rather than returning the reference itself.
    cls.def_prop_ro(
        name, [accessor](const Class &self) { return Value((self.*accessor)()); }, doc);
}

void bind_geometry(nb::module_ &m) {
    BoundClass<SurfelGeometry> cls(m, "SurfelGeometry", MIVO_DOC("SurfelGeometry"));
    const char *doc = MIVO_DOC("SurfelGeometry::SurfelGeometry");
    // The default constructor and the per-flavour constructors share one doc string and are told
    // apart only by their arguments.
    cls.def(nb::init<>(), doc);
    for_both_flavours([&](auto detached) {
        using V = Array3fT<decltype(detached)::value>;
        // The constructor has no defaults, so all three arrays are required. Each flavour's
        // overload accepts only what converts to its own Array3f.
        cls.def(nb::init<const V &, const V &, const V &>(), "center"_a, "tangent_u"_a,
                "tangent_v"_a, doc);
    });
    cls.def_prop_ro("surfel_count", &SurfelGeometry::surfel_count, MIVO_DOC("SurfelGeometry::surfel_count"));
    def_array(cls, "center", &SurfelGeometry::center, MIVO_DOC("SurfelGeometry::center"));
    def_array(cls, "tangent_u", &SurfelGeometry::tangent_u, MIVO_DOC("SurfelGeometry::tangent_u"));
    def_array(cls, "tangent_v", &SurfelGeometry::tangent_v, MIVO_DOC("SurfelGeometry::tangent_v"));
}

void bind_appearance(nb::module_ &m) {
    BoundClass<SurfelAppearance> cls(m, "SurfelAppearance", MIVO_DOC("SurfelAppearance"));
    const char *doc = MIVO_DOC("SurfelAppearance::SurfelAppearance");
    cls.def(nb::init<>(), doc);
    // One Python int 0 is made outside the loop and shared as the sh_degree default by both
    // flavour overloads, since an int fits either flavour.
    nb::object degree_zero = nb::int_(0);
    for_both_flavours([&](auto detached) {
        using F = FloatT<decltype(detached)::value>;
        // opacity and values share the type F. The colour model and both integer counts are the
        // same in each flavour.
        cls.def(nb::init<const F &, const F &, SurfelColorModel, int32_t, int32_t>(), "opacity"_a,
                "values"_a, "color_model"_a, "channel_count"_a, "sh_degree"_a = degree_zero, doc);
    });
    for_both_flavours([&](auto detached) {
        using V = Array3fT<decltype(detached)::value>;
        // rgb takes an Array3f per flavour, while features and sh below take flat FloatT arrays
        // with an explicit channel count or degree.
        cls.def_static("rgb", &SurfelAppearance::rgb<V>, "opacity"_a, "rgb"_a,
                       MIVO_DOC("SurfelAppearance::rgb"));
    });
    for_both_flavours([&](auto detached) {
        using F = FloatT<decltype(detached)::value>;
        cls.def_static("features", &SurfelAppearance::features<F>, "opacity"_a, "values"_a,
                       "channel_count"_a, MIVO_DOC("SurfelAppearance::features"));
    });
    for_both_flavours([&](auto detached) {
        using F = FloatT<decltype(detached)::value>;
        cls.def_static("sh", &SurfelAppearance::sh<F>, "opacity"_a, "coeffs"_a, "sh_degree"_a,
                       MIVO_DOC("SurfelAppearance::sh"));
    });
    cls.def_prop_ro("surfel_count", &SurfelAppearance::surfel_count, MIVO_DOC("SurfelAppearance::surfel_count"));
    cls.def_prop_ro("channel_count", &SurfelAppearance::channel_count, MIVO_DOC("SurfelAppearance::channel_count"));
    cls.def_prop_ro("sh_degree", &SurfelAppearance::sh_degree, MIVO_DOC("SurfelAppearance::sh_degree"));
    cls.def_prop_ro("color_model", &SurfelAppearance::color_model, MIVO_DOC("SurfelAppearance::color_model"));
    // The array members go through def_array, so each read yields a new array. The counts and the
    // colour model above are bound straight to the member functions.
    def_array(cls, "opacity", &SurfelAppearance::opacity, MIVO_DOC("SurfelAppearance::opacity"));
    def_array(cls, "values", &SurfelAppearance::values, MIVO_DOC("SurfelAppearance::values"));
}

void bind_cloud(nb::module_ &m) {
    BoundClass<SurfelCloud> cls(m, "SurfelCloud", MIVO_DOC("SurfelCloud"));
    const char *doc = MIVO_DOC("SurfelCloud::SurfelCloud");
    cls.def(nb::init<>(), doc);
    for_both_flavours([&](auto detached) {
        using V = Array3fT<decltype(detached)::value>;
        using F = FloatT<decltype(detached)::value>;
        // One shared empty array per overload: empty means 1.0 per surfel.
        nb::object empty = nb::cast(F());
        // The empty default is built inside the loop because each overload's default has to be an
        // F of that overload's own flavour. A single object could not serve both flavours.
        cls.def(nb::init<const V &, const V &, const V &, const F &, const F &>(), "center"_a,
                "tangent_u"_a, "tangent_v"_a, "opacity"_a = empty, "value"_a = empty, doc);
    });
    cls.def_prop_ro("surfel_count", &SurfelCloud::surfel_count, MIVO_DOC("SurfelCloud::surfel_count"));
    def_array(cls, "center", &SurfelCloud::center, MIVO_DOC("SurfelCloud::center"));
    def_array(cls, "tangent_u", &SurfelCloud::tangent_u, MIVO_DOC("SurfelCloud::tangent_u"));
    def_array(cls, "tangent_v", &SurfelCloud::tangent_v, MIVO_DOC("SurfelCloud::tangent_v"));
    def_array(cls, "opacity", &SurfelCloud::opacity, MIVO_DOC("SurfelCloud::opacity"));
    def_array(cls, "value", &SurfelCloud::value, MIVO_DOC("SurfelCloud::value"));
}

/// One flavour of a query that takes a ray and a mask; the ray is never converted.
template <bool Detached, typename Method>
void bind_ray_query(BoundClass<SurfelScene> &cls, const char *name, Method method,
                    const char *doc) {
    // noconvert on ray means only a RaysT of exactly this flavour matches. The ray alone therefore
    // tells the two overloads apart, since the mask is a plain bool by default.
    cls.def(
        name,
        [method](const SurfelScene &s, const RaysT<Detached> &ray, ActiveMask<Detached> active) {
            // active is a by-value parameter, so its mask is moved into the query instead of
            // copied.
            return (s.*method)(ray, std::move(active.mask));
        },
        nb::arg("ray").noconvert(), "active"_a = true, doc);
}

void bind_queries(BoundClass<SurfelScene> &cls) {
    for_both_flavours([&](auto detached) {
        // D is pulled out as a constexpr so it can choose both the template instance of
        // bind_ray_query and the member-function pointer.
        constexpr bool D = decltype(detached)::value;
        bind_ray_query<D>(cls, "intersect", &SurfelScene::intersect<D>,
                          MIVO_DOC("SurfelScene::intersect"));
    });
    for_both_flavours([&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        bind_ray_query<D>(cls, "composite_alpha", &SurfelScene::composite_alpha<D>,
                          MIVO_DOC("SurfelScene::composite_alpha"));
    });
    for_both_flavours([&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        bind_ray_query<D>(cls, "composite_alpha_reference",
                          &SurfelScene::composite_alpha_reference<D>,
                          MIVO_DOC("SurfelScene::composite_alpha_reference"));
    });
    for_both_flavours([&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        // render needs an options argument, so it is defined inline rather than through
        // bind_ray_query. The default options object is cast at registration, once per overload,
        // which needs SurfelRenderOptions to be bound already. Otherwise nb::cast fails.
        cls.def(
            "render",
            [](const SurfelScene &s, const RaysT<D> &ray, const SurfelRenderOptions &options,
               ActiveMask<D> active) { return s.render<D>(ray, options, std::move(active.mask)); },
            nb::arg("ray").noconvert(), "render_options"_a = nb::cast(SurfelRenderOptions()),
            "active"_a = true, MIVO_DOC("SurfelScene::render"));
    });
    for_both_flavours([&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        bind_ray_query<D>(cls, "shadow_test", &SurfelScene::shadow_test<D>,
                          MIVO_DOC("SurfelScene::shadow_test"));
    });
    for_both_flavours([&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        // start and end lack noconvert, so nanobind may apply implicit conversions to them. Unlike
        // Scene.visible, there is no ignore list.
        cls.def(
            "visible",
            [](const SurfelScene &s, const Array3fT<D> &start, const Array3fT<D> &end,
               ActiveMask<D> active) { return s.visible<D>(start, end, std::move(active.mask)); },
            "start"_a, "end"_a, "active"_a = true, MIVO_DOC("SurfelScene::visible"));
    });
}

void bind_surfel_scene(nb::module_ &m) {
    BoundClass<SurfelScene> cls(m, "SurfelScene", MIVO_DOC("SurfelScene"));
    // One default options object per constructor.
    const char *doc = MIVO_DOC("SurfelScene::SurfelScene");
    // nb::cast of a default SurfelTraceOptions runs here at registration, so that record class
    // must already be bound. The same holds for the geometry-based constructor below.
    cls.def(nb::init<const SurfelCloud &, const SurfelTraceOptions &>(), "cloud"_a,
            "options"_a = nb::cast(SurfelTraceOptions()), doc);
    cls.def(nb::init<const SurfelGeometry &, const SurfelTraceOptions &>(), "geometry"_a,
            "options"_a = nb::cast(SurfelTraceOptions()), doc);
    cls.def("build", &SurfelScene::build, MIVO_DOC("SurfelScene::build"));
    cls.def("is_ready", &SurfelScene::is_ready, MIVO_DOC("SurfelScene::is_ready"));
    cls.def("update_geometry", &SurfelScene::update_geometry, "geometry"_a,
            MIVO_DOC("SurfelScene::update_geometry"));
    cls.def("update_appearance", &SurfelScene::update_appearance, "appearance"_a,
            MIVO_DOC("SurfelScene::update_appearance"));
    cls.def_prop_ro("surfel_count", &SurfelScene::surfel_count, MIVO_DOC("SurfelScene::surfel_count"));
    cls.def_prop_ro("triangle_count", &SurfelScene::triangle_count, MIVO_DOC("SurfelScene::triangle_count"));
    cls.def_prop_ro("build_count", &SurfelScene::build_count, MIVO_DOC("SurfelScene::build_count"));
    // The queries are registered after the constructors and properties. Order only matters among
    // overloads of one name.
    bind_queries(cls);
}

} // namespace

// SurfelScene is bound last, after the geometry, appearance and cloud classes that its
// constructors and update methods take.
void bind_surfel(nb::module_ &m) {
    bind_geometry(m);
    bind_appearance(m);
    bind_cloud(m);
    bind_surfel_scene(m);
}

} // namespace mivo::python
