// Native launch audit: per-stage counters of the native work the library
// issues itself (kernel launches, runtime calls, device algorithms, Dr.Jit
// copies, acceleration-structure builds and launches), plus launch timing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace mivo {

enum class NativeLaunchStage : int {
    unknown = 0,
    build = 1,
    sync = 2,
    trace_reflections = 3,
    accumulate_reflections = 4,
    accum_dfr = 5,
    surfel_trace = 6,
};

inline constexpr int kNativeLaunchStageCount = 7;

/// Dictionary key of each stage, indexed by stage value.
extern const std::array<const char *, kNativeLaunchStageCount> kNativeLaunchStageNames;

/// Makes `stage` the calling thread's audit stage for the lifetime of the scope.
class ScopedNativeLaunchStage {
public:
    explicit ScopedNativeLaunchStage(NativeLaunchStage stage);
    ~ScopedNativeLaunchStage();
    ScopedNativeLaunchStage(const ScopedNativeLaunchStage &) = delete;
    ScopedNativeLaunchStage &operator=(const ScopedNativeLaunchStage &) = delete;

private:
    int m_saved;
};

/// Sets the calling thread's stage directly (any int; values outside 0..6 count as "unknown").
void set_native_launch_stage(int stage);
int native_launch_stage();

struct NativeKernelLaunchStat {
    std::string label;
    uint64_t launches = 0;
    uint64_t total_threads = 0;
    uint64_t max_threads = 0;
    uint64_t total_items = 0;
    uint64_t max_items = 0;
};

// The sixteen counters of a group, in dictionary order. One list serves the
// struct layout, the clear and the Python export.
#define MIVO_AUDIT_COUNTERS(X)                                                   \
    X(cuda_kernel_launches) X(cuda_kernel_total_threads) X(cuda_memcpy)          \
    X(cuda_memcpy_async) X(cuda_memset_async) X(cuda_stream_synchronize)         \
    X(cuda_event_record) X(cuda_stream_wait_event) X(cub_reduce) X(cub_sort)     \
    X(cub_scan) X(jit_memcpy) X(jit_memcpy_async) X(optix_accel_build)           \
    X(optix_accel_compact) X(optix_launch)

#define MIVO_AUDIT_TIMES(X)                                                      \
    X(optix_launch_time_ms) X(optix_launch_time_min_ms) X(optix_launch_time_max_ms)

struct NativeLaunchAuditGroup {
#define MIVO_AUDIT_COUNTER_FIELD(name) uint64_t name = 0;
    MIVO_AUDIT_COUNTERS(MIVO_AUDIT_COUNTER_FIELD)
#undef MIVO_AUDIT_COUNTER_FIELD
#define MIVO_AUDIT_TIME_FIELD(name) double name = 0.0;
    MIVO_AUDIT_TIMES(MIVO_AUDIT_TIME_FIELD)
#undef MIVO_AUDIT_TIME_FIELD
    /// Whether a timed launch has been recorded since the last clear; a first
    /// duration of exactly 0.0 is a real minimum, not "no value yet".
    bool has_launch_time = false;
    std::vector<NativeKernelLaunchStat> kernels;
};

struct NativeLaunchAuditSnapshot {
    std::array<NativeLaunchAuditGroup, kNativeLaunchStageCount> groups;
};

// Counting functions: each adds one to a counter of the calling thread's stage.
void audit_cuda_memcpy();
void audit_cuda_memcpy_async();
void audit_cuda_memset_async();
void audit_cuda_stream_synchronize();
void audit_cuda_event_record();
void audit_cuda_stream_wait_event();
void audit_cub_reduce();
void audit_cub_sort();
void audit_cub_scan();
void audit_jit_memcpy();
void audit_jit_memcpy_async();
void audit_optix_accel_build();
void audit_optix_accel_compact();
void audit_optix_launch();

/// Counts one kernel launch of grid x block threads under `label` ("unnamed" when null).
void audit_cuda_kernel_launch(const char *label, uint32_t grid_x, uint32_t grid_y,
                              uint32_t grid_z, uint32_t block_x, uint32_t block_y,
                              uint32_t block_z, uint64_t items);

/// Adds one timed launch duration (milliseconds) to the current stage.
void audit_optix_launch_duration_ms(double ms);

/// Whether MIVO_NATIVE_LAUNCH_AUDIT_TIMING asked for launch timing (read once).
bool native_launch_audit_timing_enabled();

NativeLaunchAuditSnapshot native_launch_audit_snapshot();
void native_launch_audit_clear();

} // namespace mivo
