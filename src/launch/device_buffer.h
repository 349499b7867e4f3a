// Device memory that outlives a call, from Dr.Jit's allocator: raw buffers
// that grow, and the output buffer of an acceleration structure, whose
// structure is released before its memory is freed.
#pragma once

#include <mivo/backend.h>

#include "launch/optix_api.h"

#include <drjit-core/jit.h>

#include <cstdint>

namespace mivo {

/// Frees `buffer` (null accepted) and clears the pointer.
inline void free_device(void *&buffer) {
    if (buffer)
        jit_free(buffer);
    buffer = nullptr;
}

/// Makes `buffer` hold at least `bytes`, replacing it only when absent or
/// smaller; nothing happens for 0 bytes.
inline void reserve_device(void *&buffer, uint64_t &capacity, uint64_t bytes) {
    if (bytes == 0 || (buffer && capacity >= bytes))
        return;
    free_device(buffer);
    buffer = jit_malloc(kBackend, bytes);
    capacity = bytes;
}

/// Releases the acceleration structure built into `buffer`, then frees it.
inline void free_accel_output(void *&buffer) {
    if (buffer)
        optix_accel_release(device_address(buffer));
    free_device(buffer);
}

/// Device memory that grows to hold at least `bytes`, keeping its contents'
/// address while large enough.
struct DeviceBuffer {
    void *data = nullptr;
    uint64_t capacity = 0;

    void reserve(uint64_t bytes) { reserve_device(data, capacity, bytes); }
    void release() {
        free_device(data);
        capacity = 0;
    }
};

/// Output buffer of an acceleration structure.
struct AccelBuffer {
    void *data = nullptr;
    uint64_t size = 0;

    void allocate(uint64_t bytes) {
        release();
        data = jit_malloc(kBackend, bytes);
        size = bytes;
    }
    void release() {
        free_accel_output(data);
        size = 0;
    }
};

} // namespace mivo
