// The queries of the surfel scene. They need the surfel trace programs, which
// this build does not have yet: each refuses with a clear message.
#include <mivo/surfel_scene.h>

#include <stdexcept>
#include <string>

namespace mivo {

namespace {

[[noreturn]] void refuse_query(const char *method) {
    throw std::runtime_error(std::string("SurfelScene::") + method +
                             "(): surfel queries are not available yet in this build.");
}

} // namespace

template <bool Detached>
SurfelIntersectionData<SurfelScene::FloatT<Detached>>
SurfelScene::intersect(const Rays<Detached> &, BoolT<Detached>) const {
    refuse_query("intersect");
}

template <bool Detached>
SurfelScene::BoolT<Detached> SurfelScene::shadow_test(const Rays<Detached> &,
                                                      BoolT<Detached>) const {
    refuse_query("shadow_test");
}

template <bool Detached>
SurfelScene::BoolT<Detached> SurfelScene::visible(const Array3fT<Detached> &,
                                                  const Array3fT<Detached> &,
                                                  BoolT<Detached>) const {
    refuse_query("visible");
}

template <bool Detached>
SurfelCompositeData<SurfelScene::FloatT<Detached>>
SurfelScene::composite_alpha(const Rays<Detached> &, BoolT<Detached>) const {
    refuse_query("composite_alpha");
}

template <bool Detached>
SurfelCompositeData<SurfelScene::FloatT<Detached>>
SurfelScene::composite_alpha_reference(const Rays<Detached> &, BoolT<Detached>) const {
    refuse_query("composite_alpha_reference");
}

template <bool Detached>
SurfelRenderData<SurfelScene::FloatT<Detached>>
SurfelScene::render(const Rays<Detached> &, const SurfelRenderOptions &, BoolT<Detached>) const {
    refuse_query("render");
}

#define MIVO_SURFEL_QUERIES(D)                                                                     \
    template SurfelIntersectionData<SurfelScene::FloatT<D>> SurfelScene::intersect<D>(             \
        const Rays<D> &, BoolT<D>) const;                                                          \
    template SurfelScene::BoolT<D> SurfelScene::shadow_test<D>(const Rays<D> &, BoolT<D>) const;   \
    template SurfelScene::BoolT<D> SurfelScene::visible<D>(const Array3fT<D> &,                    \
                                                           const Array3fT<D> &, BoolT<D>) const;   \
    template SurfelCompositeData<SurfelScene::FloatT<D>> SurfelScene::composite_alpha<D>(          \
        const Rays<D> &, BoolT<D>) const;                                                          \
    template SurfelCompositeData<SurfelScene::FloatT<D>>                                           \
    SurfelScene::composite_alpha_reference<D>(const Rays<D> &, BoolT<D>) const;                    \
    template SurfelRenderData<SurfelScene::FloatT<D>> SurfelScene::render<D>(                      \
        const Rays<D> &, const SurfelRenderOptions &, BoolT<D>) const;
MIVO_SURFEL_QUERIES(true)
MIVO_SURFEL_QUERIES(false)
#undef MIVO_SURFEL_QUERIES

} // namespace mivo
