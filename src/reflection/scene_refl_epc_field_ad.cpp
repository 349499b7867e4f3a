// Scene::trace_refl_epc_field, differentiable flavour. The transmitter form
// builds the image path through the prescribed slot planes and evaluates its
// field in Dr.Jit's automatic differentiation, so that the field, the path
// length and the path geometry carry gradients to the positions, the planes,
// the materials and the polarisation. It traces no ray and tests no
// visibility; the ray form exists only in the detached flavour.
#include "reflection/epc_field_inputs.h"
#include "reflection/field_ops.h"
#include "reflection/mirror.h"

#include <mivo/audit.h>

#include "scene/segment_visibility.h"

#include <drjit/math.h>

#include <numbers>
#include <vector>

namespace mivo {

namespace {

constexpr const char *kMethod = "Scene::trace_refl_epc_field";
// kFloor is the lower clamp for material ratios, omega, wavelength and path length. It is also the
// threshold for a plane crossing and for a positive length.
constexpr float kFloor = 1e-5f;

using Conventions = DiffFieldConventions<FloatAD>;
using UIntAD = Diff::UInt;
using Record = ReflEpcFieldData<FloatAD>;

/// Differentiable length of v, with a finite gradient at v = 0.
FloatAD safe_norm(const Array3fAD &v) {
    const FloatAD l2 = dr::squared_norm(v);
    const BoolAD positive = l2 > 0.f;
    // The derivative of sqrt is infinite at 0, so zero lanes feed sqrt the value 1 and then return
    // 0. For v = (0,0,0), sqrt(1) is computed but 0 is returned, and the gradient stays finite.
    return dr::select(positive, dr::sqrt(dr::select(positive, l2, 1.f)), 0.f);
}

Record empty_record(int max_bounces) {
    // Every array is left zero-width, and ray_count is left for the caller to set.
    Record r;
    r.max_bounces = max_bounces;
    r.valid = BoolAD();
    r.bounce_count = IntAD();
    for (FloatAD *x : { &r.path_length, &r.field_x_re, &r.field_x_im, &r.field_y_re, &r.field_y_im,
                        &r.field_z_re, &r.field_z_im })
        *x = FloatAD();
    r.tx_pos = r.first_hit = r.last_hit = r.hit_points = r.normals = Array3fAD();
    r.resolved_prim_ids = r.surface_group_ids = IntAD();
    return r;
}

/// Invalid lanes throughout; the optional outputs keep their sizes.
void fill_invalid(Record &r, size_t n) {
    // Only the per-lane required outputs are reset. Per-slot and endpoint outputs keep whatever
    // width the caller gave them.
    r.valid = dr::full<BoolAD>(false, n);
    r.bounce_count = dr::zeros<IntAD>(n);
    r.path_length = dr::full<FloatAD>(dr::Infinity<float>, n);
    for (FloatAD *x : { &r.field_x_re, &r.field_x_im, &r.field_y_re, &r.field_y_im, &r.field_z_re,
                        &r.field_z_im })
        *x = dr::zeros<FloatAD>(n);
}

/// Which optional outputs a call fills.
struct Requested {
    bool endpoints, hit_points, normals, resolved, groups;
    // Each geometric flag counts only together with return_geom. Endpoints depend on
    // return_endpoints alone.
    explicit Requested(const ReflEpcFieldOptionsAD &o)
        : endpoints(o.return_endpoints), hit_points(o.return_geom && o.return_hit_points),
          normals(o.return_geom && o.return_normals),
          resolved(o.return_geom && o.return_resolved_prim_ids),
          groups(o.return_geom && o.return_surface_group_ids) {}
};

/// The per-slot material of the lanes' reflection b.
struct SlotMaterial {
    // The inputs are held by reference, so the functor must not outlive them. Here it is built and
    // used inside one call.
    const EpcFieldInputs<false> &in;
    float omega;
    UIntAD index;
    BoolAD mask;

