// What host code on the CUDA runtime shares: the check that turns a failed
// runtime call into an exception, and the device array owned by one scope.
#pragma once

#include "platform/cuda_runtime.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace mivo {

/// Throws std::runtime_error "what: <runtime error text>" for a failed runtime call.
inline void check_cuda_call(cudaError_t error, const char *what) {
    if (error != cudaSuccess)
        throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(error));
}

/// check_cuda_call on (and clearing) the runtime's last error; follows every kernel launch.
inline void check_cuda_last_error(const char *what) {
    check_cuda_call(cudaGetLastError(), what);
}

/// A device array owned by one scope. A failed allocation throws `failure`
/// followed by the runtime's error text; owners name their own prefix.
template <typename T>
class CudaBuffer {
public:
    explicit CudaBuffer(uint64_t count = 0, const char *failure = "CudaBuffer::allocate(): ")
        : m_failure(failure) {
        allocate(count);
    }
    ~CudaBuffer() {
        if (m_data)
            cudaFree(m_data);
    }
    CudaBuffer(const CudaBuffer &) = delete;
    CudaBuffer &operator=(const CudaBuffer &) = delete;

    /// Frees the current array and allocates `count` elements (none for 0).
    void allocate(uint64_t count) {
        if (m_data)
            cudaFree(m_data);
        m_data = nullptr;
        m_count = count;
        if (count == 0)
            return;
        void *p = nullptr;
        // A byte count past size_t fails like an exhausted device.
        cudaError_t error = count > std::numeric_limits<size_t>::max() / sizeof(T)
                                ? cudaErrorMemoryAllocation
                                : cudaMalloc(&p, count * sizeof(T));
        if (error != cudaSuccess)
            throw std::runtime_error(std::string(m_failure) + cudaGetErrorString(error));
        m_data = static_cast<T *>(p);
    }
    T *get() const { return m_data; }
    uint64_t count() const { return m_count; }

private:
    T *m_data = nullptr;
    uint64_t m_count = 0;
    const char *m_failure;
};

} // namespace mivo
