// A step of the "core types" section: the records of the reflection
// accumulation. The grid, the options and the materials are inputs
// (read-write, default constructor); the events and the result are
// read-only results, the events read as a view into their result.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/reflection.h>

#include <drjit/python.h>

namespace mivo::python {

void bind_reflection_accumulation_records(nb::module_ &m) {
    bind_record<AccumGrid>(m, "AccumGrid", Access::ReadWrite, true);
    bind_record<AccumOptions>(m, "AccumOptions", Access::ReadWrite, true);
    bind_record_flavours<MaterialData>(m, "Material", Access::ReadWrite, true);
    bind_record_flavours<WedgeEventsData>(m, "WedgeEvents", Access::ReadOnly, false);
    bind_record_flavours<AccumResultData>(m, "AccumResult", Access::ReadOnly, false);
}

} // namespace mivo::python
