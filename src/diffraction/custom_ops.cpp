// The custom differentiable operations of first-order and chain diffraction
// accumulation. Construction registers the differentiable inputs, runs the
// detached accumulation on detached copies with the operation's tape
// installed, and registers the seven float outputs; forward and backward
// fill the derivative kernels' records from the copies and the tape and
// exchange tangents and cotangents with Dr.Jit's graph.
#include "diffraction/custom_ops.h"

#include "diffraction/custom_op_support.h"
#include "diffraction/diffraction_accumulation_ad.h"
#include "diffraction/launch_arrays.h"

#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace mivo {

namespace {

using namespace dfr_ad;

// --- The operations
// -------------------------------------------------------------------------------

/// A custom operation with its registered inputs and outputs.
template <typename Output, typename Input>
class MivoCustomOp : public CustomOpBase {
protected:
    // Handles returned by scan: only the derivative indices of the registered inputs, which the
    // passes use to fetch and accumulate gradients.
    Input m_input;
    Output m_output;
};

// DRJIT_STRUCT lets scan and detached walk these fields. `faces` is a detached integer array and
// `active` is a mask, so registration gives neither of them a derivative.
struct DfrDirectAccumOpInput {
    DfrStatesData<FloatAD> states;
    DfrMaterialData<FloatAD> material;
    Array3fAD triangle_p0;
    Array3fAD triangle_normal;
    Array3fAD vertices;
    Array3i faces;
    BoolAD active;

    DRJIT_STRUCT(DfrDirectAccumOpInput, states, material, triangle_p0, triangle_normal, vertices,
                 faces, active)
};

struct DfrChainAccumOpInput {
    DfrStatesData<FloatAD> initial_states;
    DfrStatesData<FloatAD> recursive_states;
    DfrMaterialData<FloatAD> material;
    BoolAD active;
    Array3fAD triangle_p0;
    Array3fAD triangle_normal;
    Array3fAD vertices;
    Array3i faces;

    DRJIT_STRUCT(DfrChainAccumOpInput, initial_states, recursive_states, material, active,
                 triangle_p0, triangle_normal, vertices, faces)
};

/// The state fields the first-order kernels read: the edges, their sources
/// and the incident directions.
constexpr unsigned kDirectADStateFields =
    state_group::edge | state_group::source | state_group::incidence;

/// fn(input, detached values, tangent, cotangent) for every floating-point
/// state field in `Groups`: the kernel-record members of the field's name,
/// or of a chain's recursive states.
template <unsigned Groups, bool Recursive = false, typename Params, typename Fn>
void visit_state_inputs(const DfrStatesData<FloatAD> &in, const DfrStatesData<Float> &s, Params &p,
                        Fn &fn) {
    // The inputs and the detached values are always looked up by the field's plain member; only
    // the kernel record's tangent and cotangent members switch to the recursive ones.
    for_each_float_state_field<Groups>([&](auto field) {
        using Field = decltype(field);
        auto member = [](auto &record) -> auto & {
            if constexpr (Recursive)
                return Field::recursive_member(record);
            else
                return Field::member(record);
        };
        fn(Field::member(in), Field::member(s), member(p.tangent), member(p.cotangent));
    });
}

/// What the two operations share: the grid and options, the tape, detached
/// copies of the material and of the scene's triangles and vertices, and
/// the two passes. `Derived` supplies its kernel record, its state inputs
/// and its kernels.
template <typename Derived, typename Input, typename Params>
class DfrAccumOp : public MivoCustomOp<DfrAccumData<FloatAD>, Input> {
public:
    void forward() override {
        // Both buffers are created on every path, so the outputs get zero tangents whenever no
        // kernel runs.
        const size_t cells = (size_t) dfr::grid_cells(m_grid);
        Float power = zeroed(cells), field_x = zeroed(cells);
        // A tape without slots means nothing was recorded (see run), so there is nothing for the
        // kernel to replay.
        if (m_tape.slot_count >= 1) {
            Params p = self().make_params();
            KernelArrays arrays;
            self().visit_inputs(p, TangentBinding{ arrays });
            Array3f p0_tangent, normal_tangent;
            // triangle_count is set only when there are suffix samples (see fill_common) and is
            // otherwise 0 from the record's memset.
            if (p.triangle_count > 0) {
                const Array3f vertex_tangent = vertex_gradient();
                if (width3(vertex_tangent) != 0)
                    std::tie(p0_tangent, normal_tangent) = dfr_triangle_geometry_jvp(
                        m_vertices, m_faces, vertex_tangent, (size_t) p.triangle_count);
                // The width check skips the loop when no vertex had a tangent, because p0_tangent
                // then stays empty.
                for (size_t k = 0; k < 3 && width3(p0_tangent) != 0; ++k) {
                    arrays.read(p0_tangent[k], p.tangent.triangle_p0[k]);
                    arrays.read(normal_tangent[k], p.tangent.triangle_normal[k]);
                }
            }
            // When no input has a tangent, the launch is skipped and the zero buffers become the
            // output tangents.
            if (arrays.reads_anything()) {
                arrays.write(power, p.power_tangent);
                arrays.write(field_x, p.field_x_tangent);
                // The addresses must be resolved before the launch, because the kernel reads and
                // writes only through the record's pointer fields.
                arrays.resolve();
                Derived::launch_jvp(p);
            }
        }
        set_dfr_accum_output_grads(this->m_output, power, field_x);
    }

