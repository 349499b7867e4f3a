// CUDA runtime stand-in: the subset of the runtime that mivo's host code uses,
// implemented on the CPU. Memory is host memory; a stream is an in-order queue
// whose work runs at once on the calling thread, so stream order is program
// order; a kernel is a function of its block and thread index, launched over
// grid x block on Dr.Jit's thread pool (blocks in parallel, the threads of a
// block in a loop). Calls report failures through cudaError_t like the
// runtime, and cudaGetErrorString gives their text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mivo {

enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorLaunchFailure = 719,
};

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

inline constexpr unsigned cudaStreamDefault = 0x0;
inline constexpr unsigned cudaStreamNonBlocking = 0x1;
inline constexpr unsigned cudaEventDefault = 0x0;
inline constexpr unsigned cudaEventDisableTiming = 0x2;

struct dim3 {
    unsigned x = 1, y = 1, z = 1;
    constexpr dim3(unsigned x = 1, unsigned y = 1, unsigned z = 1) : x(x), y(y), z(z) {}
};

struct CudaStreamState;
struct CudaEventState;
/// Stream handle; null is the default stream.
using cudaStream_t = CudaStreamState *;
using cudaEvent_t = CudaEventState *;

/// Allocates `size` bytes (null for size 0); large freed blocks are reused.
cudaError_t cudaMalloc(void **ptr, size_t size);
/// Frees memory from cudaMalloc; null is accepted.
cudaError_t cudaFree(void *ptr);
/// Copies `size` bytes; completes before returning.
cudaError_t cudaMemcpy(void *dst, const void *src, size_t size, cudaMemcpyKind kind);
/// Copies `size` bytes in the stream's order.
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t size, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
/// Sets `size` bytes to `value`; completes before returning.
cudaError_t cudaMemset(void *ptr, int value, size_t size);
/// Sets `size` bytes to `value` in the stream's order.
cudaError_t cudaMemsetAsync(void *ptr, int value, size_t size, cudaStream_t stream = nullptr);
/// Creates a stream with the given flags.
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned flags);
/// Destroys a stream created by cudaStreamCreateWithFlags.
cudaError_t cudaStreamDestroy(cudaStream_t stream);
/// Waits for the stream's work (which has already run).
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
/// Waits for all work of the device.
cudaError_t cudaDeviceSynchronize();
/// Creates an event with the given flags.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned flags);
/// Records the event at the stream's current position (its timestamp is now).
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
/// Orders later work of the stream after the event.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags = 0);
/// Waits for the event.
cudaError_t cudaEventSynchronize(cudaEvent_t event);
/// Milliseconds between two recorded timing events.
cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end);
/// Destroys an event.
cudaError_t cudaEventDestroy(cudaEvent_t event);
/// Returns and clears the calling thread's last error.
cudaError_t cudaGetLastError();
/// Returns the calling thread's last error without clearing it.
cudaError_t cudaPeekAtLastError();
/// Text of an error code.
const char *cudaGetErrorString(cudaError_t error);

/// Position of one kernel thread, as a kernel sees it.
struct KernelThread {
    dim3 blockIdx, threadIdx, blockDim, gridDim;
    /// blockIdx.x * blockDim.x + threadIdx.x, the usual 1-D global index.
    uint64_t global_x() const { return (uint64_t) blockIdx.x * blockDim.x + threadIdx.x; }
};

namespace detail {
using BlockFunction = void (*)(const void *kernel, const KernelThread &block);
cudaError_t launch_blocks(dim3 grid, dim3 block, cudaStream_t stream, BlockFunction run_block,
                          const void *kernel);
} // namespace detail

/// Launches `kernel(const KernelThread &)` over grid x block threads on the
/// stream and returns when it has finished. A kernel that needs block-wide
/// synchronisation is written as a block-level loop instead. An invalid
/// configuration or an exception inside the kernel becomes the launch's error
/// (also kept as the thread's last error).
template <typename Kernel>
cudaError_t cuda_launch(dim3 grid, dim3 block, cudaStream_t stream, const Kernel &kernel) {
    auto run_block = [](const void *k, const KernelThread &b) {
        const Kernel &fn = *static_cast<const Kernel *>(k);
        KernelThread t = b;
        for (t.threadIdx.z = 0; t.threadIdx.z < b.blockDim.z; ++t.threadIdx.z)
            for (t.threadIdx.y = 0; t.threadIdx.y < b.blockDim.y; ++t.threadIdx.y)
                for (t.threadIdx.x = 0; t.threadIdx.x < b.blockDim.x; ++t.threadIdx.x)
                    fn(t);
    };
    return detail::launch_blocks(grid, block, stream, run_block, &kernel);
}

/// CUDA's __threadfence: orders the calling thread's memory accesses before
/// it against those after it, for every thread that meets it through an
/// atomic (stores, fence, atomic / atomic, fence, loads).
inline void threadfence() {
    std::atomic_thread_fence(std::memory_order_acq_rel);
}

// Device atomics on plain memory.
template <typename T>
T atomicAdd(T *address, T value) {
    return std::atomic_ref<T>(*address).fetch_add(value, std::memory_order_relaxed);
}
template <typename T>
T atomicSub(T *address, T value) {
    return std::atomic_ref<T>(*address).fetch_sub(value, std::memory_order_relaxed);
}
template <typename T>
T atomicExch(T *address, T value) {
    return std::atomic_ref<T>(*address).exchange(value, std::memory_order_relaxed);
}
template <typename T>
T atomicCAS(T *address, T expected, T desired) {
    std::atomic_ref<T>(*address).compare_exchange_strong(expected, desired,
                                                         std::memory_order_relaxed);
    return expected;
}
template <typename T>
T atomicMin(T *address, T value) {
    std::atomic_ref<T> ref(*address);
    T old = ref.load(std::memory_order_relaxed);
    while (value < old && !ref.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}
template <typename T>
T atomicMax(T *address, T value) {
    std::atomic_ref<T> ref(*address);
    T old = ref.load(std::memory_order_relaxed);
    while (value > old && !ref.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}

} // namespace mivo
