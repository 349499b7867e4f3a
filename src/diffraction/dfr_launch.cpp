// Finite-value masks and the state and material blocks of the
// diffraction-accumulation launch record.
#include "diffraction/dfr_launch.h"

namespace mivo::dfr {

// Reads only the first n lanes, gathered unless the width already equals n, and marks each lane
// finite or not.
Bool finite_lanes(const Float &x, int32_t n) {
    return dr::isfinite(first_lanes(x, n));
}

// A lane passes only when the caller marks it active and every floating-point state field of that
// lane is finite; fields narrower than n count as finite.
Bool finite_state_mask(const Bool &active, const DfrStatesData<Float> &s, int32_t n) {
    return active && finite_record_lanes(s, n);
}

// Fills the launch record with every state group's arrays.
void write_states(DfrParams &p, DfrStatesData<Float> &s) {
    write_state_fields<state_group::all>(p, s);
}

void write_material(DfrParams &p, DfrMaterialData<Float> &m, int32_t count) {
    p.material_eta_r = address(m.eta_r);
    p.material_sigma = address(m.sigma);
    p.material_mu_r = address(m.mu_r);
    p.material_gain = address(m.gain);
    p.material_valid = mask_address(m.valid);
    p.material_count = (uint32_t) count;
}

} // namespace mivo::dfr
