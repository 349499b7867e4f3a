// Kernels of the edge structures, on the CUDA runtime stand-in.
#include "edge/edge_bvh.h"

#include <mivo/audit.h>

#include "platform/cuda_runtime.h"

#include <algorithm>
#include <stdexcept>

namespace mivo {

void throw_runtime_error_local(const std::string &message) {
    throw std::runtime_error(message);
}

namespace {

constexpr unsigned kBlockSize = 256;

unsigned block_count(int items) { return (unsigned) ((items + kBlockSize - 1) / kBlockSize); }

/// Throws "what: <runtime error text>" for a failed runtime call.
void check_cuda_call(cudaError_t error, const char *what) {
    if (error != cudaSuccess)
        throw_runtime_error_local(std::string(what) + ": " + cudaGetErrorString(error));
}

void check_cuda_last_error(const char *what) { check_cuda_call(cudaGetLastError(), what); }

/// Waits for the whole device, counted as one stream synchronisation.
void synchronize_cuda(const char *what) {
    audit_cuda_stream_synchronize();
    check_cuda_call(cudaDeviceSynchronize(), what);
}

/// Runs an entry point's body, prefixing any failure with the entry point's label.
template <typename Body> void run_labelled(const char *label, Body &&body) {
    try {
        body();
    } catch (const std::exception &e) {
        throw_runtime_error_local(std::string(label) + e.what());
    }
}

} // namespace

void compute_edge_optix_aabbs_gpu(int count, const float *start_x, const float *start_y,
                                  const float *start_z, const float *vector_x,
                                  const float *vector_y, const float *vector_z, float radius,
                                  float *out) {
    require_local(count >= 0,
                  "compute_edge_optix_aabbs_gpu(): primitive_count must be non-negative.");
    if (count == 0)
        return;
    require_local(start_x && start_y && start_z,
                  "compute_edge_optix_aabbs_gpu(): edge start pointer is null.");
    require_local(vector_x && vector_y && vector_z,
                  "compute_edge_optix_aabbs_gpu(): edge vector pointer is null.");
    require_local(out != nullptr, "compute_edge_optix_aabbs_gpu(): output pointer is null.");

    run_labelled("compute_edge_optix_aabbs_gpu(): ", [&] {
        const unsigned blocks = block_count(count);
        const float r = std::max(radius, 0.f);
        // A failed launch is reported through the runtime's last error below.
        cuda_launch(dim3(blocks), dim3(kBlockSize), nullptr, [=](const KernelThread &t) {
            uint64_t i = t.global_x();
            if (i >= (uint64_t) count)
                return;
            const float s[3] = { start_x[i], start_y[i], start_z[i] };
            const float v[3] = { vector_x[i], vector_y[i], vector_z[i] };
            float *box = out + 6 * i;
            for (int k = 0; k < 3; ++k) {
                float e = s[k] + v[k];
                box[k] = std::min(s[k], e) - r;
                box[3 + k] = std::max(s[k], e) + r;
            }
        });
        audit_cuda_kernel_launch("compute_edge_optix_aabbs_kernel", blocks, 1, 1, kBlockSize, 1,
                                 1, (uint64_t) count);
        check_cuda_last_error("compute_edge_optix_aabbs_gpu(): failed to launch AABB kernel");
        synchronize_cuda("compute_edge_optix_aabbs_gpu(): failed to finish AABB kernel");
    });
}

} // namespace mivo
