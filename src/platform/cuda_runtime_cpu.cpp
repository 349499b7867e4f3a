// CPU implementation of the CUDA runtime stand-in.
#include "platform/cuda_runtime.h"

#include <nanothread/nanothread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace mivo {

// Holds only the creation flags, because no stream queues work. Its address is the handle, and the
// registry is checked for that address before any use.
struct CudaStreamState {
    unsigned flags;
};

// `recorded` and `time` are set by cudaEventRecord and read by cudaEventElapsedTime; an event that
// was never recorded has no meaningful time.
struct CudaEventState {
    unsigned flags;
    bool recorded = false;
    std::chrono::steady_clock::time_point time;
};

namespace {

// Each thread keeps its own last error: fail sets it, cudaGetLastError reads and clears it, and
// cudaPeekAtLastError only reads it. An error on one thread is never seen by another.
thread_local cudaError_t last_error = cudaSuccess;

/// Freed blocks of at least this size are kept for reuse (up to kCacheLimit
/// bytes in all), like a caching device allocator: repeated large scratch
/// allocations then reuse memory instead of faulting in fresh pages.
constexpr size_t kCachedBlock = size_t(1) << 20;
constexpr size_t kCacheLimit = size_t(256) << 20;

/// Live handles and allocations (with their capacities), so that stale or
/// foreign ones are refused like the runtime refuses them instead of being
/// dereferenced; and the cache of freed large blocks by capacity.
struct Registry {
    // Guards every field below; each function locks it before reading or changing any set, map or
    // counter.
    std::mutex mutex;
    std::unordered_set<CudaStreamState *> streams;
    std::unordered_set<CudaEventState *> events;
    // Maps each live pointer to its rounded capacity, not the requested size, so cudaFree knows
    // how many bytes return to the cache.
    std::unordered_map<void *, size_t> allocations;
    // Keyed by capacity, so lower_bound finds the smallest cached block that can hold a request.
    // Equal capacities coexist as separate entries.
    std::multimap<size_t, void *> cached;
    size_t cached_bytes = 0;
};

Registry &registry() {
    // Never deleted, so frees that run during static destruction still find a valid registry.
    static Registry *r = new Registry(); // outlives static destructors of users
    return *r;
}

// Stores the error as this thread's last error and passes it through, so callers can write `return
// fail(...)`.
cudaError_t fail(cudaError_t error) {
    last_error = error;
    return error;
}

// The null stream stands for the default stream and is always accepted; any other handle must
// still be registered.
bool stream_is_valid(cudaStream_t stream) {
    if (!stream)
        return true;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.streams.count(stream) != 0;
}

// Unlike streams, a null event is refused.
bool event_is_valid(cudaEvent_t event) {
    if (!event)
        return false;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.events.count(event) != 0;
}

// Zero-byte copies accept null pointers; any other size needs both pointers.
bool copy_args_valid(void *dst, const void *src, size_t size, int kind) {
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
        return false;
    return size == 0 || (dst && src);
}

} // namespace

cudaError_t cudaMalloc(void **ptr, size_t size) {
    if (!ptr)
        return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (size == 0)
        return cudaSuccess;
    // Guards the rounding below: adding 255 to a larger size would wrap around.
    if (size > std::numeric_limits<size_t>::max() - 255)
        return fail(cudaErrorMemoryAllocation);
    // Rounds up to a multiple of 256, which aligned_alloc requires for this alignment. For
    // example, 1000 bytes becomes (1255 / 256) * 256 = 1024.
    const size_t capacity = (size + 255) / 256 * 256;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A cached block of the same size, or at most a quarter larger.
    auto cached = r.cached.lower_bound(capacity);
    void *p = nullptr;
    // For a 1 MiB request (1048576), any cached block up to 1310720 bytes is reused. The pointer
    // is registered with the block's own capacity, so freeing it later returns the whole block.
    if (cached != r.cached.end() && cached->first <= capacity + capacity / 4) {
        p = cached->second;
        r.allocations.emplace(p, cached->first);
        r.cached_bytes -= cached->first;
        r.cached.erase(cached);
    } else {
        p = std::aligned_alloc(256, capacity);
        if (!p)
            return fail(cudaErrorMemoryAllocation);
        r.allocations.emplace(p, capacity);
    }
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void *ptr) {
    if (!ptr)
        return cudaSuccess;
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        auto allocation = r.allocations.find(ptr);
        if (allocation == r.allocations.end())
            return fail(cudaErrorInvalidValue);
        const size_t capacity = allocation->second;
        r.allocations.erase(allocation);
        // Blocks under 1 MiB are always freed. Larger ones are cached only while the cache total
        // stays within 256 MiB; otherwise they fall through to std::free.
        if (capacity >= kCachedBlock && r.cached_bytes + capacity <= kCacheLimit) {
            r.cached.emplace(capacity, ptr);
            r.cached_bytes += capacity;
            return cudaSuccess;
        }
    }
    // Runs after the lock is released, because the block was already removed from the registry.
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t size, cudaMemcpyKind kind) {
    if (!copy_args_valid(dst, src, size, kind))
        return fail(cudaErrorInvalidValue);
    // memmove rather than memcpy, so overlapping ranges copy correctly.
    if (size)
        std::memmove(dst, src, size);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t size, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    if (!stream_is_valid(stream))
        return fail(cudaErrorInvalidResourceHandle);
    // The stream is only checked; the copy finishes on the calling thread before this returns.
    return cudaMemcpy(dst, src, size, kind);
}

