// The accumulate_reflections row of the Python class Scene: the class of the
// ray record chooses the flavour, the other object arguments are converted
// to it.
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"

#include <mivo/require.h>
#include <mivo/scene.h>

#include <drjit/python.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

constexpr const char *kMethod = "accumulate_reflections";

nb::object accumulate_reflections(const Scene &scene, nb::handle ray, nb::handle tx_position,
                                  const AccumGrid &grid, nb::handle material, int32_t max_bounces,
                                  const AccumOptions &options, nb::handle active,
                                  nb::handle tx_polarization) {
    return dispatch_by_record_class<RaysT<true>, RaysT<false>>(ray, [&](auto detached) {
        constexpr bool D = decltype(detached)::value;
        using Array3f = Array3fT<D>;
        const RaysT<D> rays = dispatch_record_cast<RaysT<D>>(ray);
        const Array3f tx = convert<Array3f>(tx_position, kMethod, "tx_position");
        require(!nb::isinstance<MaterialData<FloatT<!D>>>(material),
                D ? "Scene::accumulate_reflections(): material must be a Material for a Ray."
                  : "Scene::accumulate_reflections(): material must be a MaterialAD for a RayAD.");
        const MaterialData<FloatT<D>> m =
            convert<MaterialData<FloatT<D>>>(material, kMethod, "material");
        const BoolT<D> a = convert<BoolT<D>>(active, kMethod, "active");
        const Array3f polarization = convert<Array3f>(tx_polarization, kMethod, "tx_polarization");
        return to_python(scene.accumulate_reflections<D>(rays, tx, grid, m, max_bounces, options, a,
                                                         polarization));
    });
}

} // namespace

void bind_scene_reflection_accumulation(nb::class_<Scene> &cls) {
    cls.def("accumulate_reflections", &accumulate_reflections, "ray"_a, "tx_position"_a, "grid"_a,
            "material"_a, "max_bounces"_a, "options"_a = AccumOptions(), "active"_a = true,
            "tx_polarization"_a = Array3f(1.f, 0.f, 0.f), MIVO_DOC("Scene::accumulate_reflections"));
}

} // namespace mivo::python
