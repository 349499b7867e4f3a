// What the custom differentiable operations of diffraction accumulation
// exchange with Dr.Jit's graph and with the derivative kernels.
#include "diffraction/custom_op_support.h"

namespace mivo::dfr_ad {

namespace {

// ad_var_new creates a fresh derivative variable with no history over the detached array, and
// steal takes over the reference it returns rather than adding another.
FloatAD new_variable(const Float &x) {
    return FloatAD::steal(ad_var_new(x.index()));
}
dr::Complex<FloatAD> new_variable(const dr::Complex<Float> &x) {
    return { new_variable(x.entry(0)), new_variable(x.entry(1)) };
}
// Integer counters carry no derivatives, so they are only wrapped in the differentiable type, and
// plain scalars pass through unchanged.
IntAD new_variable(const Int &x) {
    return IntAD(x);
}
int32_t new_variable(int32_t x) {
    return x;
}

} // namespace

DfrAccumData<FloatAD> attached(const DfrAccumData<Float> &result) {
    DfrAccumData<FloatAD> out;
    // traverse_2 walks the two records' fields in step, and overload resolution picks the
    // new_variable overload for each field's type.
    dr::traverse_2(dr::fields(out), dr::fields(result),
                   [](auto &o, const auto &r) { o = new_variable(r); });
    return out;
}

void KernelArrays::read(Float array, const float *&field) {
    // An empty array is not registered, so resolve never writes this field, and it keeps its
    // previous value (null in records that were zeroed with memset).
    if (dr::width(array) != 0)
        m_entries.push_back({ std::move(array), &field, nullptr });
}

void KernelArrays::write(Float buffer, float *&field) {
    m_entries.push_back({ std::move(buffer), nullptr, &field });
}

// Only read entries count: write buffers alone give a kernel nothing to propagate, which is why
// callers skip the launch when this returns false.
bool KernelArrays::reads_anything() const {
    for (const Entry &e : m_entries)
        if (e.read)
            return true;
    return false;
}

void KernelArrays::resolve() {
    // Every array is scheduled first so that a single eval computes all of them together; eval is
    // skipped when nothing needed scheduling.
    bool scheduled = false;
    for (Entry &e : m_entries)
        scheduled |= dr::schedule(e.array);
    if (scheduled)
        dr::eval();
    // Waits for the evaluation to finish before any address reaches a kernel. Each entry holds its
    // array, so each address stays backed while this object lives.
    jit_sync_thread();
    for (Entry &e : m_entries) {
        float *address = e.array.data();
        if (e.read)
            *e.read = address;
        else
            *e.write = address;
    }
}

Float zeroed(size_t n) {
    return filled_buffer<Float>(n, 0.f);
}

Float gradient(const FloatAD &x, size_t width) {
    // An AD index of 0 means `x` takes no derivatives. Example: a gradient of width 1 with `width`
    // 1000 is gathered at index 0 a thousand times, while a gradient of width 500 gives an empty
    // array.
    if (x.index_ad() == 0)
        return Float();
    Float g = dr::grad<false>(x);
    if (!g.valid() || jit_var_is_zero_literal(g.index()))
        return Float();
    if (dr::width(g) == 1 && width > 1)
        return dr::gather<Float>(g, dr::zeros<UInt>(width));
    return dr::width(g) == width ? g : Float();
}

void accumulate(const FloatAD &x, const Float &g) {
    ad_accum_grad(x.index_combined(), g.index());
}

void set_dfr_accum_output_grads(DfrAccumData<FloatAD> &out, const Float &power,
                                const Float &field_x) {
    // All seven output gradients are cleared first so that the two accumulations below set them
    // rather than adding to stale values; the other five outputs are left with a zero tangent.
    for (FloatAD *x :
         { &out.power, &out.field_x.entry(0), &out.field_x.entry(1), &out.field_y.entry(0),
           &out.field_y.entry(1), &out.field_z.entry(0), &out.field_z.entry(1) })
        ad_clear_grad(x->index_combined());
    accumulate(out.power, power);
    accumulate(out.field_x.entry(0), field_x);
}

} // namespace mivo::dfr_ad