    void backward() override {
        if (m_tape.slot_count < 1)
            return;
        const size_t cells = (size_t) dfr::grid_cells(m_grid);
        Params p = self().make_params();
        KernelArrays arrays;
        // Only `power` and the real part of `field_x` feed the kernel. A width-1 cotangent is
        // broadcast to all cells by `gradient`.
        arrays.read(gradient(this->m_output.power, cells), p.power_cotangent);
        arrays.read(gradient(this->m_output.field_x.entry(0), cells), p.field_x_cotangent);
        if (!arrays.reads_anything())
            return;
        std::vector<std::pair<FloatAD, Float>> accumulators;
        self().visit_inputs(p, CotangentBinding{ arrays, accumulators });
        // Vertex cotangents are gathered only when suffix samples supplied triangles and at least
        // one coordinate of the vertex positions takes derivatives.
        const bool vertices = p.triangle_count > 0 && tracks_vertices();
        Array3f p0_cotangent, normal_cotangent;
        for (size_t k = 0; k < 3 && vertices; ++k) {
            p0_cotangent[k] = zeroed((size_t) p.triangle_count);
            normal_cotangent[k] = zeroed((size_t) p.triangle_count);
            arrays.write(p0_cotangent[k], p.cotangent.triangle_p0[k]);
            arrays.write(normal_cotangent[k], p.cotangent.triangle_normal[k]);
        }
        // No input would receive anything, so the kernel launch is skipped.
        if (accumulators.empty() && !vertices)
            return;
        arrays.resolve();
        Derived::launch_vjp(p);

        // The kernel has filled each zeroed accumulator; each one is now added to its input's
        // gradient.
        for (const auto &[input, g] : accumulators)
            accumulate(input, g);
        if (vertices) {
            // Chains the triangle cotangents back to the shared vertex positions. Only coordinates
            // that have an AD index receive them.
            const Array3f g = dfr_triangle_geometry_vjp(m_vertices, m_faces, p0_cotangent,
                                                        normal_cotangent, width3(m_vertices));
            for (size_t k = 0; k < 3; ++k)
                if (this->m_input.vertices[k].index_ad() != 0)
                    accumulate(this->m_input.vertices[k], g[k]);
        }
    }

protected:
    DfrAccumOp(const DfrGrid &grid, const DfrOptions &options) : m_grid(grid), m_options(options) {}

    /// Registers the inputs, keeps detached copies of what the passes read,
    /// runs `primal` (the detached accumulation) with the tape installed and
    /// registers the outputs; returns the differentiable result.
    template <typename Primal>
    DfrAccumData<FloatAD> run(const Scene &scene, const Input &input, Primal primal) {
        // Inputs are registered before the primal runs, and the outputs only after it.
        this->m_input = scan(*this, input, true);
        // The material is always copied, because both passes read `gain` whatever sample kinds are
        // selected.
        m_material = detached(input.material);
        const dfr::SampleCounts counts = sample_counts();
        if (counts.suffix > 0) {
            // Only suffix samples use the triangles. The passes read them as
            // they are now: a later update or sync of the scene must not
            // reach them.
            m_triangle_p0 = dr::detach<false>(input.triangle_p0);
            m_triangle_normal = dr::detach<false>(input.triangle_normal);
            const TriangleInfoData<Float> &triangles =
                scene.global_triangle_info_detached(TableColumns::e1 | TableColumns::e2);
            m_triangle_e1 = triangles.e1;
            m_triangle_e2 = triangles.e2;
            m_vertices = dr::detach<false>(input.vertices);
            m_faces = input.faces;
        }
        // A total beyond the 32-bit range is refused by the accumulation itself.
        const int64_t total = (int64_t) counts.direct + counts.keller + counts.suffix;
        m_tape = DfrTape::create(total <= INT32_MAX ? (int32_t) total : 0);
        DfrAccumData<Float> result;
        {
            // The capture covers only the primal call; its scope ends before the outputs are
            // registered.
            DfrTapeCapture capture(m_tape.slot_count >= 1 ? &m_tape : nullptr);
            result = primal();
        }
        // The outputs are new variables without history, so Dr.Jit reaches the inputs only through
        // this operation's passes.
        DfrAccumData<FloatAD> out = attached(result);
        this->m_output = scan(*this, out, false);
        return out;
    }

