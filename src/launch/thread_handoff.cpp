// The calling thread's view of other threads' scopes, and the operation that
// hands a gradient pass over to a new scope.
#include "launch/thread_handoff.h"

#include <mivo/backend.h>

#include <drjit/custom.h>

#include <utility>

namespace mivo {

namespace {

/// Passes values and derivatives unchanged. Its reverse pass starts a new
/// scope first: what the pass builds next, on the gradient graphs behind the
/// operation's inputs, is then of no earlier scope than any expression made
/// so far, in any thread. A recording keeps the scopes Dr.Jit gives it.
class ScopeHandOff final : public dr::detail::CustomOpBase {
public:
    ScopeHandOff() = default;
    /// Like Dr.Jit's own operations, it holds its inputs and outputs: Dr.Jit
    /// frees it once nothing else holds any of its outputs.
    ~ScopeHandOff() override {
        for (const auto *nodes : { &m_input_indices, &m_output_indices })
            for (uint32_t node : *nodes)
                ad_var_dec_ref((uint64_t) node << 32);
    }

    /// Registers the AD variable of `input` (a combined index) as an input;
    /// false when it tracks no gradients.
    bool take(uint64_t input) { return hold(input, true); }

    /// A new variable over the values of `input`, registered as the output
    /// that matches the input taken in the same position (a combined index
    /// holding a reference).
    uint64_t give(uint64_t input) {
        const uint64_t output = ad_var_new((uint32_t) input);
        hold(output, false);
        return output;
    }

    void forward() override {
        for (size_t i = 0; i < m_input_indices.size(); ++i)
            pass(m_input_indices[i], m_output_indices[i]);
    }

    void backward() override {
        if (!jit_flag(JitFlag::SymbolicScope))
            jit_new_scope(kBackend);
        for (size_t i = 0; i < m_output_indices.size(); ++i)
            pass(m_output_indices[i], m_input_indices[i]);
    }

    const char *name() const override { return "scope hand-off"; }

private:
    bool hold(uint64_t index, bool input) {
        const uint32_t node = (uint32_t) (index >> 32);
        if (!add_index(kBackend, node, input))
            return false;
        ad_var_inc_ref((uint64_t) node << 32);
        return true;
    }

    /// Adds the gradient of AD variable `from` to that of `to`.
    static void pass(uint32_t from, uint32_t to) {
        const uint32_t grad = ad_grad((uint64_t) from << 32, true);
        if (grad == 0)
            return;
        ad_accum_grad((uint64_t) to << 32, grad);
        jit_var_dec_ref(grad);
    }
};

} // namespace

bool arrays_of_later_scopes_may_arrive() {
    thread_local bool seen = false;
    if (jit_flag(JitFlag::SymbolicScope))
        return false;
    if (!seen) {
        // Advancing the counter by nothing reads the latest scope, moving
        // this thread there; it goes straight back to its own.
        const uint32_t own = jit_scope(kBackend);
        const uint32_t latest = jit_advance_scope(kBackend, 0);
        if (latest != own) {
            jit_set_scope(kBackend, own);
            seen = true;
        }
    }
    return seen;
}

SettledInputs::~SettledInputs() {
    for (uint64_t index : m_made)
        ad_var_dec_ref(index);
}

uint64_t SettledInputs::settle(uint64_t index) {
    const uint32_t variable = (uint32_t) index;
    if (variable == 0)
        return index;
    const VarInfo info = jit_var_info(variable);
    if (info.state == VarState::Literal) {
        // The same value and width, of this thread's scope; a variable
        // tracking gradients keeps its node, which only names it for them.
        const uint32_t literal =
            jit_var_literal(info.backend, info.type, &info.literal, info.size, 0);
        const uint64_t made = (index & ~(uint64_t) UINT32_MAX) | literal;
        if ((made >> 32) != 0)
            ad_var_inc_ref_impl(made & ~(uint64_t) UINT32_MAX);
        m_made.push_back(made);
        return made;
    }
    if (info.state == VarState::Unevaluated)
        m_scheduled |= jit_var_schedule(variable) != 0;
    return index;
}

void SettledInputs::finish() {
    if (m_scheduled)
        jit_eval();
    m_scheduled = false;
}

GradientPassHandOff::GradientPassHandOff(std::vector<uint64_t> indices)
    : m_indices(std::move(indices)) {
    nanobind::ref<ScopeHandOff> op = new ScopeHandOff();
    std::vector<size_t> taken;
    for (size_t i = 0; i < m_indices.size(); ++i)
        if ((m_indices[i] >> 32) != 0 && ad_grad_enabled(m_indices[i]) && op->take(m_indices[i]))
            taken.push_back(i);
    if (taken.empty())
        return;
    for (size_t i : taken)
        m_outputs.push_back(op->give(m_indices[i]));
    if (!ad_custom_op(op.get())) {
        // Gradients are suspended: the arrays stay as they are.
        for (uint64_t output : m_outputs)
            ad_var_dec_ref(output);
        m_outputs.clear();
        return;
    }
    for (size_t k = 0; k < taken.size(); ++k)
        m_indices[taken[k]] = m_outputs[k];
}

GradientPassHandOff::~GradientPassHandOff() {
    for (uint64_t output : m_outputs)
        ad_var_dec_ref(output);
}

} // namespace mivo
