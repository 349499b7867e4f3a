// Registration of the backend's Dr.Jit array families with the module. Kept
// in a file of its own: it instantiates every array type of both families.
#include "python/bindings.h"

#include <mivo/backend.h>

#include <drjit/python.h>

namespace mivo::python {

void register_drjit_arrays() {
    drjit::ArrayBinding b;
    drjit::bind_all<JitArray<float>>(b);
    drjit::bind_all<DiffArray<float>>(b);
}

} // namespace mivo::python
