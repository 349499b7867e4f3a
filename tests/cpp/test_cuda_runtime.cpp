// CUDA runtime stand-in: launch coverage, atomics, ordered copies, events, failures.
#include "platform/cuda_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mivo;

namespace {

struct LaunchShape {
    dim3 grid, block;
    // The number of valid one-dimensional work items. The grid may launch more threads than this.
    uint64_t items;
};

class LaunchCoverage : public ::testing::TestWithParam<LaunchShape> {};

// Each thread increments the slot at its linear block index times the block size plus its linear
// thread index (x + dimX·(y + dimY·z)), so a count of exactly 1 everywhere means every thread ran
// once. Items are checked only for 1-D shapes: 8·128 = 1024 threads over 1000 items leaves 24 tail
// threads that skip through the i < items guard.
TEST_P(LaunchCoverage, EveryIndexOnceAndGuardedTail) {
    const LaunchShape shape = GetParam();
    uint64_t total = (uint64_t) shape.grid.x * shape.grid.y * shape.grid.z * shape.block.x *
                     shape.block.y * shape.block.z;
    std::vector<int> hits(total, 0), item_hits(shape.items, 0);
    int *h = hits.data(), *ih = item_hits.data();
    uint64_t items = shape.items;
    ASSERT_EQ(cuda_launch(shape.grid, shape.block, nullptr, [=](const KernelThread &t) {
                  uint64_t block_linear =
                      t.blockIdx.x + (uint64_t) t.gridDim.x * (t.blockIdx.y + (uint64_t) t.gridDim.y * t.blockIdx.z);
                  uint64_t thread_linear =
                      t.threadIdx.x + (uint64_t) t.blockDim.x * (t.threadIdx.y + (uint64_t) t.blockDim.y * t.threadIdx.z);
                  uint64_t block_size = (uint64_t) t.blockDim.x * t.blockDim.y * t.blockDim.z;
                  atomicAdd(&h[block_linear * block_size + thread_linear], 1);
                  uint64_t i = t.global_x();
                  if (t.gridDim.y == 1 && t.gridDim.z == 1 && t.blockDim.y == 1 && t.blockDim.z == 1 && i < items)
                      atomicAdd(&ih[i], 1);
              }),
              cudaSuccess);
    for (uint64_t i = 0; i < total; ++i)
        ASSERT_EQ(hits[i], 1) << "index " << i;
    if (shape.grid.y == 1 && shape.grid.z == 1 && shape.block.y == 1 && shape.block.z == 1)
        for (uint64_t i = 0; i < shape.items; ++i)
            ASSERT_EQ(item_hits[i], 1) << "item " << i;
}

// Test names look like "grid8x1x1_block128x1x1". The 3D shape launches 30 blocks of 64 threads,
// with no item check. The largest shape launches 1000·1024 threads for 10^6 items.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LaunchCoverage,
    ::testing::Values(LaunchShape{ dim3(1), dim3(1), 1 },
                      LaunchShape{ dim3(8), dim3(128), 1000 },    // items not a multiple of the block
                      LaunchShape{ dim3(40), dim3(256), 10000 },
                      LaunchShape{ dim3(3, 5, 2), dim3(4, 2, 8), 0 },
                      LaunchShape{ dim3(1000), dim3(1024), 1000000 }),
    [](const ::testing::TestParamInfo<LaunchShape> &info) {
        const LaunchShape &s = info.param;
        return "grid" + std::to_string(s.grid.x) + "x" + std::to_string(s.grid.y) + "x" +
               std::to_string(s.grid.z) + "_block" + std::to_string(s.block.x) + "x" +
               std::to_string(s.block.y) + "x" + std::to_string(s.block.z);
    });

// 256·256 = 65536 threads. The float sum is exact because 65536 is below 2^24. Thread 0 gives the
// minimum 0 and thread 65535 the maximum. Only the first CAS to see 0 writes, and i+1 keeps the
// written value nonzero, so the slot ends in [1, 65536].
TEST(CudaRuntime, AtomicsUnderContention) {
    int counter = 0;
    float sum = 0.f;
    int lowest = 1 << 30, highest = -1;
    unsigned long long cas_slot = 0;
    int *c = &counter, *lo = &lowest, *hi = &highest;
    float *s = &sum;
    unsigned long long *slot = &cas_slot;
    ASSERT_EQ(cuda_launch(dim3(256), dim3(256), nullptr, [=](const KernelThread &t) {
                  int i = (int) t.global_x();
                  atomicAdd(c, 1);
                  atomicAdd(s, 1.0f);
                  atomicMin(lo, (i * 7919) % 65536);
                  atomicMax(hi, i);
                  atomicCAS(slot, 0ull, (unsigned long long) i + 1);
              }),
              cudaSuccess);
    EXPECT_EQ(counter, 65536);
    EXPECT_EQ(sum, 65536.f);
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(highest, 65535);
    EXPECT_GE(cas_slot, 1ull);
    EXPECT_LE(cas_slot, 65536ull);
}

