// Launch audit: counting by stage, kernel statistics, durations, clear.
#include <mivo/audit.h>

#include <gtest/gtest.h>

#include <thread>

using namespace mivo;

namespace {

// The fixture clears the shared audit before every test, so each test counts from zero.
class AuditTest : public ::testing::Test {
protected:
    void SetUp() override { native_launch_audit_clear(); }
    // Groups are stored in the snapshot at the index of their stage's enum value.
    static const NativeLaunchAuditGroup &group(const NativeLaunchAuditSnapshot &s,
                                               NativeLaunchStage stage) {
        return s.groups[(size_t) stage];
    }
};

// Outside any scope, work lands in unknown. The loop from index 1 checks that no other stage
// received a memcpy, which relies on unknown being index 0.
TEST_F(AuditTest, WorkOutsideScopesCountsAsUnknown) {
    audit_cuda_memcpy();
    audit_optix_launch();
    auto s = native_launch_audit_snapshot();
    EXPECT_EQ(group(s, NativeLaunchStage::unknown).cuda_memcpy, 1u);
    EXPECT_EQ(group(s, NativeLaunchStage::unknown).optix_launch, 1u);
    for (int i = 1; i < kNativeLaunchStageCount; ++i)
        EXPECT_EQ(s.groups[(size_t) i].cuda_memcpy, 0u);
}

// Work counts in the innermost active scope. Leaving the inner scope restores build, so the scan
// counts there, and after both scopes end the reduce counts as unknown.
TEST_F(AuditTest, NestedScopesCountInTheInnermostStage) {
    {
        ScopedNativeLaunchStage outer(NativeLaunchStage::build);
        audit_cub_sort();
        {
            ScopedNativeLaunchStage inner(NativeLaunchStage::sync);
            audit_cub_sort();
            audit_cub_sort();
        }
        audit_cub_scan();
    }
    audit_cub_reduce();
    auto s = native_launch_audit_snapshot();
    EXPECT_EQ(group(s, NativeLaunchStage::build).cub_sort, 1u);
    EXPECT_EQ(group(s, NativeLaunchStage::build).cub_scan, 1u);
    EXPECT_EQ(group(s, NativeLaunchStage::sync).cub_sort, 2u);
    EXPECT_EQ(group(s, NativeLaunchStage::unknown).cub_reduce, 1u);
}

// The scope's destructor runs during unwinding, so the stage returns to 0, the value outside every
// scope.
TEST_F(AuditTest, ScopeRestoresStageWhenLeftByException) {
    try {
        ScopedNativeLaunchStage scope(NativeLaunchStage::accum_dfr);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(native_launch_stage(), 0);
}

// The values -1, 7 and 1000 are set directly, bypassing the enum, and all three memcpys land in
// unknown. Setting 0 at the end leaves this thread outside any stage for later tests.
TEST_F(AuditTest, StagesOutOfRangeCountAsUnknown) {
    for (int stage : { -1, 7, 1000 }) {
        set_native_launch_stage(stage);
        audit_jit_memcpy();
    }
    set_native_launch_stage(0);
    EXPECT_EQ(group(native_launch_audit_snapshot(), NativeLaunchStage::unknown).jit_memcpy, 3u);
}

// The stage is per thread: the spawned thread counts as unknown even though the main thread is
// inside surfel_trace.
TEST_F(AuditTest, StagesOfThreadsDoNotMix) {
    ScopedNativeLaunchStage scope(NativeLaunchStage::surfel_trace);
    std::thread([] { audit_optix_accel_build(); }).join();
    audit_optix_accel_compact();
    auto s = native_launch_audit_snapshot();
    EXPECT_EQ(group(s, NativeLaunchStage::unknown).optix_accel_build, 1u);
    EXPECT_EQ(group(s, NativeLaunchStage::surfel_trace).optix_accel_compact, 1u);
}

// The grid 65536·65536·1 times the block 256·1·1 gives 2^16·2^16·2^8 = 2^40 threads, which does
// not fit in 32 bits. The items argument 7 is recorded separately.
TEST_F(AuditTest, KernelLaunchCountsThreadsWithoutOverflow) {
    audit_cuda_kernel_launch("big", 65536, 65536, 1, 256, 1, 1, 7);
    auto s = native_launch_audit_snapshot();
    const auto &g = group(s, NativeLaunchStage::unknown);
    EXPECT_EQ(g.cuda_kernel_launches, 1u);
    EXPECT_EQ(g.cuda_kernel_total_threads, uint64_t(1) << 40);
    ASSERT_EQ(g.kernels.size(), 1u);
    EXPECT_EQ(g.kernels[0].max_threads, uint64_t(1) << 40);
    EXPECT_EQ(g.kernels[0].total_items, 7u);
}

// Both null labels merge under "unnamed": threads 2·128 + 4·128 = 768 with a maximum of 512, and
// items 200 + 500 = 700 with a maximum of 500. The empty string stays a separate label. "refit"
// totals 1·2·3·4·5·6 = 720 threads. Kernels are listed in the order they first appear.
TEST_F(AuditTest, KernelStatisticsPerLabel) {
    audit_cuda_kernel_launch(nullptr, 2, 1, 1, 128, 1, 1, 200);
    audit_cuda_kernel_launch(nullptr, 4, 1, 1, 128, 1, 1, 500);
    audit_cuda_kernel_launch("", 1, 1, 1, 32, 1, 1, 1);
    audit_cuda_kernel_launch("refit", 1, 2, 3, 4, 5, 6, 0);
    auto s = native_launch_audit_snapshot();
    const auto &k = group(s, NativeLaunchStage::unknown).kernels;
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].label, "unnamed");
    EXPECT_EQ(k[0].launches, 2u);
    EXPECT_EQ(k[0].total_threads, 768u);
    EXPECT_EQ(k[0].max_threads, 512u);
    EXPECT_EQ(k[0].total_items, 700u);
    EXPECT_EQ(k[0].max_items, 500u);
    EXPECT_EQ(k[1].label, "");
    EXPECT_EQ(k[2].label, "refit");
    EXPECT_EQ(k[2].total_threads, 720u);
}

