/*
 * Counts native work per launch stage. Each thread carries its current stage in a thread-local,
 * and every audit_* call adds to that stage's group in one process-wide table, under one mutex.
 * ScopedNativeLaunchStage sets the stage for a scope and restores the previous one, so nested
 * scopes unwind; set_native_launch_stage overwrites it with nothing to restore. A snapshot copies
 * the whole table under the lock, and clear resets every group, its kernel list included.
 */
#include <mivo/audit.h>

#include "launch/settings.h"

#include <cstdlib>
#include <mutex>

namespace mivo {

// Indexed by stage number; index 0 also receives work recorded under an out-of-range stage.
const std::array<const char *, kNativeLaunchStageCount> kNativeLaunchStageNames = {
    "unknown", "build", "sync", "trace_reflections", "accumulate_reflections",
    "accum_dfr", "surfel_trace",
};

namespace {

// Starts at 0 in every new thread, so work recorded before any stage is set counts under group 0.
thread_local int current_stage = 0;

std::mutex audit_mutex;

/// The process-wide table, created zero-filled on first use under the mutex.
std::array<NativeLaunchAuditGroup, kNativeLaunchStageCount> &audit_table() {
    static std::array<NativeLaunchAuditGroup, kNativeLaunchStageCount> table;
    return table;
}

/// Runs `fn` on the calling thread's group with the audit mutex held.
template <typename Fn> void with_current_group(Fn &&fn) {
    std::lock_guard<std::mutex> guard(audit_mutex);
    // set_native_launch_stage accepts any int unchecked, and out-of-range values land in group 0:
    // a stage of -1 or of kNativeLaunchStageCount is counted there.
    int stage = current_stage;
    if (stage < 0 || stage >= kNativeLaunchStageCount)
        stage = 0;
    fn(audit_table()[(size_t) stage]);
}

} // namespace

ScopedNativeLaunchStage::ScopedNativeLaunchStage(NativeLaunchStage stage)
    : m_saved(current_stage) {
    current_stage = (int) stage;
}

ScopedNativeLaunchStage::~ScopedNativeLaunchStage() { current_stage = m_saved; }

void set_native_launch_stage(int stage) { current_stage = stage; }
int native_launch_stage() { return current_stage; }

// Each expansion defines audit_<name>(), which adds one to the field of the same name in the
// current stage's group.
#define MIVO_AUDIT_COUNTING_FUNCTION(name)                                        \
    void audit_##name() {                                                        \
        with_current_group([](NativeLaunchAuditGroup &g) { g.name += 1; });      \
    }
MIVO_AUDIT_COUNTING_FUNCTION(cuda_memcpy)
MIVO_AUDIT_COUNTING_FUNCTION(cuda_memcpy_async)
MIVO_AUDIT_COUNTING_FUNCTION(cuda_memset_async)
MIVO_AUDIT_COUNTING_FUNCTION(cuda_stream_synchronize)
MIVO_AUDIT_COUNTING_FUNCTION(cuda_event_record)
MIVO_AUDIT_COUNTING_FUNCTION(cuda_stream_wait_event)
MIVO_AUDIT_COUNTING_FUNCTION(cub_reduce)
MIVO_AUDIT_COUNTING_FUNCTION(cub_sort)
MIVO_AUDIT_COUNTING_FUNCTION(cub_scan)
MIVO_AUDIT_COUNTING_FUNCTION(jit_memcpy)
MIVO_AUDIT_COUNTING_FUNCTION(jit_memcpy_async)
MIVO_AUDIT_COUNTING_FUNCTION(optix_accel_build)
MIVO_AUDIT_COUNTING_FUNCTION(optix_accel_compact)
MIVO_AUDIT_COUNTING_FUNCTION(optix_launch)
#undef MIVO_AUDIT_COUNTING_FUNCTION

void audit_cuda_kernel_launch(const char *label, uint32_t grid_x, uint32_t grid_y,
                              uint32_t grid_z, uint32_t block_x, uint32_t block_y,
                              uint32_t block_z, uint64_t items) {
    // Computed in 64 bits before taking the lock: a grid of (4, 1, 1) blocks of (256, 1, 1) adds
    // 1024 threads.
    uint64_t threads = (uint64_t) grid_x * (uint64_t) grid_y * (uint64_t) grid_z *
                       (uint64_t) block_x * (uint64_t) block_y * (uint64_t) block_z;
    std::string name = label ? std::string(label) : std::string("unnamed");
    with_current_group([&](NativeLaunchAuditGroup &g) {
        g.cuda_kernel_launches += 1;
        g.cuda_kernel_total_threads += threads;
        // Kernels are matched by label with a linear scan. The first launch of a label appends a
        // record whose totals and maxima both start at that launch's thread and item counts.
        for (NativeKernelLaunchStat &k : g.kernels) {
            if (k.label == name) {
                k.launches += 1;
                k.total_threads += threads;
                k.max_threads = std::max(k.max_threads, threads);
                k.total_items += items;
                k.max_items = std::max(k.max_items, items);
                return;
            }
        }
        g.kernels.push_back({ std::move(name), 1, threads, threads, items, items });
    });
}

void audit_optix_launch_duration_ms(double ms) {
    with_current_group([ms](NativeLaunchAuditGroup &g) {
        g.optix_launch_time_ms += ms;
        // The first sample sets both min and max, whatever they held before; samples 3.0 then 1.5
        // leave total 4.5, min 1.5 and max 3.0.
        if (!g.has_launch_time || ms < g.optix_launch_time_min_ms)
            g.optix_launch_time_min_ms = ms;
        if (!g.has_launch_time || ms > g.optix_launch_time_max_ms)
            g.optix_launch_time_max_ms = ms;
        g.has_launch_time = true;
    });
}

bool native_launch_audit_timing_enabled() {
    // Read once per process on the first call, so changing the variable afterwards has no effect.
    static const bool enabled =
        env_switch_nonzero_prefix(std::getenv("MIVO_NATIVE_LAUNCH_AUDIT_TIMING"));
    return enabled;
}

NativeLaunchAuditSnapshot native_launch_audit_snapshot() {
    NativeLaunchAuditSnapshot snapshot;
    std::lock_guard<std::mutex> guard(audit_mutex);
    snapshot.groups = audit_table();
    return snapshot;
}

void native_launch_audit_clear() {
    std::lock_guard<std::mutex> guard(audit_mutex);
    for (NativeLaunchAuditGroup &g : audit_table())
        g = NativeLaunchAuditGroup();
}

} // namespace mivo
