// Proxy triangles of surfels: per surfel a small closed or flat triangle mesh
// that encloses the part of the surfel whose Gaussian can pass the alpha test.
#pragma once

#include <mivo/surfel_scene.h>

namespace mivo {

/// Vertices and triangles per surfel of a primitive mode (any value that
/// names no mode builds single triangles).
struct SurfelProxyLayout {
    int32_t vertices;
    int32_t triangles;
};
SurfelProxyLayout surfel_proxy_layout(SurfelPrimitiveMode mode);

/// Proxy extent per surfel, in standard deviations of its Gaussian: the
/// radius where a Gaussian of peak a falls to `alpha_min` (a = the opacity
/// under opacity-aware bounds, else 1), at most the cutoff, plus a margin.
Float surfel_proxy_extent(const Float &opacity, const SurfelTraceOptions &options);

/// The proxies of the surfels (center, tangent_u, tangent_v) with the given
/// opacities, as lazy Dr.Jit arrays. Surfel s owns vertices s V .. s V + V - 1
/// and triangles s T .. s T + T - 1.
SurfelProxyBuffers build_surfel_proxies(const Array3f &center, const Array3f &tangent_u,
                                        const Array3f &tangent_v, const Float &opacity,
                                        const SurfelTraceOptions &options);

} // namespace mivo