// Durations are summed (0.5+0.2+0.9=1.6) and bounded by their minimum and maximum, but they leave
// the launch counter untouched.
TEST_F(AuditTest, LaunchDurations) {
    for (double d : { 0.5, 0.2, 0.9 })
        audit_optix_launch_duration_ms(d);
    auto g = group(native_launch_audit_snapshot(), NativeLaunchStage::unknown);
    EXPECT_DOUBLE_EQ(g.optix_launch_time_ms, 1.6);
    EXPECT_DOUBLE_EQ(g.optix_launch_time_min_ms, 0.2);
    EXPECT_DOUBLE_EQ(g.optix_launch_time_max_ms, 0.9);
    EXPECT_EQ(g.optix_launch, 0u); // a duration counts no launch
}

// A recorded duration of 0 is a real minimum: the later 0.4 must not replace it.
TEST_F(AuditTest, ZeroDurationIsAKeptMinimum) {
    audit_optix_launch_duration_ms(0.0);
    audit_optix_launch_duration_ms(0.4);
    auto g = group(native_launch_audit_snapshot(), NativeLaunchStage::unknown);
    EXPECT_EQ(g.optix_launch_time_min_ms, 0.0);
    EXPECT_DOUBLE_EQ(g.optix_launch_time_max_ms, 0.4);
}

// The snapshot taken before the clear keeps its values afterwards. After the clear the minimum
// reads 0, yet the next duration (3.0) replaces it, unlike the recorded 0 in the test above.
TEST_F(AuditTest, ClearResetsAndEarlierSnapshotKeepsValues) {
    audit_cuda_kernel_launch("k", 1, 1, 1, 1, 1, 1, 1);
    audit_optix_launch_duration_ms(2.0);
    auto before = native_launch_audit_snapshot();
    native_launch_audit_clear();
    auto after = native_launch_audit_snapshot();
    EXPECT_EQ(group(before, NativeLaunchStage::unknown).cuda_kernel_launches, 1u);
    EXPECT_EQ(group(before, NativeLaunchStage::unknown).kernels.size(), 1u);
    for (const auto &g : after.groups) {
        EXPECT_EQ(g.cuda_kernel_launches, 0u);
        EXPECT_EQ(g.optix_launch_time_ms, 0.0);
        EXPECT_EQ(g.optix_launch_time_min_ms, 0.0);
        EXPECT_TRUE(g.kernels.empty());
    }
    // After a clear the next duration is a new minimum again.
    audit_optix_launch_duration_ms(3.0);
    EXPECT_EQ(group(native_launch_audit_snapshot(), NativeLaunchStage::unknown)
                  .optix_launch_time_min_ms, 3.0);
}

} // namespace
