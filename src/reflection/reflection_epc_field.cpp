// The EPC field kernel, one thread per lane, on the CUDA runtime stand-in.
#include "reflection/reflection_epc_field.h"

#include <mivo/audit.h>
#include <mivo/require.h>

#include "platform/cuda_runtime.h"
#include "programs/device_vector.h"
#include "reflection/field_ops.h"

#include <drjit-core/jit.h>

#include <numbers>
#include <string>

namespace mivo {

namespace {

using device::is_finite;
using device::load;
using device::Vector3f;
using Native = NativeFieldConventions;

// Threads per block; the launch uses ceil(n / 128) blocks, e.g. n = 300 gives 3 blocks.
constexpr unsigned kBlockSize = 128;
// Lower bound applied to eta_r, mu_r, omega, wavelength and path length, so the Fresnel inputs and
// the divisions below stay away from zero.
constexpr float kFloor = 1e-6f;

// Only the x pointer decides whether an optional vector output is present; y and z are then
// written without their own check.
void store(float *x, float *y, float *z, size_t i, const Vector3f &v) {
    if (x)
        device::store(x, y, z, i, v);
}

// Exact test, used after Native::unit to reject directions or normals that came out as the zero
// vector.
bool is_zero(const Vector3f &v) {
    return v.x() == 0.f && v.y() == 0.f && v.z() == 0.f;
}

/// The copies of the search's path that every lane gets, valid or not.
void copy_path(const ReflEpcFieldParams &p, size_t i) {
    // Lane i's slots start at max_bounces * i, e.g. max_bounces 3 and i 2 give slots 6 to 8.
    const size_t base = (size_t) p.max_bounces * i;
    p.out_bounce_count[i] = p.search_bounce_count[i];
    p.out_path_length[i] = p.search_path_length[i];
    // Every slot is copied, including those past the lane's bounce count.
    for (int b = 0; b < p.max_bounces; ++b) {
        const size_t slot = base + b;
        store(p.out_hit_points_x, p.out_hit_points_y, p.out_hit_points_z, slot,
              load(p.search_point_x, p.search_point_y, p.search_point_z, slot));
        store(p.out_normals_x, p.out_normals_y, p.out_normals_z, slot,
              load(p.search_normal_x, p.search_normal_y, p.search_normal_z, slot));
        if (p.out_resolved_prims)
            p.out_resolved_prims[slot] = p.search_resolved_prims[slot];
        if (p.out_surface_groups)
            p.out_surface_groups[slot] = p.search_surface_groups[slot];
    }
    store(p.out_tx_pos_x, p.out_tx_pos_y, p.out_tx_pos_z, i, load(p.tx_x, p.tx_y, p.tx_z, i));
    // Clamping keeps the last-hit slot inside the lane: a count of 5 with max_bounces 3 reads slot
    // base + 2, and a count of 0 or less gives zero vectors.
    const int k = std::clamp(p.search_bounce_count[i], 0, p.max_bounces);
    const Vector3f first =
        k >= 1 ? load(p.search_point_x, p.search_point_y, p.search_point_z, base) : Vector3f(0.f);
    const Vector3f last =
        k >= 1 ? load(p.search_point_x, p.search_point_y, p.search_point_z, base + k - 1)
               : Vector3f(0.f);
    // First and last hits are written only when the transmitter-position output is present.
    if (p.out_tx_pos_x) {
        store(p.out_first_hit_x, p.out_first_hit_y, p.out_first_hit_z, i, first);
        store(p.out_last_hit_x, p.out_last_hit_y, p.out_last_hit_z, i, last);
    }
}

/// The field at the receiver of lane i's path; false when the lane has no
/// path or its field is not finite.
bool path_field(const ReflEpcFieldParams &p, size_t i, ComplexVectorT<float> &e) {
    if (!p.search_valid[i])
        return false;
    const size_t base = (size_t) p.max_bounces * i;
    const Vector3f tx = load(p.tx_x, p.tx_y, p.tx_z, i);
    const Vector3f k0 =
        Native::unit(load(p.search_point_x, p.search_point_y, p.search_point_z, base) - tx);
    if (is_zero(k0))
        return false;
    // A polarisation width of 1 means one vector is shared by every lane.
    const size_t pol = p.tx_polarization_width == 1 ? 0 : i;
    // The field starts real, with the polarisation made transverse to the first leg's direction.
    e.re = Native::transverse_unit_vector(
        k0, load(p.tx_polarization_x, p.tx_polarization_y, p.tx_polarization_z, pol));
    e.im = Vector3f(0.f);

    Vector3f previous = tx;
    // Each slot is applied in order, with the incoming direction taken from the previous point.
    for (int s = 0; s < p.max_bounces; ++s) {
        const size_t slot = base + s;
        const Vector3f point = load(p.search_point_x, p.search_point_y, p.search_point_z, slot);
        const Vector3f k_in = Native::unit(point - previous);
        if (is_zero(k_in))
            return false;
        const Vector3f n =
            Native::unit(load(p.slot_normal_x, p.slot_normal_y, p.slot_normal_z, slot));
        // A zero normal zeroes the field but does not end the path, so the lane can still finish
        // valid with a zero field.
        if (is_zero(n)) {
            e = { Vector3f(0.f), Vector3f(0.f) };
        } else {
            const ReflectionFrame<float> frame = reflection_frame<Native>(k_in, n);
            // Sigma is floored at 0 and eta_r, mu_r and omega at 1e-6; the gain is passed
            // unchanged.
            const FresnelCoefficients<float> r = fresnel_te_tm_coefficients<Native, float>(
                std::fmax(p.slot_eta_r[slot], kFloor), std::fmax(p.slot_sigma[slot], 0.f),
                p.slot_gain[slot], std::fmax(p.slot_mu_r[slot], kFloor), std::fmax(p.omega, kFloor),
                frame.cosine);
            e = apply_fresnel(e, r, frame);
        }
        if (!is_finite(e.re) || !is_finite(e.im))
            return false;
        previous = point;
    }

    const float length = p.search_path_length[i];
    // The length must exceed 1e-6; a NaN length fails this comparison too.
    if (!(length > kFloor) || !std::isfinite(length))
        return false;
    // Wavenumber 2π/λ: with λ = 0.1 the wavenumber is about 62.83, and with L = 10 the phase is
    // about 628.3.
    const float k = 2.f * std::numbers::pi_v<float> / std::fmax(p.wavelength, kFloor);
    // Full-range argument reduction keeps large phases accurate.
    const float phase = k * length;
    const float c = std::cos(phase), s = std::sin(phase);
    // Amplitude λ/(4πL): with λ = 0.1 and L = 10 it is about 7.96e-4.
    const float amplitude =
        p.wavelength / (4.f * std::numbers::pi_v<float> * std::fmax(length, kFloor));
    // A e^(-j k L) E
    e = { amplitude * (e.re * c + e.im * s), amplitude * (e.im * c - e.re * s) };
    // The squared magnitude catches overflow where each component is finite but their sum of
    // squares is not.
    return is_finite(e.re) && is_finite(e.im) && std::isfinite(squared_magnitude(e));
}

void reflection_epc_field_kernel(const KernelThread &thread, const ReflEpcFieldParams &p) {
    const uint64_t i = thread.global_x();
    if (i >= (uint64_t) p.n)
        return;
    // The path is copied before the field is computed, so invalid lanes still carry their search
    // path.
    copy_path(p, i);
    ComplexVectorT<float> e;
    const bool valid = path_field(p, i, e);
    // Invalid lanes report a zero field alongside valid = false.
    if (!valid)
        e = { Vector3f(0.f), Vector3f(0.f) };
    p.out_valid[i] = valid;
    p.out_field_x_re[i] = e.re.x();
    p.out_field_x_im[i] = e.im.x();
    p.out_field_y_re[i] = e.re.y();
    p.out_field_y_im[i] = e.im.y();
    p.out_field_z_re[i] = e.re.z();
    p.out_field_z_im[i] = e.im.z();
}

} // namespace

void reflection_epc_field_gpu(const ReflEpcFieldParams &params) {
    require(params.n >= 0, "reflection_epc_field_gpu(): n_rays must be non-negative.");
    require(params.max_bounces >= 1, "reflection_epc_field_gpu(): max_bounces must be positive.");
    // With no lanes, the function returns before the Dr.Jit sync and the launch.
    if (params.n == 0)
        return;
    // Dr.Jit's stream is the stand-in's default stream: the kernel follows
    // the calling thread's queued Dr.Jit work.
    jit_sync_thread();
    // Computed in 64 bits so that n near the int32 limit cannot overflow the rounding.
    const unsigned blocks = (unsigned) (((uint64_t) params.n + kBlockSize - 1) / kBlockSize);
    audit_cuda_kernel_launch("reflection_epc_field_kernel", blocks, 1, 1, kBlockSize, 1, 1,
                             (uint64_t) params.n);
    // The lambda captures its own copy of the parameters.
    const ReflEpcFieldParams p = params;
    cuda_launch(dim3(blocks), dim3(kBlockSize), nullptr,
                [p](const KernelThread &t) { reflection_epc_field_kernel(t, p); });
    // Only the launch status is checked; the function returns without synchronising the stream.
    const cudaError_t error = cudaGetLastError();
    require(error == cudaSuccess,
            std::string("reflection_epc_field_gpu(): failed to launch field kernel: ") +
                cudaGetErrorString(error));
}

} // namespace mivo
