// The Russian-roulette draw of the reflection accumulation: a number in
// [0, 1) hashed from the reflections done, the ray index and the seed. One
// body serves the device program (uint32_t) and the differentiable flavour
// (Dr.Jit UInt arrays), so that both let the same rays survive.
#pragma once

#include <mivo/backend.h>

#include <cstdint>

namespace mivo {

template <typename UInt32>
dr::float32_array_t<UInt32> roulette_uniform(const UInt32 &reflections, const UInt32 &ray,
                                             uint32_t seed) {
    UInt32 h = (reflections * 0x9E3779B9u) ^ ray ^ seed;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    return dr::float32_array_t<UInt32>((h >> 16) ^ (h & 0xFFFFFFu)) * 0x1p-24f;
}

} // namespace mivo