    FresnelCoefficients<FloatAD> operator()(const FloatAD &cosine, const BoolAD &) const {
        // Slot b's material is gathered per lane. eta and mu are clamped to at least kFloor and
        // sigma to at least 0, while gain is taken as is. The mask argument is ignored in favour
        // of the stored one.
        const FloatAD eta = dr::maximum(dr::gather<FloatAD>(in.eta_r, index, mask), kFloor);
        const FloatAD sigma = dr::maximum(dr::gather<FloatAD>(in.sigma, index, mask), 0.f);
        const FloatAD gain = dr::gather<FloatAD>(in.gain, index, mask);
        const FloatAD mu = dr::maximum(dr::gather<FloatAD>(in.mu_r, index, mask), kFloor);
        // omega is clamped to at least kFloor; for example, omega = 0 becomes 1e-5.
        return fresnel_te_tm_coefficients<Conventions>(eta, sigma, gain, mu,
                                                       FloatAD(std::fmax(omega, kFloor)), cosine);
    }
};

} // namespace

template <>
ReflEpcFieldData<FloatAD>
Scene::trace_refl_epc_field<false>(const RaysT<false> &ray, const Array3fT<false> &,
                                   int max_bounces, const ReflEpcFieldOptionsAD &options,
                                   BoolT<false>) const {
    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    // The scalars are checked first, so a bad max_bounces, omega or wavelength is refused even for
    // an empty batch.
    check_epc_field_scalars(*this, max_bounces, options.omega, options.wavelength);
    require(dr::width(ray.o.x()) == 0,
            epc_message(kMethod, "native EPC field is a non-AD native fast path. Pass a non-AD "
                                 "Ray and detached receiver positions."));
    return empty_record(max_bounces);
}

template <>
ReflEpcFieldData<FloatAD> Scene::trace_refl_epc_field<false>(const Array3fT<false> &tx_position,
                                                             const Array3fT<false> &receiver,
                                                             int max_bounces,
                                                             const ReflEpcFieldOptionsAD &options,
                                                             BoolT<false> active) const {
    ScopedNativeLaunchStage stage(NativeLaunchStage::trace_reflections);
    const size_t n = dr::width(tx_position.x());
    check_field_call(*this, max_bounces, options, n);
    Record r = empty_record(max_bounces);
    r.ray_count = (int32_t) n;
    if (n == 0)
        return r;
    Array3fAD tx = tx_position;
    require_lanes(tx, n, false,
                  epc_message(kMethod, "tx_position components must have matching widths."));
    const EpcFieldInputs<false> in =
        checked_field_inputs(options, receiver, n, max_bounces, "transmitter count", true);
    const Requested requested(options);
    const size_t slots = n * (size_t) max_bounces;
    // Per-slot geometry starts at zero, and only slots with a successful reflection are scattered
    // into later.
    r.hit_points = dr::zeros<Array3fAD>(requested.hit_points ? slots : 0);
    r.normals = dr::zeros<Array3fAD>(requested.normals ? slots : 0);
    if (requested.endpoints)
        r.tx_pos = tx;
    // Surface groups are not computed in this form, so when requested they stay -1 in every slot.
    if (requested.groups)
        r.surface_group_ids = dr::full<IntAD>(-1, slots);

    check_epc_active(active, n, kMethod, "transmitter count");
    const Bool lanes = finite_segment_mask<false>(tx, in.receiver, active);
    if (!dr::any(lanes)) {
        // With no usable lane, everything is invalid. First and last hits become zero and resolved
        // ids become -1, but only for outputs that were requested.
        fill_invalid(r, n);
        if (requested.endpoints)
            r.first_hit = r.last_hit = dr::zeros<Array3fAD>(n);
        if (requested.resolved)
            r.resolved_prim_ids = dr::full<IntAD>(-1, slots);
        return r;
    }
    // The detached mask is converted to the AD mask type that the gathers below take.
    const BoolAD m(lanes);
    // Lane i's slots begin at i * max_bounces. For example, with max_bounces = 3, lane 2 uses
    // slots 6, 7 and 8.
    const UInt first_slot = dr::arange<UInt>((uint32_t) n) * (uint32_t) max_bounces;
    auto slot_index = [&](int b) {
        return UIntAD(first_slot + (uint32_t) b);
    };
    auto plane_point = [&](const UIntAD &index) {
        return dr::gather<Array3fAD>(in.slot_point, index, m);
    };
    auto plane_normal = [&](const UIntAD &index) {
        // Each slot normal is normalised, with +z as the fallback direction.
        return Conventions::normalize_or_fallback(dr::gather<Array3fAD>(in.slot_normal, index, m),
                                                  Array3fAD(0.f, 0.f, 1.f));
    };

    // Images of the transmitter in the slot planes; a slot without an
    // expected triangle or with an infinite normal disables its lane.
    std::vector<Array3fAD> images{ tx };
    BoolAD enabled = m;
    for (int b = 0; b < max_bounces; ++b) {
        const UIntAD index = slot_index(b);
        const Array3fAD n_b = plane_normal(index);
        const IntAD expected =
            IntAD(dr::gather<Int>(options.expected_prim_ids, dr::detach<false>(index), lanes));
        // enabled only accumulates with &=, so a lane disabled at one slot stays disabled for
        // every later slot.
        enabled &= expected >= 0 && dr::squared_norm(n_b) > 0.f;
        // images[b + 1] is the transmitter mirrored through planes 0..b in order, and images ends
        // with max_bounces + 1 entries. Disabled lanes repeat their previous image.
        images.push_back(dr::select(enabled, mirror::image_point(images.back(), plane_point(index), n_b),
                                    images.back()));
    }

    // Reflection points backward from the receiver, each strictly inside
    // the segment from its image to the point it aims at.
    const Array3fAD target = dr::width(in.receiver.x()) == 1 && n > 1
                                 ? dr::gather<Array3fAD>(in.receiver, dr::zeros<UIntAD>(n))
                                 : in.receiver;
    std::vector<Array3fAD> points(max_bounces), normals(max_bounces);
    Array3fAD aim = target;
    // The walk runs from the last plane back to the first. Each point is where the segment from
    // images[b + 1] to the current aim crosses plane b, and that point becomes the aim for plane b
    // - 1.
    for (int b = max_bounces - 1; b >= 0; --b) {
        const UIntAD index = slot_index(b);
        const Array3fAD p = plane_point(index), n_b = plane_normal(index);
        const Array3fAD &image = images[b + 1];
        const Array3fAD d = aim - image;
        const FloatAD den = dr::dot(d, n_b);
        // Segments almost parallel to the plane fail. Their denominator is replaced by 1 so that
        // the division stays finite and its gradient stays finite too.
        const BoolAD crosses = dr::abs(den) > kFloor;
        // t solves dot(image + t d - p, n) = 0. For example, with image z = -1, aim z = 3 and
        // plane z = 0 with n = +z: den = 4 and t = 1/4, so x lies at z = 0.
        const FloatAD t = dr::dot(p - image, n_b) / dr::select(crosses, den, 1.f);
        const BoolAD ok =
            enabled && crosses && dr::abs(t) < dr::Infinity<float> && t > 0.f && t < 1.f;
        const Array3fAD x = image + t * d;
        // Failed slots get zero points and normals, and the scatters write only the slots that
        // succeeded.
        points[b] = dr::select(ok, x, 0.f);
        normals[b] = dr::select(ok, n_b, 0.f);
        if (requested.hit_points)
            dr::scatter(r.hit_points, points[b], index, ok);
        if (requested.normals)
            dr::scatter(r.normals, normals[b], index, ok);
        aim = dr::select(ok, x, aim);
        // Each ok requires the previous one, so a failure at any slot fails every earlier slot.
        // The final enabled therefore holds only where all slots succeeded.
        enabled = ok;
    }

    // The length is transmitter to first point, plus last point to receiver, plus each consecutive
    // pair. For max_bounces = 1 the loop adds nothing.
    FloatAD length = safe_norm(points[0] - tx) + safe_norm(target - points[max_bounces - 1]);
    for (int b = 1; b < max_bounces; ++b)
        length += safe_norm(points[b] - points[b - 1]);
    // A lane is valid only when every slot succeeded and the length is finite and above kFloor.
    BoolAD valid = enabled && length > kFloor && dr::abs(length) < dr::Infinity<float>;

    Array3fAD polarization = in.polarization;
    // The polarisation may have width 1, so it is fitted to n lanes before per-lane use.
    fit_lanes(polarization, n);
    const Array3fAD d0 =
        Conventions::normalize_or_fallback(points[0] - tx, Array3fAD(1.f, 0.f, 0.f));
    // The starting field has as its real part the polarisation made transverse to the first leg's
    // direction, and an imaginary part of zero.
    ComplexVectorAD e{ Conventions::transverse_unit_vector(d0, polarization),
                       dr::zeros<Array3fAD>(n) };
    Array3fAD previous = tx;
    for (int b = 0; b < max_bounces; ++b) {
        // Each leg runs from the previous point to reflection point b. A degenerate leg falls back
        // to +x.
        const Array3fAD d =
            Conventions::normalize_or_fallback(points[b] - previous, Array3fAD(1.f, 0.f, 0.f));
        // The field is reflected at point b with slot b's normal and material. Only the reflected
        // field, the first element of the returned pair, is kept.
        e = reflect_complex_field(e, d, normals[b],
                                  SlotMaterial{ in, options.omega, slot_index(b), m }, m)
                .first;
        previous = points[b];
    }

    // Spreading and phase of the whole path; invalid lanes use a unit length
    // so that their dropped values keep finite gradients.
    const FloatAD safe_length = dr::select(valid, length, 1.f);
    // k = 2π / wavelength, with the wavelength clamped. For example, wavelength 0.1 gives k ≈
    // 62.83, and a length of 10 then gives a phase ≈ -628.3.
    const float k = 2.f * std::numbers::pi_v<float> / std::fmax(options.wavelength, kFloor);
    const FloatAD phase = -k * safe_length;
    // The amplitude falls as 1/length. For example, wavelength 0.1 and length 10 give 0.1 / (4π ·
    // 10) ≈ 7.96e-4.
    const FloatAD amplitude =
        options.wavelength / (4.f * std::numbers::pi_v<float> * dr::maximum(safe_length, kFloor));
    const FloatAD c = dr::cos(phase), s = dr::sin(phase);
    // e is multiplied by amplitude · e^(i·phase), written out as separate real and imaginary
    // parts.
    const Array3fAD re = amplitude * (e.re * c - e.im * s), im = amplitude * (e.re * s + e.im * c);
    // Any non-finite field component invalidates the lane, so invalid lanes report zero field and
    // infinite length.
    valid &= dr::all(dr::isfinite(re)) && dr::all(dr::isfinite(im));

    r.valid = valid;
    // A valid lane always counts all max_bounces reflections, because this form never produces
    // shorter paths.
    r.bounce_count = dr::select(valid, IntAD(max_bounces), IntAD(0));
    r.path_length = dr::select(valid, length, dr::Infinity<float>);
    r.field_x_re = dr::select(valid, re.x(), 0.f);
    r.field_x_im = dr::select(valid, im.x(), 0.f);
    r.field_y_re = dr::select(valid, re.y(), 0.f);
    r.field_y_im = dr::select(valid, im.y(), 0.f);
    r.field_z_re = dr::select(valid, re.z(), 0.f);
    r.field_z_im = dr::select(valid, im.z(), 0.f);
    if (requested.endpoints) {
        r.first_hit = points[0];
        r.last_hit = points[max_bounces - 1];
    }
    if (requested.resolved)
        r.resolved_prim_ids = IntAD(options.expected_prim_ids);
    return r;
}

ReflEpcFieldOptionsAD convert_refl_epc_field_options(const ReflEpcFieldOptions &options) {
    ReflEpcFieldOptionsAD r;
    // The shared search options are copied by assigning the base-class part. The detached slot
    // inputs are then converted to their AD types, so detached options can drive the
    // differentiable form.
    static_cast<ReflEpcOptions &>(r) = options;
    r.slot_plane_point = Array3fAD(options.slot_plane_point);
    r.slot_plane_normal = Array3fAD(options.slot_plane_normal);
    r.slot_eta_r = FloatAD(options.slot_eta_r);
    r.slot_mu_r = FloatAD(options.slot_mu_r);
    r.slot_sigma = FloatAD(options.slot_sigma);
    r.slot_gain = FloatAD(options.slot_gain);
    r.tx_polarization = Array3fAD(options.tx_polarization);
    r.omega = options.omega;
    r.wavelength = options.wavelength;
    r.return_geom = options.return_geom;
    r.return_endpoints = options.return_endpoints;
    r.return_hit_points = options.return_hit_points;
    r.return_normals = options.return_normals;
    r.return_resolved_prim_ids = options.return_resolved_prim_ids;
    r.return_surface_group_ids = options.return_surface_group_ids;
    return r;
}

} // namespace mivo
