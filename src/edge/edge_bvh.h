// Native (CUDA-style) host entry points of the edge structures and the
// error helpers they share.
#pragma once

#include <string>

namespace mivo {

/// Throws std::runtime_error carrying `message`.
[[noreturn]] void throw_runtime_error_local(const std::string &message);

/// Throws `message` when `condition` is false.
inline void require_local(bool condition, const char *message) {
    if (!condition)
        throw_runtime_error_local(message);
}

/// Writes `count` boxes of 6 floats (min x, y, z, max x, y, z) around the
/// segments start + [0, 1] * vector, grown by max(radius, 0) on every side.
void compute_edge_optix_aabbs_gpu(int count, const float *start_x, const float *start_y,
                                  const float *start_z, const float *vector_x,
                                  const float *vector_y, const float *vector_z, float radius,
                                  float *out);

} // namespace mivo
