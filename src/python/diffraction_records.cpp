// Two steps of the "core types" section: the diffraction constants, then
// the diffraction option records and the value records of both flavours
// (detached, then differentiable as "<name>AD"). Every diffraction record has
// read-write fields and a no-argument constructor.
#include "python/bindings.h"
#include "python/record_binding.h"

#include <mivo/diffraction.h>

#include <drjit/python.h>

#include <string>

namespace mivo::python {

namespace {

template <typename Record>
void bind_option_record(nb::module_ &m, const char *name) {
    bind_record<Record>(m, name, Access::ReadWrite, true);
}

template <template <typename> typename Record>
void bind_value_pair(nb::module_ &m, const char *name) {
    bind_record_flavours<Record>(m, name, Access::ReadWrite, true);
}

} // namespace

void bind_dfr_constants(nb::module_ &m) {
    m.attr("MIVO_DFR_DIRECT") = MIVO_DFR_DIRECT;
    m.attr("MIVO_DFR_KELLER") = MIVO_DFR_KELLER;
    m.attr("MIVO_DFR_SUFFIX_REFL") = MIVO_DFR_SUFFIX_REFL;
    m.attr("MIVO_DFR_HASH") = MIVO_DFR_HASH;
    m.attr("MIVO_DFR_SOBOL") = MIVO_DFR_SOBOL;
    m.attr("MIVO_DFR_MATCHED_ISO") = MIVO_DFR_MATCHED_ISO;
}

void bind_diffraction_records(nb::module_ &m) {
    bind_option_record<DfrGrid>(m, "DfrGrid");
    bind_option_record<DfrOptions>(m, "DfrOptions");
    bind_option_record<DfrCoherentOptions>(m, "DfrCoherentOptions");
    bind_value_pair<DfrMaterialData>(m, "DfrMaterial");
    bind_value_pair<DfrCoherentUtdStatesData>(m, "DfrCoherentUtdStates");
    bind_value_pair<DfrCoherentEdgeData>(m, "DfrCoherentEdge");
    bind_value_pair<DfrCoherentCandidatePairsData>(m, "DfrCoherentCandidatePairs");
    bind_value_pair<DfrStatesData>(m, "DfrStates");
    bind_value_pair<DfrAccumData>(m, "DfrAccum");
    bind_value_pair<DfrCoherentAccumData>(m, "DfrCoherentAccum");
    bind_option_record<DfrPathOptions>(m, "DfrPathOptions");
    bind_value_pair<DfrPathsData>(m, "DfrPaths");
}

} // namespace mivo::python