    /// The counts of the sample kinds that the options select.
    dfr::SampleCounts sample_counts() const {
        const DfrOptions &o = m_options;
        // A positive direct_samples takes precedence. Example: direct_samples 0 and samples 64
        // give 64 direct samples.
        const int32_t direct = o.direct_samples >= 1 ? o.direct_samples : o.samples;
        return dfr::SampleCounts::of(o.strategy_mask, direct, o.keller_samples, o.suffix_samples);
    }

    /// Fills what the common parts of the two kernel records share: slot
    /// count, grid, sample counts, material and triangles.
    template <typename P>
    void fill_common(P &p) {
        const dfr::SampleCounts counts = sample_counts();
        p.slot_count = m_tape.slot_count;
        // The material count is the width of `gain`.
        p.material_count = (int32_t) dr::width(m_material.gain);
        p.grid = m_grid;
        p.direct_samples = counts.direct;
        p.keller_samples = counts.keller;
        p.suffix_samples = counts.suffix;
        p.wavelength = m_options.wavelength;
        p.seed = m_options.seed;
        // The record now points into m_material, which must therefore be evaluated
        // (evaluate_copies) and outlive every launch that uses the record.
        p.material_gain = address(m_material.gain);
        p.material_valid = mask_address(m_material.valid);
        // Without suffix samples, the triangle fields and triangle_count keep the zeros from the
        // record's memset.
        if (counts.suffix < 1)
            return;
        p.triangle_count = (int32_t) width3(m_triangle_p0);
        write3(p.triangle_p0, m_triangle_p0);
        write3(p.triangle_e1, m_triangle_e1);
        write3(p.triangle_e2, m_triangle_e2);
        write3(p.triangle_normal, m_triangle_normal);
    }

    /// Evaluates the detached copies that the records point to, in one go.
    template <typename... Ts>
    void evaluate_copies(Ts &...records) {
        // With no tape slots the passes never launch, so the copies never need evaluating.
        if (m_tape.slot_count < 1)
            return;
        // One schedule over every copy followed by a single eval evaluates them all together, and
        // the eval is skipped if everything was already evaluated.
        if (dr::schedule(records..., m_material, m_triangle_p0, m_triangle_normal, m_triangle_e1,
                         m_triangle_e2))
            dr::eval();
    }

    DfrGrid m_grid;
    DfrOptions m_options;
    DfrMaterialData<Float> m_material;
    DfrTape m_tape;

private:
    // Static dispatch to the derived operation, which supplies make_params and visit_inputs.
    Derived &self() { return static_cast<Derived &>(*this); }

    bool tracks_vertices() const {
        const Array3fAD &v = this->m_input.vertices;
        // True when any coordinate of the registered vertex positions has an AD index.
        return v.x().index_ad() != 0 || v.y().index_ad() != 0 || v.z().index_ad() != 0;
    }

    /// The tangent of the vertex positions (empty when none has one).
    Array3f vertex_gradient() const {
        const size_t n = width3(m_vertices);
        Array3f t;
        bool any = false;
        for (size_t k = 0; k < 3; ++k) {
            // Each coordinate's tangent is taken at the vertex width; a coordinate that has none
            // comes back empty.
            t[k] = gradient(this->m_input.vertices[k], n);
            any |= dr::width(t[k]) != 0;
        }
        if (!any)
            return Array3f();
        // Missing coordinates are filled with zeros so the geometry JVP receives a full vector.
        // Example: only y has a tangent, so x and z become n zeros each.
        for (size_t k = 0; k < 3; ++k)
            if (dr::width(t[k]) == 0)
                t[k] = dr::zeros<Float>(n);
        return t;
    }

