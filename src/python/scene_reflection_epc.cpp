// The reflection EPC rows of the Python class Scene: trace_refl_epc, whose
// fourth argument is either the options or the mask, and the six overloads
// of trace_refl_epc_field. The two object-typed overloads come first and take
// every call with a differentiable argument; detached calls reach the typed
// overloads after them.
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/docs.h"
#include "python/dispatch.h"

#include <mivo/scene.h>

#include <drjit/python.h>

#include <typeinfo>
#include <utility>
#include <variant>

namespace mivo::python {

namespace {

using namespace nb::literals;

using Rays = RaysData<Float>;
using RaysAD = RaysData<FloatAD>;

constexpr const char *kFieldMethod = "trace_refl_epc_field";

/// Whether `x` is an instance of exactly the bound class of `T` (not of a
/// subclass).
template <typename T>
bool has_exact_type(nb::handle x) {
    return nb::type_check(x.type()) && nb::type_info(x.type()) == typeid(T);
}

/// trace_refl_epc: `options` is None, a ReflEpcOptions, or a mask that
/// replaces `active`. A mask in both places is refused rather than one of
/// them being dropped silently.
ReflEpcData<Float> trace_refl_epc(const Scene &scene, const Rays &ray, const Array3f &receiver,
                                  int max_bounces,
                                  Typed<std::variant<ReflEpcOptions, ActiveMask<true>>> options,
                                  Typed<ActiveMask<true>> active, nb::handle default_active) {
    Bool mask;
    if (!nb::try_cast(active, mask, true))
        throw nb::next_overload();
    ReflEpcOptions path_options;
    if (has_exact_type<ReflEpcOptions>(options)) {
        path_options = nb::cast<const ReflEpcOptions &>(options);
    } else if (!options.is_none()) {
        if (!active.is(default_active))
            throw nb::type_error("Scene.trace_refl_epc(): the fourth argument is a mask, so "
                                 "'active' must not be given too.");
        mask = convert<Bool>(options, "trace_refl_epc", "options");
    }
    return scene.trace_refl_epc<true>(ray, receiver, max_bounces, path_options, mask);
}

/// The differentiable field of a call whose source is a RayAD (ray form) or
/// whose source, receiver or mask is a differentiable array (transmitter
/// form); declines every other call. Signatures name the differentiable types.
template <typename Options>
ReflEpcFieldData<FloatAD>
dispatch_refl_epc_field(const Scene &scene, Typed<std::variant<RaysAD, Array3fAD>> source,
                        Typed<Array3fAD> receiver, int max_bounces, const Options &options,
                        Typed<ActiveMask<false>> active) {
    const bool ray_form = nb::isinstance<RaysAD>(source);
    if (!ray_form && !type_string_is_ad(source) && !type_string_is_ad(receiver) &&
        !type_string_is_ad(active))
        throw nb::next_overload();
    auto run = [&](const auto &first) {
        Array3fAD rx = convert<Array3fAD>(receiver, kFieldMethod, "receiver");
        BoolAD mask = convert<BoolAD>(active, kFieldMethod, "active");
        if constexpr (std::is_same_v<Options, ReflEpcFieldOptionsAD>)
            return scene.trace_refl_epc_field<false>(first, rx, max_bounces, options, mask);
        else
            return scene.trace_refl_epc_field<false>(first, rx, max_bounces,
                                                     convert_refl_epc_field_options(options), mask);
    };
    if (ray_form)
        return run(nb::cast<RaysAD>(source, true));
    return run(convert<Array3fAD>(source, kFieldMethod, "source"));
}

template <bool Detached, typename Source>
void bind_typed_field(BoundClass<Scene> &cls, const char *source_name, nb::object default_active) {
    using Options = ReflEpcFieldOptionsT<Detached>;
    // Differentiable points are taken only as they are; detached ones convert.
    auto source = nb::arg(source_name);
    auto receiver = nb::arg("receiver");
    if constexpr (!Detached)
        receiver.noconvert();
    if constexpr (!Detached || std::is_same_v<Source, Rays>)
        source.noconvert();
    cls.def(
        "trace_refl_epc_field",
        [](const Scene &s, const Source &first, const Array3fT<Detached> &rx, int max_bounces,
           const Options &options, const ActiveMask<Detached> &active) {
            return s.trace_refl_epc_field<Detached>(first, rx, max_bounces, options, active);
        },
        source, receiver, "max_bounces"_a, "options"_a, nb::arg("active") = default_active,
        MIVO_DOC("Scene::trace_refl_epc_field"));
}

} // namespace

void bind_scene_reflection_epc(BoundClass<Scene> &cls) {
    // One shared object per default, created at registration; trace_refl_epc
    // recognises its own default to tell an explicit mask from none.
    nb::object active_true = nb::cast(Bool(true));
    nb::object active_true_ad = nb::cast(BoolAD(true));
    cls.def(
        "trace_refl_epc",
        [active_true](const Scene &s, const Rays &ray, const Array3f &receiver, int max_bounces,
                      Typed<std::variant<ReflEpcOptions, ActiveMask<true>>> options,
                      Typed<ActiveMask<true>> active) {
            return trace_refl_epc(s, ray, receiver, max_bounces, options, active, active_true);
        },
        nb::arg("ray").noconvert(), "receiver"_a, "max_bounces"_a, "options"_a = nb::none(),
        nb::arg("active") = active_true, MIVO_DOC("Scene::trace_refl_epc"));
    cls.def("trace_refl_epc_field", &dispatch_refl_epc_field<ReflEpcFieldOptions>, "source"_a,
            "receiver"_a, "max_bounces"_a, "options"_a, "active"_a = true,
            MIVO_DOC("Scene::trace_refl_epc_field"));
    cls.def("trace_refl_epc_field", &dispatch_refl_epc_field<ReflEpcFieldOptionsAD>, "source"_a,
            "receiver"_a, "max_bounces"_a, "options"_a, "active"_a = true,
            MIVO_DOC("Scene::trace_refl_epc_field"));
    bind_typed_field<false, RaysAD>(cls, "ray", active_true_ad);
    bind_typed_field<false, Array3fAD>(cls, "tx_position", active_true_ad);
    bind_typed_field<true, Rays>(cls, "ray", active_true);
    bind_typed_field<true, Array3f>(cls, "tx_position", active_true);
}

} // namespace mivo::python
