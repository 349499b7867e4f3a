// The accumulate_reflections rows of the Python class Scene: one overload per
// flavour, taken by the class of the ray record; the other object arguments
// are converted to that flavour.
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"
#include "python/flavours.h"

#include <mivo/require.h>
#include <mivo/scene.h>

#include <drjit/python.h>

namespace mivo::python {

namespace {

using namespace nb::literals;

// Method name passed to every convert call below.
constexpr const char *kMethod = "accumulate_reflections";

// The ray alone picks the flavour. Position, mask and polarization are converted to it, but a
// material of the other flavour is refused with an explicit message rather than converted.
template <bool D>
AccumResultData<FloatT<D>>
accumulate_reflections(const Scene &scene, Typed<RaysT<D>> ray, Typed<Array3fT<D>> tx_position,
                       const AccumGrid &grid, Typed<MaterialData<FloatT<D>>> material,
                       int32_t max_bounces, const AccumOptions &options,
                       Typed<ActiveMask<D>> active, Typed<Array3fT<D>> tx_polarization) {
    using Array3f = Array3fT<D>;
    require_record<RaysT<D>>(ray);
    // Once require_record has passed, the ray is of this flavour, so it is cast rather than
    // converted.
    const RaysT<D> rays = dispatch_record_cast<RaysT<D>>(ray);
    const Array3f tx = convert<Array3f>(tx_position, kMethod, "tx_position");
    // For D true the ray is a Ray, so a MaterialAD is refused; for D false a RayAD refuses a
    // Material.
    require(!nb::isinstance<MaterialData<FloatT<!D>>>(material),
            D ? "Scene::accumulate_reflections(): material must be a Material for a Ray."
              : "Scene::accumulate_reflections(): material must be a MaterialAD for a RayAD.");
    const MaterialData<FloatT<D>> m =
        convert<MaterialData<FloatT<D>>>(material, kMethod, "material");
    const BoolT<D> a = convert<BoolT<D>>(active, kMethod, "active");
    // The polarization default is the detached Array3f (1, 0, 0); it is converted here to this
    // flavour's array type.
    const Array3f polarization = convert<Array3f>(tx_polarization, kMethod, "tx_polarization");
    return scene.accumulate_reflections<D>(rays, tx, grid, m, max_bounces, options, a,
                                           polarization);
}

} // namespace

void bind_scene_reflection_accumulation(BoundClass<Scene> &cls) {
    for_both_flavours([&](auto detached) {
        // One overload per flavour; options defaults to AccumOptions() and active to true.
        cls.def("accumulate_reflections", &accumulate_reflections<decltype(detached)::value>,
                "ray"_a, "tx_position"_a, "grid"_a, "material"_a, "max_bounces"_a,
                "options"_a = AccumOptions(), "active"_a = true,
                "tx_polarization"_a = Array3f(1.f, 0.f, 0.f),
                MIVO_DOC("Scene::accumulate_reflections"));
    });
}

} // namespace mivo::python