    Array3f m_triangle_p0, m_triangle_normal, m_triangle_e1, m_triangle_e2;
    Array3f m_vertices;
    Array3i m_faces;
};

/// The state count a kernel record holds: `count` when at least 1, else the
/// width of `edge_index`.
int32_t record_state_count(const DfrStatesData<Float> &s) {
    // Example: count 0 and an edge_index of width 300 give 300.
    return s.count >= 1 ? s.count : (int32_t) dr::width(s.edge_index);
}

class DfrDirectAccumOp final
    : public DfrAccumOp<DfrDirectAccumOp, DfrDirectAccumOpInput, DfrDirectAccumADParams> {
public:
    DfrDirectAccumOp(const DfrGrid &grid, const DfrOptions &options) : DfrAccumOp(grid, options) {}

    const char *name() const override { return "DfrDirectAccum"; }

    DfrAccumData<FloatAD> construct(const Scene &scene, const DfrDirectAccumOpInput &input) {
        // The states are copied into a member before the primal runs, because the lambda and both
        // later passes read m_states.
        m_states = detached(input.states);
        // The mask is used only by the primal and is not kept for the passes.
        const Bool active = dr::detach<false>(input.active);
        DfrAccumData<FloatAD> out = run(scene, input, [&] {
            return scene.accum_dfr_direct<true>(m_states, m_grid, m_material, m_options, active);
        });
        evaluate_copies(m_states);
        return out;
    }

    DfrDirectAccumADParams make_params() { return make_dfr_direct_accum_ad_params(*this); }

    /// The common part of the kernel record (the passes fill their own parts).
    friend DfrDirectAccumADParams make_dfr_direct_accum_ad_params(DfrDirectAccumOp &op) {
        DfrDirectAccumADParams p;
        // Zeroing the record leaves every pointer that neither make_params nor a pass binds null,
        // and every count that is not set at 0.
        std::memset(&p, 0, sizeof(p));
        op.fill_common(p);
        DfrStatesData<Float> &s = op.m_states;
        DfrTape &tape = op.m_tape;
        p.state_count = record_state_count(s);
        p.tape_accepted = mask_address(tape.accepted);
        p.tape_state = address(tape.state);
        p.tape_cell = address(tape.cell);
        p.tape_edge_material = address(tape.edge_material);
        p.tape_edge_parameter = address(tape.edge_parameter);
        // Writes only the state groups in kDirectADStateFields, the same groups that visit_inputs
        // binds tangents and cotangents to.
        write_state_fields<kDirectADStateFields>(p, s);
        return p;
    }

    /// fn(input, detached values, tangent field, cotangent field) for every
    /// state and material input the kernels differentiate.
    template <typename Fn>
    void visit_inputs(DfrDirectAccumADParams &p, Fn fn) {
        visit_state_inputs<kDirectADStateFields>(m_input.states, m_states, p, fn);
        // `gain` is the only material field the passes differentiate.
        fn(m_input.material.gain, m_material.gain, p.tangent.gain, p.cotangent.gain);
    }

    static void launch_jvp(const DfrDirectAccumADParams &p) { dfr_direct_accum_jvp_gpu(p); }
    static void launch_vjp(const DfrDirectAccumADParams &p) { dfr_direct_accum_vjp_gpu(p); }

private:
    DfrStatesData<Float> m_states;
};

class DfrChainAccumOp final
    : public DfrAccumOp<DfrChainAccumOp, DfrChainAccumOpInput, DfrChainAccumADParams> {
public:
    DfrChainAccumOp(const DfrGrid &grid, const DfrOptions &options) : DfrAccumOp(grid, options) {}

    const char *name() const override { return "DfrChainAccum"; }

    DfrAccumData<FloatAD> construct(const Scene &scene, const DfrChainAccumOpInput &input) {
        // Both state records are copied before the primal runs, for the same reason as in the
        // first-order operation.
        m_initial = detached(input.initial_states);
        m_recursive = detached(input.recursive_states);
        const Bool active = dr::detach<false>(input.active);
        DfrAccumData<FloatAD> out = run(scene, input, [&] {
            return scene.accum_dfr<true>(m_initial, m_recursive, m_grid, m_material, m_options,
                                         active);
        });
        evaluate_copies(m_initial, m_recursive);
        return out;
    }

    DfrChainAccumADParams make_params() { return make_dfr_chain_accum_ad_params(*this); }

    /// The common part of the kernel record (the passes fill their own parts).
    friend DfrChainAccumADParams make_dfr_chain_accum_ad_params(DfrChainAccumOp &op) {
        DfrChainAccumADParams p;
        std::memset(&p, 0, sizeof(p));
        op.fill_common(p);
        DfrStatesData<Float> &r = op.m_recursive;
        // state_count comes from the initial states and recursive_count from the recursive ones.
        p.state_count = record_state_count(op.m_initial);
        p.recursive_count = record_state_count(r);
        p.max_order = op.m_options.max_order;
        p.tape_accepted = mask_address(op.m_tape.accepted);
        p.tape_cell = address(op.m_tape.cell);
        // The initial states use kSharedStateFields and the recursive ones kRecursiveStateFields,
        // matching the groups that visit_inputs binds below.
        write_state_fields<kSharedStateFields>(p, op.m_initial);
        write_recursive_state_fields<kRecursiveStateFields>(p, r);
        return p;
    }

    template <typename Fn>
    void visit_inputs(DfrChainAccumADParams &p, Fn fn) {
        visit_state_inputs<kSharedStateFields>(m_input.initial_states, m_initial, p, fn);
        visit_state_inputs<kRecursiveStateFields, true>(m_input.recursive_states, m_recursive, p,
                                                        fn);
        fn(m_input.material.gain, m_material.gain, p.tangent.gain, p.cotangent.gain);
    }

    static void launch_jvp(const DfrChainAccumADParams &p) { dfr_chain_accum_jvp_gpu(p); }
    static void launch_vjp(const DfrChainAccumADParams &p) { dfr_chain_accum_vjp_gpu(p); }

private:
    DfrStatesData<Float> m_initial, m_recursive;
};

/// Builds an operation, runs its primal and hands it to Dr.Jit; a result
/// that Dr.Jit does not take into its graph (no input tracks derivatives)
/// is returned detached.
template <typename Op, typename Input>
DfrAccumData<FloatAD> submit(const Scene &scene, const DfrGrid &grid, const DfrOptions &options,
                             const Input &input) {
    // The operation is reference counted; after submission Dr.Jit's graph can hold its own
    // reference.
    nanobind::ref<Op> op = new Op(grid, options);
    DfrAccumData<FloatAD> out = op->construct(scene, input);
    // When Dr.Jit does not take the operation, gradients are disabled on the outputs so they are
    // returned as detached arrays.
    if (!ad_custom_op(op.get()))
        dr::disable_grad(out);
    return out;
}

} // namespace

