// How a call takes arrays made in other threads without moving its thread
// into another thread's recording. Dr.Jit gives each thread a scope from a
// process-wide counter, orders a kernel's statements by scope, and requires
// an unevaluated variable's operands to be of no later scope; a symbolic
// loop or if takes the scopes the counter hands out while it records, and
// every statement of a scope in that range is emitted inside its body. So
// while another thread records, no scope started since its recording began
// is safe for this thread's own expressions, and nothing tells which those
// are. Calls therefore keep the calling thread's scope and make what they are
// given independent of the scope it was made in:
// - unevaluated arrays are evaluated and literals made anew in the calling
//   thread's scope (SettledInputs), so that the call's expressions only read
//   memory or values of that scope;
// - a gradient pass through what a call returns starts a new scope before it
//   goes on into the arrays the call was given (hand_off_gradient_pass), whose
//   gradient graphs may hold unevaluated expressions of a later scope.
// Both happen only once another thread has started a scope after the calling
// thread's, and from then on always, so that what a thread compiles does not
// depend on how far other threads have got.
#pragma once

#include <cstdint>
#include <vector>

namespace mivo {

/// Whether arrays of a later scope than the calling thread's may reach it:
/// true once Dr.Jit's latest scope was seen beyond the thread's own outside a
/// symbolic recording, and from then on for the rest of the thread's life.
/// Inside a recording, which keeps the scopes Dr.Jit gives it, false.
bool arrays_of_later_scopes_may_arrive();

/// The arrays a call is given, made independent of the scopes they were made
/// in: an unevaluated variable is evaluated in place, a literal made anew in
/// the calling thread's scope (held until destroyed; whoever takes the new
/// index takes a reference of its own).
class SettledInputs {
public:
    SettledInputs() = default;
    ~SettledInputs();
    SettledInputs(const SettledInputs &) = delete;
    SettledInputs &operator=(const SettledInputs &) = delete;

    /// `index` (a combined AD and JIT index) as the call may read it: the
    /// same index (scheduled when unevaluated) or a literal's new one.
    uint64_t settle(uint64_t index);
    /// Evaluates what settle scheduled.
    void finish();

private:
    std::vector<uint64_t> m_made;
    bool m_scheduled = false;
};

/// The arrays of a call's result with their gradient pass handed off: each
/// of the given indices (combined AD and JIT indices, as Dr.Jit's
/// traversals hand them out) that tracks gradients is replaced by an output
/// of one operation that passes values and derivatives unchanged and whose
/// reverse pass first starts a new Dr.Jit scope in the thread that runs it.
/// Holds a reference to each output until destroyed; whoever takes the
/// indices takes references of its own.
class GradientPassHandOff {
public:
    explicit GradientPassHandOff(std::vector<uint64_t> indices);
    ~GradientPassHandOff();
    GradientPassHandOff(const GradientPassHandOff &) = delete;
    GradientPassHandOff &operator=(const GradientPassHandOff &) = delete;

    /// Whether any index tracks gradients (and so was replaced).
    bool replaced_any() const { return !m_outputs.empty(); }
    /// The indices in the given order, replaced where they track gradients.
    const std::vector<uint64_t> &indices() const { return m_indices; }

private:
    std::vector<uint64_t> m_indices;
    std::vector<uint64_t> m_outputs;
};

} // namespace mivo
