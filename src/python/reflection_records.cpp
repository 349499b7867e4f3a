// Records of the reflection traces, in three steps of the "core types"
// section: the options, the reflection chains, and the bounce and trace
// records of the Dr.Jit bounce sequence; each result in both flavours.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/reflection.h>

#include <stdexcept>
#include <string>

namespace mivo::python {

namespace {

/// "<name>" for the detached flavour, "<name>AD" for the differentiable one.
template <typename Float>
std::string class_name(const char *name) {
    return is_detached_v<Float> ? std::string(name) : std::string(name) + "AD";
}

template <typename Record>
void bind_with_validity(nb::module_ &m, const std::string &name) {
    bind_record<Record>(m, name.c_str(), Access::ReadOnly, false,
                        [](auto &cls) { def_method(cls, "is_valid", &Record::is_valid); });
}

template <typename Float>
void bind_trace(nb::module_ &m) {
    using Trace = ReflectionTraceData<Float>;
    const std::string name = class_name<Float>("ReflectionTrace");
    bind_record<Trace>(m, name.c_str(), Access::ReadOnly, false, [&](auto &cls) {
        def_method(cls, "is_valid", &Trace::is_valid);
        // An empty batch has max_bounces >= 1 and no bounces: the list bounds the index.
        cls.def(
            "bounce",
            [message = name + ".bounce(): index out of range."](const Trace &self, int32_t index) {
                if (index < 0 || (size_t) index >= self.bounces.size())
                    throw std::out_of_range(message);
                return self.bounces[(size_t) index];
            },
            nb::arg("index"),
            "The ReflectionBounce (AD) of bounce `index` (0 to max_bounces - 1), a view\n"
            "into this trace; IndexError outside the recorded bounces.");
    });
}

} // namespace

void bind_reflection_options(nb::module_ &m) {
    bind_record<ReflectionTraceOptions>(m, "ReflectionTraceOptions", Access::ReadWrite, true);
}

void bind_reflection_chain_records(nb::module_ &m) {
    bind_with_validity<ReflectionChainData<Float>>(m, "ReflectionChain");
    bind_with_validity<ReflectionChainData<FloatAD>>(m, "ReflectionChainAD");
}

void bind_reflection_trace_records(nb::module_ &m) {
    bind_with_validity<ReflectionBounceData<Float>>(m, "ReflectionBounce");
    bind_with_validity<ReflectionBounceData<FloatAD>>(m, "ReflectionBounceAD");
    bind_trace<Float>(m);
    bind_trace<FloatAD>(m);
}

} // namespace mivo::python
