// Point and direction transforms by 4x4 matrices, and normalisation with a
// fixed fallback for vectors too short to have a direction.
#pragma once

#include <mivo/backend.h>

namespace mivo {

/// First three components of M (p, 1), divided by the fourth.
template <typename Float>
dr::Array<Float, 3> transform_pos(const dr::Matrix<Float, 4> &m, const dr::Array<Float, 3> &p) {
    dr::Array<Float, 4> h = m * dr::Array<Float, 4>(p.x(), p.y(), p.z(), 1.f);
    return dr::Array<Float, 3>(h.x(), h.y(), h.z()) / h.w();
}

/// First three components of M (d, 0): the translation is ignored, nothing is normalised.
template <typename Float>
dr::Array<Float, 3> transform_dir(const dr::Matrix<Float, 4> &m, const dr::Array<Float, 3> &d) {
    dr::Array<Float, 4> h = m * dr::Array<Float, 4>(d.x(), d.y(), d.z(), 0.f);
    return dr::Array<Float, 3>(h.x(), h.y(), h.z());
}

/// transform_pos(M, p + d) - transform_pos(M, p), given the latter as
/// `p_world`, without the cancellation of that difference: exactly
/// transform_dir(M, d) for an affine M (last row 0, 0, 0, 1), and the edge
/// between the two transformed points for a projective one.
template <typename Float>
dr::Array<Float, 3> transform_offset(const dr::Matrix<Float, 4> &m, const dr::Array<Float, 3> &p,
                                     const dr::Array<Float, 3> &p_world,
                                     const dr::Array<Float, 3> &d) {
    dr::Array<Float, 4> h = m * dr::Array<Float, 4>(d.x(), d.y(), d.z(), 0.f);
    Float w =
        dr::fmadd(m(3, 0), p.x(), dr::fmadd(m(3, 1), p.y(), dr::fmadd(m(3, 2), p.z(), m(3, 3))));
    return (dr::Array<Float, 3>(h.x(), h.y(), h.z()) - p_world * h.w()) / (w + h.w());
}

/// v / |v| where |v|^2 > 1e-10, otherwise (0, 0, 1). The square root only
/// sees admissible lengths, so gradients stay finite in the fallback lanes.
template <typename Float> dr::Array<Float, 3> safe_normalize(const dr::Array<Float, 3> &v) {
    using Array3f = dr::Array<Float, 3>;
    Float sq = dr::squared_norm(v);
    auto ok = sq > 1e-10f;
    Array3f unit = v * dr::rsqrt(dr::select(ok, sq, 1.f));
    return dr::select(ok, unit, Array3f(0.f, 0.f, 1.f));
}

} // namespace mivo
