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

template <bool Detached>
void bind_trace(nb::module_ &m) {
    using Trace = ReflectionTraceData<FloatT<Detached>>;
    const std::string name = flavour_name("ReflectionTrace", Detached);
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
    bind_result_flavours<ReflectionChainData>(m, "ReflectionChain");
}

void bind_reflection_trace_records(nb::module_ &m) {
    bind_result_flavours<ReflectionBounceData>(m, "ReflectionBounce");
    for_both_flavours([&](auto detached) { bind_trace<decltype(detached)::value>(m); });
}

} // namespace mivo::python
