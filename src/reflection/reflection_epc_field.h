// The field kernel of the reflection EPC paths: its by-value parameter
// record and host entry point. The kernel starts from the transmitter's
// polarisation, applies the Fresnel coefficients of every slot's material,
// then the spreading and phase of the whole path, and copies the requested
// path geometry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivo {

/// Parameters of one kernel launch over n lanes; "search" arrays are the
/// path outputs of the EPC launch. Optional outputs (and the inputs they
/// copy) are null when not requested.
struct ReflEpcFieldParams {
    int32_t n;
    int32_t max_bounces;
    const uint8_t *search_valid;
    const int32_t *search_bounce_count;
    const float *search_path_length;
    const float *tx_x, *tx_y, *tx_z;
    const float *receiver_x, *receiver_y, *receiver_z;
    int32_t receiver_width;
    uint32_t reserved0;
    const float *search_point_x, *search_point_y, *search_point_z;    ///< per slot
    const float *search_normal_x, *search_normal_y, *search_normal_z; ///< per slot
    const int32_t *search_resolved_prims;                             ///< per slot; optional
    const int32_t *search_surface_groups;                             ///< per slot; optional
    const float *slot_normal_x, *slot_normal_y, *slot_normal_z;       ///< the reflection planes
    const float *slot_eta_r;
    const float *slot_mu_r;
    const float *slot_sigma;
    const float *slot_gain;
    const float *tx_polarization_x, *tx_polarization_y, *tx_polarization_z;
    int32_t tx_polarization_width; ///< 1: one polarisation for every lane
    float omega;
    float wavelength;
    uint32_t reserved1;
    uint8_t *out_valid;
    int32_t *out_bounce_count;
    float *out_path_length;
    float *out_field_x_re, *out_field_x_im;
    float *out_field_y_re, *out_field_y_im;
    float *out_field_z_re, *out_field_z_im;
    float *out_tx_pos_x, *out_tx_pos_y, *out_tx_pos_z;             ///< optional
    float *out_first_hit_x, *out_first_hit_y, *out_first_hit_z;    ///< with tx_pos
    float *out_last_hit_x, *out_last_hit_y, *out_last_hit_z;       ///< with tx_pos
    float *out_hit_points_x, *out_hit_points_y, *out_hit_points_z; ///< optional, per slot
    float *out_normals_x, *out_normals_y, *out_normals_z;          ///< optional, per slot
    int32_t *out_resolved_prims;                                   ///< optional, per slot
    int32_t *out_surface_groups;                                   ///< optional, per slot
};

static_assert(sizeof(ReflEpcFieldParams) == 456 && alignof(ReflEpcFieldParams) == 8);
static_assert(offsetof(ReflEpcFieldParams, search_valid) == 8);
static_assert(offsetof(ReflEpcFieldParams, tx_x) == 32);
static_assert(offsetof(ReflEpcFieldParams, receiver_x) == 56);
static_assert(offsetof(ReflEpcFieldParams, receiver_width) == 80);
static_assert(offsetof(ReflEpcFieldParams, search_point_x) == 88);
static_assert(offsetof(ReflEpcFieldParams, search_normal_x) == 112);
static_assert(offsetof(ReflEpcFieldParams, search_resolved_prims) == 136);
static_assert(offsetof(ReflEpcFieldParams, search_surface_groups) == 144);
static_assert(offsetof(ReflEpcFieldParams, slot_normal_x) == 152);
static_assert(offsetof(ReflEpcFieldParams, slot_eta_r) == 176);
static_assert(offsetof(ReflEpcFieldParams, slot_gain) == 200);
static_assert(offsetof(ReflEpcFieldParams, tx_polarization_x) == 208);
static_assert(offsetof(ReflEpcFieldParams, tx_polarization_width) == 232);
static_assert(offsetof(ReflEpcFieldParams, omega) == 236);
static_assert(offsetof(ReflEpcFieldParams, wavelength) == 240);
static_assert(offsetof(ReflEpcFieldParams, out_valid) == 248);
static_assert(offsetof(ReflEpcFieldParams, out_field_x_re) == 272);
static_assert(offsetof(ReflEpcFieldParams, out_field_z_im) == 312);
static_assert(offsetof(ReflEpcFieldParams, out_tx_pos_x) == 320);
static_assert(offsetof(ReflEpcFieldParams, out_first_hit_x) == 344);
static_assert(offsetof(ReflEpcFieldParams, out_last_hit_x) == 368);
static_assert(offsetof(ReflEpcFieldParams, out_hit_points_x) == 392);
static_assert(offsetof(ReflEpcFieldParams, out_normals_x) == 416);
static_assert(offsetof(ReflEpcFieldParams, out_resolved_prims) == 440);
static_assert(offsetof(ReflEpcFieldParams, out_surface_groups) == 448);

/// Launches the field kernel over params.n lanes (ceil(n / 128) blocks of
/// 128 threads) and returns when it has finished. Every input is evaluated.
void reflection_epc_field_gpu(const ReflEpcFieldParams &params);

} // namespace mivo
