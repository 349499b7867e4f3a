// Grown segment boxes of the edge structure's per-radius acceleration structures.
#include "edge/edge_bvh.h"

#include <mivo/audit.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace mivo;

namespace {

// Per-axis start and vector arrays, all zero after construction.
struct Segments {
    std::vector<float> sx, sy, sz, vx, vy, vz;
    explicit Segments(int n) : sx(n), sy(n), sz(n), vx(n), vy(n), vz(n) {}
};

TEST(EdgeBoxes, BoxesEncloseGrownSegments) {
    const int n = 1000; // several blocks, last one partial
    Segments s(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-5.f, 5.f);
    for (int i = 0; i < n; ++i) {
        s.sx[i] = u(rng); s.sy[i] = u(rng); s.sz[i] = u(rng);
        s.vx[i] = u(rng); s.vy[i] = u(rng); s.vz[i] = i == 7 ? 0.f : u(rng);
    }
    s.vx[7] = s.vy[7] = 0.f; // a zero-length edge becomes a cube around its point
    // Six floats per segment, the three minima then the three maxima; the -1 fill shows any slot
    // left unwritten.
    std::vector<float> out(6 * n, -1.f);
    native_launch_audit_clear();
    compute_edge_optix_aabbs_gpu(n, s.sx.data(), s.sy.data(), s.sz.data(), s.vx.data(),
                                 s.vy.data(), s.vz.data(), 0.5f, out.data());
    for (int i = 0; i < n; ++i) {
        const float st[3] = { s.sx[i], s.sy[i], s.sz[i] }, v[3] = { s.vx[i], s.vy[i], s.vz[i] };
        for (int k = 0; k < 3; ++k) {
            // Each box spans the segment's two ends on every axis, grown by the radius 0.5 on both
            // sides.
            EXPECT_FLOAT_EQ(out[6 * i + k], std::min(st[k], st[k] + v[k]) - 0.5f);
            EXPECT_FLOAT_EQ(out[6 * i + 3 + k], std::max(st[k], st[k] + v[k]) + 0.5f);
        }
    }
    // Segment 7 has zero length, so its x extent is twice the radius.
    EXPECT_FLOAT_EQ(out[6 * 7 + 3] - out[6 * 7], 1.f);
    auto audit = native_launch_audit_snapshot().groups[0];
    EXPECT_EQ(audit.cuda_kernel_launches, 1u);
    // 1000 items in blocks of 256 take 4 blocks, 1024 threads, the last block covering 232 items.
    EXPECT_EQ(audit.cuda_kernel_total_threads, 4u * 256u);
    EXPECT_EQ(audit.cuda_stream_synchronize, 1u);
    ASSERT_EQ(audit.kernels.size(), 1u);
    EXPECT_EQ(audit.kernels[0].label, "compute_edge_optix_aabbs_kernel");
    EXPECT_EQ(audit.kernels[0].total_items, (uint64_t) n);
}

// Start at the origin, vector (2, 0, 0); the radius -3 leaves the box at the segment's own extent
// instead of shrinking it.
TEST(EdgeBoxes, NegativeRadiusGrowsNothing) {
    Segments s(1);
    s.vx[0] = 2.f;
    std::vector<float> out(6);
    compute_edge_optix_aabbs_gpu(1, s.sx.data(), s.sy.data(), s.sz.data(), s.vx.data(),
                                 s.vy.data(), s.vz.data(), -3.f, out.data());
    EXPECT_EQ(out, (std::vector<float>{ 0, 0, 0, 2, 0, 0 }));
}

TEST(EdgeBoxes, ArgumentChecks) {
    native_launch_audit_clear();
    // A zero count launches nothing, even with every pointer null.
    compute_edge_optix_aabbs_gpu(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1.f,
                                 nullptr);
    EXPECT_EQ(native_launch_audit_snapshot().groups[0].cuda_kernel_launches, 0u);

    float a = 0.f, out[6];
    // One shared variable fills the y and z arrays, so only the count, x start, x vector and
    // output vary; the expected messages show the checks in that order.
    auto message = [&](int n, float *start, float *vec, float *dst) {
        try {
            compute_edge_optix_aabbs_gpu(n, start, &a, &a, vec, &a, &a, 1.f, dst);
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(-1, &a, &a, out),
              "compute_edge_optix_aabbs_gpu(): primitive_count must be non-negative.");
    EXPECT_EQ(message(1, nullptr, &a, out),
              "compute_edge_optix_aabbs_gpu(): edge start pointer is null.");
    EXPECT_EQ(message(1, &a, nullptr, out),
              "compute_edge_optix_aabbs_gpu(): edge vector pointer is null.");
    EXPECT_EQ(message(1, &a, &a, nullptr),
              "compute_edge_optix_aabbs_gpu(): output pointer is null.");
}

} // namespace
