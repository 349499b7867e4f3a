// Lifetimes of what lazy results read. Dr.Jit computes a query's result when
// the caller evaluates it: perhaps after a sync, a rebuild, the scene's
// deletion or a gradient pass. The result, and the gradient graph behind it,
// must then still describe the scene as it was at the call. The rules:
// - Dr.Jit arrays a result depends on are reference-counted: nothing to do.
// - Native objects that kernels read through a pointer (acceleration
//   structures, host tables) are held by the Dr.Jit variable that carries
//   the pointer (keep_alive_with): whatever can still compute a result
//   references that variable. Give every use its own object (and so its own
//   pointer value), so that no other variable can merge with it.
// - Such objects are never changed in place while a result may still read
//   them: an update of an acceleration structure that a snapshot pins puts
//   another structure under its handle instead of refitting it
//   (platform/traced_ray.h); rays traced through launch/ray_trace.h take
//   that snapshot themselves.
// - Native launches run at the call on inputs they evaluate first: their
//   results need nothing more.
// - Gradients: differentiable queries read the scene's differentiable tables
//   only after Scene::ensure_differentiable_tables(), which re-derives them
//   from the meshes when a gradient pass has consumed the graph behind them
//   (before a symbolic recording: it cannot inside one). A custom
//   differentiable operation owns what its gradient passes read (a share of
//   it, or copies), never just a pointer to the scene.
// - What a call keeps for later calls is settled before it returns: a later
//   call, and the results it makes, may run in another thread.
// - What a call is given may come from another thread, and the gradient
//   graphs behind the scene's differentiable tables from the thread that
//   derived them: see launch/thread_handoff.h.
#pragma once

#include <mivo/backend.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mivo {

/// Evaluates `arrays` (Dr.Jit arrays or records of them) into memory,
/// literals included, and runs every scatter the calling thread has queued.
/// Dr.Jit queues a thread's scatters until that thread evaluates, and gives a
/// lazy expression or literal the scope of the thread that made it, on which
/// no variable of a thread with a lower scope may be built. Arrays settled at
/// the end of a call can be read, gathered from and computed with by any later
/// call in any thread.
template <typename... Arrays> void settle(Arrays &...arrays) {
    dr::make_opaque(arrays...);
    dr::eval();
}

/// Whether every array of `x` is held in memory, as settle leaves it: not a
/// lazy expression, a literal or an array with queued scatters.
template <typename T> bool is_settled(const T &x) {
    bool settled = true;
    dr::traverse_1_fn_ro(x, &settled, [](void *payload, uint64_t index, const char *, const char *) {
        const VarState state = jit_var_state((uint32_t) index);
        if (state != VarState::Evaluated && state != VarState::Invalid)
            *(bool *) payload = false;
    });
    return settled;
}

/// Whether a gradient pass consumed the graph behind `x`, an array derived
/// from inputs with gradients: it keeps its AD variable but has lost the
/// edges to them, which a later pass needs it to re-derive.
bool derived_gradient_graph_consumed(const FloatAD &x);

/// Keeps `resource` alive while the Dr.Jit variable `variable` exists and
/// until the kernels queued by the time it is freed have run. Takes no
/// reference to the variable, which must carry no callback yet.
void keep_alive_with(uint32_t variable, std::shared_ptr<const void> resource);

/// Refuses a query inside a frozen function (dr.freeze): a replay would not
/// run the query's native work and would trace whatever its recorded
/// pointers then name. The message starts with `prefix` ("Class::method(): ").
void require_outside_frozen_function(const std::string &prefix);

} // namespace mivo
