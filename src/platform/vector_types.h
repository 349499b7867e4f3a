// Small vector types of device code (CUDA's float2/float3/uint3 and their
// make_* helpers), shared by kernels and device programs of the CPU build.
#pragma once

namespace mivo {

struct float2 {
    float x, y;
};
struct float3 {
    float x, y, z;
};
struct uint3 {
    unsigned int x, y, z;
};

inline constexpr float2 make_float2(float x, float y) { return { x, y }; }
inline constexpr float3 make_float3(float x, float y, float z) { return { x, y, z }; }
inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) {
    return { x, y, z };
}

} // namespace mivo
