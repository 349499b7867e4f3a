// The reflection EPC records of the "core types" section, in two steps: the
// path options and the two field option classes derived from them, and the
// path and field results in both flavours.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/reflection_epc.h>

namespace mivo::python {

void bind_refl_epc_option_records(nb::module_ &m) {
    auto no_methods = [](auto &) {
    };
    bind_record<ReflEpcOptions>(m, "ReflEpcOptions", Access::ReadWrite, true, no_methods);
    bind_record<ReflEpcFieldOptions, ReflEpcOptions>(m, "ReflEpcFieldOptions", Access::ReadWrite,
                                                     true, no_methods);
    bind_record<ReflEpcFieldOptionsAD, ReflEpcOptions>(m, "ReflEpcFieldOptionsAD",
                                                       Access::ReadWrite, true, no_methods);
}

void bind_refl_epc_result_records(nb::module_ &m) {
    bind_record_flavours<ReflEpcData>(m, "ReflEpc", Access::ReadOnly, false);
    bind_record_flavours<ReflEpcFieldData>(m, "ReflEpcField", Access::ReadOnly, false);
}

} // namespace mivo::python