cudaError_t cudaMemset(void *ptr, int value, size_t size) {
    if (size && !ptr)
        return fail(cudaErrorInvalidValue);
    if (size)
        std::memset(ptr, value, size);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void *ptr, int value, size_t size, cudaStream_t stream) {
    if (!stream_is_valid(stream))
        return fail(cudaErrorInvalidResourceHandle);
    return cudaMemset(ptr, value, size);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned flags) {
    // Any flag bit other than cudaStreamNonBlocking is refused.
    if (!stream || (flags & ~cudaStreamNonBlocking))
        return fail(cudaErrorInvalidValue);
    auto *s = new CudaStreamState{ flags };
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.streams.insert(s);
    *stream = s;
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        // Erasing first means a handle that is unknown or already destroyed fails here and is
        // never deleted twice.
        if (!stream || r.streams.erase(stream) == 0)
            return fail(cudaErrorInvalidResourceHandle);
    }
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    // Returns at once, because all work finishes before the call that issued it returns.
    return stream_is_valid(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaDeviceSynchronize() {
    return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned flags) {
    if (!event || (flags & ~(cudaEventDisableTiming | 0x1u | 0x4u)))
        return fail(cudaErrorInvalidValue);
    auto *e = new CudaEventState{ flags };
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.events.insert(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (!event_is_valid(event) || !stream_is_valid(stream))
        return fail(cudaErrorInvalidResourceHandle);
    event->recorded = true;
    event->time = std::chrono::steady_clock::now();
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned) {
    // The event's work has already run, so the wait is satisfied at once.
    if (!event_is_valid(event) || !stream_is_valid(stream))
        return fail(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    return event_is_valid(event) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end) {
    if (!ms)
        return fail(cudaErrorInvalidValue);
    // Timing must be enabled on both events; if either has cudaEventDisableTiming, the call fails.
    if (!event_is_valid(start) || !event_is_valid(end) ||
        ((start->flags | end->flags) & cudaEventDisableTiming))
        return fail(cudaErrorInvalidResourceHandle);
    // An event that was never recorded gives NotReady. When end was recorded before start, the
    // elapsed time comes out negative.
    if (!start->recorded || !end->recorded)
        return fail(cudaErrorNotReady);
    *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (!event || r.events.erase(event) == 0)
            return fail(cudaErrorInvalidResourceHandle);
    }
    delete event;
    return cudaSuccess;
}

cudaError_t cudaGetLastError() {
    cudaError_t error = last_error;
    last_error = cudaSuccess;
    return error;
}

cudaError_t cudaPeekAtLastError() {
    return last_error;
}

const char *cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
        case cudaErrorInvalidConfiguration:
            return "invalid configuration argument";
        case cudaErrorInvalidResourceHandle:
            return "invalid resource handle";
        case cudaErrorNotReady:
            return "device not ready";
        case cudaErrorLaunchFailure:
            return "unspecified launch failure";
    }
    // Codes that are not listed in the switch fall through to this text.
    return "unrecognized error code";
}

namespace detail {

cudaError_t launch_blocks(dim3 grid, dim3 block, cudaStream_t stream, BlockFunction run_block,
                          const void *kernel) {
    if (!stream_is_valid(stream))
        return fail(cudaErrorInvalidResourceHandle);
    // Multiplied in 64 bits so large dimensions cannot overflow. A 32x32x1 block (1024 threads)
    // passes; 32x32x2 fails.
    uint64_t block_threads = (uint64_t) block.x * block.y * block.z;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block_threads == 0 || block_threads > 1024)
        return fail(cudaErrorInvalidConfiguration);

    uint64_t block_count = (uint64_t) grid.x * grid.y * grid.z;
    // Enough tasks to balance the pool, each covering a run of whole blocks.
    uint64_t tasks =
        std::max<uint64_t>(1, std::min<uint64_t>(block_count, 4ull * pool_size(nullptr) + 1));
    // Ceiling division. For example, with a pool of 8 the task cap is 33; 100 blocks then give
    // per_task = 132 / 33 = 4, which makes 25 ranges.
    uint64_t per_task = (block_count + tasks - 1) / tasks;

    std::atomic<bool> failed{ false };
    drjit::parallel_for(drjit::blocked_range<uint64_t>(0, block_count, per_task),
                        [&](drjit::blocked_range<uint64_t> range) {
                            // One KernelThread per task, reused for all of its blocks; only
                            // blockIdx changes between blocks.
                            KernelThread t;
                            t.blockDim = block;
                            t.gridDim = grid;
                            try {
                                for (uint64_t b : range) {
                                    // x varies fastest. For grid (4,3,2), b = 17 gives x = 1, y =
                                    // (17/4)%3 = 1 and z = 17/12 = 1.
                                    t.blockIdx = dim3(
                                        (unsigned) (b % grid.x), (unsigned) ((b / grid.x) % grid.y),
                                        (unsigned) (b / ((uint64_t) grid.x * grid.y)));
                                    run_block(kernel, t);
                                }
                            } catch (...) {
                                // The exception is caught so it never leaves a pool thread. The
                                // rest of this task's range is skipped, while other tasks still
                                // run.
                                failed = true;
                            }
                        });
    // Any block that threw turns the whole launch into cudaErrorLaunchFailure, which is also
    // stored as the thread's last error.
    return failed ? fail(cudaErrorLaunchFailure) : cudaSuccess;
}

} // namespace detail

} // namespace mivo