DfrAccumData<FloatAD>
dfr_direct_accum_custom_op(const Scene &scene, const DfrStatesData<FloatAD> &states,
                           const DfrGrid &grid, const DfrMaterialData<FloatAD> &material,
                           const DfrOptions &options, const Array3fAD &triangle_p0,
                           const Array3fAD &triangle_normal, const Array3fAD &vertices,
                           const Array3i &faces, const BoolAD &active) {
    // The arguments are packed into a DRJIT_STRUCT so that scan can register them in a single
    // traversal.
    DfrDirectAccumOpInput input;
    input.states = states;
    input.material = material;
    input.triangle_p0 = triangle_p0;
    input.triangle_normal = triangle_normal;
    input.vertices = vertices;
    input.faces = faces;
    input.active = active;
    return submit<DfrDirectAccumOp>(scene, grid, options, input);
}

DfrAccumData<FloatAD>
dfr_chain_accum_custom_op(const Scene &scene, const DfrStatesData<FloatAD> &initial_states,
                          const DfrStatesData<FloatAD> &recursive_states, const DfrGrid &grid,
                          const DfrMaterialData<FloatAD> &material, const DfrOptions &options,
                          const Array3fAD &triangle_p0, const Array3fAD &triangle_normal,
                          const Array3fAD &vertices, const Array3i &faces, const BoolAD &active) {
    DfrChainAccumOpInput input;
    input.initial_states = initial_states;
    input.recursive_states = recursive_states;
    input.material = material;
    input.active = active;
    input.triangle_p0 = triangle_p0;
    input.triangle_normal = triangle_normal;
    input.vertices = vertices;
    input.faces = faces;
    return submit<DfrChainAccumOp>(scene, grid, options, input);
}

