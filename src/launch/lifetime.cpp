// Resources held for lazy results until the kernels that read them have run.
#include "launch/lifetime.h"

#include <mivo/backend.h>
#include <mivo/require.h>

#include <drjit/extra.h>

#include <utility>

namespace mivo {

namespace {

void release(void *resource) {
    delete static_cast<std::shared_ptr<const void> *>(resource);
}

void on_variable_event(uint32_t, int freed, void *resource) {
    // A variable is freed when the last kernel that reads it is queued, not
    // when that kernel has run: release after the work queued so far.
    if (freed)
        jit_enqueue_host_func(kBackend, &release, resource);
}

} // namespace

void keep_alive_with(uint32_t variable, std::shared_ptr<const void> resource) {
    if (resource)
        jit_var_set_callback(variable, &on_variable_event,
                             new std::shared_ptr<const void>(std::move(resource)));
}

bool derived_gradient_graph_consumed(const FloatAD &x) {
    const uint32_t node = x.index_ad();
    return node != 0 && ad_pred(node, 0) == 0;
}

void require_outside_frozen_function(const std::string &prefix) {
    require(!jit_flag(JitFlag::FreezingScope),
            prefix + "scene queries cannot run inside a frozen function (dr.freeze).");
}

} // namespace mivo
