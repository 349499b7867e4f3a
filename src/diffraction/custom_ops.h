// The differentiable flavour of first-order and chain diffraction
// accumulation: custom Dr.Jit operations whose primal is the detached
// accumulation, run with a tape installed, and whose forward and backward
// passes replay the tape in the derivative kernels.
#pragma once

#include <mivo/diffraction.h>
#include <mivo/scene.h>

namespace mivo {

/// First-order accumulation as a custom operation. Its inputs are the float
/// fields of `states` and `material`, the scene's triangle corner points and
/// unit face normals (by global triangle id) and its vertex positions;
/// derivatives reach the state fields, `gain` and, through the triangles of
/// suffix samples, the vertex positions. The operation keeps what its passes
/// need: they read neither the scene nor anything it may change later.
DfrAccumData<FloatAD>
dfr_direct_accum_custom_op(const Scene &scene, const DfrStatesData<FloatAD> &states,
                           const DfrGrid &grid, const DfrMaterialData<FloatAD> &material,
                           const DfrOptions &options, const Array3fAD &triangle_p0,
                           const Array3fAD &triangle_normal, const Array3fAD &vertices,
                           const Array3i &faces, const BoolAD &active);

/// Chain accumulation as a custom operation, as dfr_direct_accum_custom_op
/// with the initial and the recursive states.
DfrAccumData<FloatAD>
dfr_chain_accum_custom_op(const Scene &scene, const DfrStatesData<FloatAD> &initial_states,
                          const DfrStatesData<FloatAD> &recursive_states, const DfrGrid &grid,
                          const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                          const Array3fAD &triangle_p0, const Array3fAD &triangle_normal,
                          const Array3fAD &vertices, const Array3i &faces, const BoolAD &active);

/// Tangents of the corner points and unit face normals of the triangles
/// `faces` (n_triangles of them) from tangents of the vertex positions.
std::pair<Array3f, Array3f> dfr_triangle_geometry_jvp(const Array3f &vertices, const Array3i &faces,
                                                      const Array3f &vertex_tangents,
                                                      size_t n_triangles);

/// The transpose: vertex cotangents (n_vertices of them) from cotangents of
/// the corner points and unit face normals.
Array3f dfr_triangle_geometry_vjp(const Array3f &vertices, const Array3i &faces,
                                  const Array3f &p0_cotangents, const Array3f &normal_cotangents,
                                  size_t n_vertices);

} // namespace mivo