// On stream a, the memset and then the kernel leave buffer[i] = i. Stream b waits on the event
// recorded after them, so its copy must see the kernel's result. The synchronous copies then
// round-trip the host's 7s.
TEST(CudaRuntime, StreamWorkRunsInProgramOrder) {
    cudaStream_t a, b;
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t done;
    ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);

    int *buffer = nullptr;
    ASSERT_EQ(cudaMalloc((void **) &buffer, 64 * sizeof(int)), cudaSuccess);
    std::vector<int> host(64, 7), back(64, 0);
    ASSERT_EQ(cudaMemsetAsync(buffer, 0, 64 * sizeof(int), a), cudaSuccess);
    ASSERT_EQ(cuda_launch(dim3(1), dim3(64), a, [=](const KernelThread &t) { buffer[t.threadIdx.x] += (int) t.threadIdx.x; }),
              cudaSuccess);
    ASSERT_EQ(cudaEventRecord(done, a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, done, 0), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), buffer, 64 * sizeof(int), cudaMemcpyDeviceToHost, b), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(back[(size_t) i], i);

    ASSERT_EQ(cudaMemcpy(buffer, host.data(), 64 * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(back.data(), buffer, 64 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, host);

    EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

TEST(CudaRuntime, EventsMeasureElapsedTime) {
    cudaEvent_t start, stop;
    ASSERT_EQ(cudaEventCreateWithFlags(&start, cudaEventDefault), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventDefault), cudaSuccess);
    float ms = -1.f;
    // Elapsed time between events that were never recorded reports NotReady.
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
    ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
    // volatile keeps the busy loop from being removed, so the recorded interval is positive.
    volatile double x = 0;
    for (int i = 0; i < 1000000; ++i)
        x = x + 1e-9 * i;
    ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GT(ms, 0.f);
    cudaEventDestroy(start);
    cudaEventDestroy(stop);
}

TEST(CudaRuntime, FailuresReportLikeTheRuntime) {
    (void) cudaGetLastError();
    EXPECT_EQ(cuda_launch(dim3(0), dim3(128), nullptr, [](const KernelThread &) {}),
              cudaErrorInvalidConfiguration);
    // Block size 2048 is refused, while the 1024-thread blocks in the coverage shapes launch.
    EXPECT_EQ(cuda_launch(dim3(1), dim3(2048), nullptr, [](const KernelThread &) {}),
              cudaErrorInvalidConfiguration);
    // Peek reports the error without clearing it; the first Get returns it and clears it, so the
    // second Get reports success.
    EXPECT_STREQ(cudaGetErrorString(cudaPeekAtLastError()), "invalid configuration argument");
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // An exception thrown inside one thread of the kernel surfaces as a launch failure.
    EXPECT_EQ(cuda_launch(dim3(4), dim3(32), nullptr,
                          [](const KernelThread &t) {
                              if (t.global_x() == 77)
                                  throw std::runtime_error("device fault");
                          }),
              cudaErrorLaunchFailure);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "unspecified launch failure");

    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidResourceHandle), "invalid resource handle");

    // Freeing memory the runtime did not allocate, or copying to null, reports invalid value.
    int local = 0;
    EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    EXPECT_EQ(cudaMemcpy(nullptr, &local, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);

    void *p = &local;
    // A zero-byte allocation succeeds and sets the pointer to null.
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    (void) cudaGetLastError();
}

// A freed 3 MiB block is handed out again, at the same address, for a slightly smaller request,
// and the block can be written to its full requested size.
TEST(CudaRuntime, LargeFreedBlocksAreReusedAndStillValidated) {
    const size_t bytes = size_t(3) << 20;
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(cudaMalloc(&first, bytes), cudaSuccess);
    ASSERT_EQ(cudaFree(first), cudaSuccess);
    // A freed block is no allocation: freeing it again is refused.
    EXPECT_EQ(cudaFree(first), cudaErrorInvalidValue);
    ASSERT_EQ(cudaMalloc(&second, bytes - 1000), cudaSuccess);
    EXPECT_EQ(second, first);
    EXPECT_EQ(cudaMemset(second, 7, bytes - 1000), cudaSuccess);
    EXPECT_EQ(cudaFree(second), cudaSuccess);
    (void) cudaGetLastError();
}

} // namespace
