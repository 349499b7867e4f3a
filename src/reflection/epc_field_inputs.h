// The per-slot and per-lane inputs of the EPC field queries, checked the
// same way in both flavours before anything reads them.
#pragma once

#include "reflection/epc_launch.h"

#include <string>

namespace mivo {

/// "Scene::trace_refl_epc_field(): <field> width must be <expected>."
inline std::string field_width_message(const char *field, const std::string &expected) {
    return "Scene::trace_refl_epc_field(): " + std::string(field) + " width must be " + expected +
           ".";
}

/// The checks a field query over n lanes makes first, in order: the scalar
/// checks (before n counts), then the slot range.
template <bool Detached>
void check_field_call(const Scene &scene, int max_bounces,
                      const ReflEpcFieldOptionsT<Detached> &options, size_t n) {
    check_epc_field_scalars(scene, max_bounces, options.omega, options.wavelength);
    check_epc_slot_range("Scene::trace_refl_epc_field", n, max_bounces);
}

/// The planes and materials of every slot, the polarisation and the
/// receivers of a field query, with their widths checked.
template <bool Detached>
struct EpcFieldInputs {
    using Float = FloatT<Detached>;
    using Array3f = Array3fT<Detached>;
    Array3f slot_point, slot_normal;
    Float eta_r, mu_r, sigma, gain;
    Array3f polarization;
    Array3f receiver;
};

/// Checks the inputs in their order: receivers (1 or n lanes), then in the
/// transmitter form expected_prim_ids and the plane points, then the plane
/// normals and the four materials (n * max_bounces slots each), then the
/// polarisation (1 or n lanes). `lanes` names the lanes in messages. The y
/// and z components of vectors follow their x component.
template <bool Detached>
EpcFieldInputs<Detached> checked_field_inputs(const ReflEpcFieldOptionsT<Detached> &options,
                                              const Array3fT<Detached> &receiver, size_t n,
                                              int max_bounces, const char *lanes,
                                              bool transmitter_form) {
    const size_t slots = n * (size_t) max_bounces;
    EpcFieldInputs<Detached> in{ options.slot_plane_point, options.slot_plane_normal,
                                 options.slot_eta_r,       options.slot_mu_r,
                                 options.slot_sigma,       options.slot_gain,
                                 options.tx_polarization,  receiver };
    const std::string one_or_n = std::string("1 or match ") + lanes;
    const char *per_slot = "n_rays * max_bounces";
    require_lanes(in.receiver, n, true, field_width_message("receiver", one_or_n));
    if (transmitter_form) {
        require(dr::width(options.expected_prim_ids) == slots,
                field_width_message("expected_prim_ids", per_slot));
        require_lanes(in.slot_point, slots, false,
                      field_width_message("slot_plane_point", per_slot));
    }
    require_lanes(in.slot_normal, slots, false, field_width_message("slot_plane_normal", per_slot));
    const std::pair<const char *, FloatT<Detached> *> materials[] = {
        { "slot_eta_r", &in.eta_r },
        { "slot_mu_r", &in.mu_r },
        { "slot_sigma", &in.sigma },
        { "slot_gain", &in.gain },
    };
    for (const auto &[name, values] : materials)
        require(dr::width(*values) == slots, field_width_message(name, per_slot));
    require_lanes(in.polarization, n, true, field_width_message("tx_polarization", one_or_n));
    return in;
}

} // namespace mivo