std::pair<Array3f, Array3f> dfr_triangle_geometry_jvp(const Array3f &vertices, const Array3i &faces,
                                                      const Array3f &vertex_tangents,
                                                      size_t n_triangles) {
    Array3f p0_tangent = dr::zeros<Array3f>(n_triangles),
            normal_tangent = dr::zeros<Array3f>(n_triangles);
    // Returns zero tangents when there are no triangles, no vertices or no vertex tangents.
    if (n_triangles == 0 || width3(vertices) == 0 || width3(vertex_tangents) == 0)
        return { p0_tangent, normal_tangent };
    // The face indices are converted to unsigned so they can serve as gather indices.
    const UInt i0(faces.x()), i1(faces.y()), i2(faces.z());
    const Array3f x0 = dr::gather<Array3f>(vertices, i0), x1 = dr::gather<Array3f>(vertices, i1),
                  x2 = dr::gather<Array3f>(vertices, i2);
    const Array3f t0 = dr::gather<Array3f>(vertex_tangents, i0),
                  t1 = dr::gather<Array3f>(vertex_tangents, i1),
                  t2 = dr::gather<Array3f>(vertex_tangents, i2);
    const Array3f e1 = x1 - x0, e2 = x2 - x0;
    const Array3f n = dr::cross(e1, e2);
    // Product rule for n = e1 × e2, where the edge tangents are differences of vertex tangents.
    const Array3f dn = dr::cross(t1 - t0, e2) + dr::cross(e1, t2 - t0);
    const Float len = dr::norm(n);
    // Triangles with a normal length of 1e-5 or less count as degenerate and get a zero normal
    // tangent.
    const Bool valid = len > 1e-5f;
    const Array3f unit = dr::select(valid, n / len, Array3f(0.f, 0.f, 1.f));
    // The tangent of n/|n| is dn with its component along the unit normal removed, divided by |n|.
    // Example: if dn is parallel to the unit normal, the result is zero, because scaling n does
    // not turn the unit normal.
    normal_tangent = dr::select(valid, (dn - unit * dr::dot(unit, dn)) / len, Array3f(0.f));
    // The corner point is vertex i0 itself, so its tangent is t0 unchanged.
    return { t0, normal_tangent };
}

Array3f dfr_triangle_geometry_vjp(const Array3f &vertices, const Array3i &faces,
                                  const Array3f &p0_cotangents, const Array3f &normal_cotangents,
                                  size_t n_vertices) {
    Array3f g = dr::zeros<Array3f>(n_vertices);
    // Returns zero cotangents when there are no vertices or no faces.
    if (n_vertices == 0 || dr::width(faces.x()) == 0)
        return g;
    const UInt i0(faces.x()), i1(faces.y()), i2(faces.z());
    const Array3f x0 = dr::gather<Array3f>(vertices, i0), x1 = dr::gather<Array3f>(vertices, i1),
                  x2 = dr::gather<Array3f>(vertices, i2);
    const Array3f e1 = x1 - x0, e2 = x2 - x0;
    const Array3f n = dr::cross(e1, e2);
    const Float len = dr::norm(n);
    const Bool valid = len > 1e-5f;
    const Array3f unit = dr::select(valid, n / len, Array3f(0.f, 0.f, 1.f));
    // Transpose of the normalisation: the projection is symmetric, so the same projection and
    // division by |n| apply to the cotangent.
    const Array3f g_n = dr::select(
        valid, (normal_cotangents - unit * dr::dot(unit, normal_cotangents)) / len, Array3f(0.f));
    // Transposes of the cross product: the gradient of ⟨g, e1 × e2⟩ is e2 × g with respect to e1
    // and g × e1 with respect to e2.
    const Array3f g_e1 = dr::cross(e2, g_n), g_e2 = dr::cross(g_n, e1);
    // Since e1 = x1 − x0 and e2 = x2 − x0, vertex x0 receives minus both edge cotangents, plus the
    // corner-point cotangent.
    const Array3f g0 = p0_cotangents - g_e1 - g_e2;
    for (size_t k = 0; k < 3; ++k) {
        // Adding scatters sum the contributions of every triangle that shares a vertex.
        dr::scatter_reduce(ReduceOp::Add, g[k], g0[k], i0);
        dr::scatter_reduce(ReduceOp::Add, g[k], g_e1[k], i1);
        dr::scatter_reduce(ReduceOp::Add, g[k], g_e2[k], i2);
    }
    return g;
}

} // namespace mivo
