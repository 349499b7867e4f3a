// The traversal step of the edge hierarchy and what it is made of: the
// stack, the lower bounds of the query shapes and the keepers.
#include "edge/edge_traversal.h"

namespace mivo {

namespace {

using closest::dot;

Float square(const Float &x) {
    return x * x;
}

/// Squared distance between a box's circumscribed sphere and the whole line
/// o + t d (t unbounded); 0 for a direction of squared length at most 1e-5.
Float sphere_gap2(const Array3f &o, const Array3f &d, const Array3f &lo, const Array3f &hi) {
    const Float dd = dot(d, d);
    const Bool ok = dd > closest::kEpsilon;
    const Array3f c = (lo + hi) * 0.5f, h = (hi - lo) * 0.5f;
    const Float t = dot(Array3f(c - o), d) / dr::select(ok, dd, 1.f);
    const Array3f offset = c - dr::fmadd(d, t, o);
    const Float distance = dr::sqrt(dr::maximum(dot(offset, offset), 0.f));
    const Float radius = dr::sqrt(dr::maximum(dot(h, h), 0.f));
    return dr::select(ok, square(dr::maximum(distance - radius, 0.f)), 0.f);
}

} // namespace

// --- The stack -----------------------------------------------------------------------

TraversalStack::TraversalStack(size_t queries) {
    const uint32_t empty =
        jit_array_create(kBackend, VarType::Int32, queries, kTraversalStackDepth);
    const Int none = dr::full<Int>(-1, queries);
    m_index = jit_array_init(empty, none.index());
    jit_var_dec_ref(empty);
}

void TraversalStack::set_index(uint32_t index) {
    jit_var_inc_ref(index);
    jit_var_dec_ref(m_index);
    m_index = index;
}

Int TraversalStack::read(const Int &depth, const Bool &mask) const {
    return Int::steal(jit_array_read(m_index, UInt(depth).index(), mask.index()));
}

void TraversalStack::write(const Int &depth, const Int &node, const Bool &mask) {
    const uint32_t next = jit_array_write(m_index, UInt(depth).index(), node.index(), mask.index());
    jit_var_dec_ref(m_index);
    m_index = next;
}

Int pop_traversal_stack(const TraversalStack &stack, Int &stack_size, const Bool &mask) {
    const Bool m = mask && stack_size > 0;
    const Int top = stack_size - 1;
    const Int node = stack.read(dr::select(m, top, 0), m);
    stack_size = dr::select(m, top, stack_size);
    return dr::select(m, node, -1);
}

void push_traversal_stack(TraversalStack &stack, Int &stack_size, const Int &node,
                          const Bool &mask) {
    stack.write(dr::select(mask, stack_size, 0), node, mask);
    stack_size = dr::select(mask, stack_size + 1, stack_size);
}

// --- Query shapes ------------------------------------------------------------------

Float PointQuery::bound(const Array3f &lo, const Array3f &hi) const {
    const Array3f offset = p - dr::maximum(dr::minimum(p, hi), lo);
    return dot(offset, offset);
}

Float PointQuery::distance(const Array3f &s, const Array3f &v) const {
    return closest::closest_point_segment<Float>(p, s, v).distance_sq;
}

Float InfiniteRayQuery::bound(const Array3f &lo, const Array3f &hi) const {
    // Per axis, the gap between the range of the ray's coordinate and the
    // box; a coordinate whose direction component is exactly zero is fixed.
    Float axis2 = 0.f;
    for (size_t k = 3; k-- > 0;) {
        const Float above = dr::maximum(o[k] - hi[k], 0.f), below = dr::maximum(lo[k] - o[k], 0.f);
        const Float gap =
            dr::select(d[k] > 0.f, above, dr::select(d[k] < 0.f, below, above + below));
        axis2 = dr::fmadd(gap, gap, axis2);
    }
    return dr::maximum(axis2, sphere_gap2(o, d, lo, hi));
}

Float InfiniteRayQuery::distance(const Array3f &s, const Array3f &v) const {
    return closest::closest_ray_segment<Float>(o, d, s, v).distance_sq;
}

Float FiniteRayQuery::bound(const Array3f &lo, const Array3f &hi) const {
    // The gap between the segment's own box and the node's.
    const Array3f e = o + D;
    const Array3f smin = dr::minimum(o, e), smax = dr::maximum(o, e);
    const Array3f gap = dr::maximum(lo - smax, 0.f) + dr::maximum(smin - hi, 0.f);
    return dr::maximum(dot(gap, gap), sphere_gap2(o, D, lo, hi));
}

Float FiniteRayQuery::distance(const Array3f &s, const Array3f &v) const {
    return closest::closest_segment_segment<Float>(o, D, s, v).distance_sq;
}

// --- Keepers -----------------------------------------------------------------------

void NearestKeeper::offer(const Bool &mask, const Float &key, const Int &e) {
    const Bool take = mask && key < best_key;
    best_key = dr::select(take, key, best_key);
    best_edge = dr::select(take, e, best_edge);
}

TopKKeeper::TopKKeeper(size_t n, int k) : k(k) {
    for (size_t j = 0; j < (size_t) kMaxNearestEdges; ++j) {
        slot_key[j] = dr::full<Float>(dr::Infinity<float>, n);
        slot_edge[j] = dr::full<Int>(-1, n);
    }
}

void TopKKeeper::offer(const Bool &mask, const Float &key, const Int &e) {
    // The candidate walks up the slots; wherever it is strictly nearer it
    // takes the slot and carries the displaced entry on, until an empty slot
    // is displaced. What is carried past slot k - 1 drops out.
    Bool carrying = mask;
    Float carry_key = key;
    Int carry_edge = e;
    for (size_t j = 0; j < (size_t) k; ++j) {
        const Bool take = carrying && carry_key < slot_key[j];
        const Float displaced_key = slot_key[j];
        const Int displaced_edge = slot_edge[j];
        slot_key[j] = dr::select(take, carry_key, displaced_key);
        slot_edge[j] = dr::select(take, carry_edge, displaced_edge);
        carry_key = dr::select(take, displaced_key, carry_key);
        carry_edge = dr::select(take, displaced_edge, carry_edge);
        carrying = carrying && (!take || displaced_edge >= 0);
    }
}

// --- The step ----------------------------------------------------------------------

template <typename Query, typename Keeper>
void traversal_step(const SceneEdge &bvh, const Query &query, Keeper &keeper, TraversalLanes &lanes,
                    TraversalStack &stack) {
    const bool all_active = bvh.all_active;
    Int &node = lanes.node;
    const Bool need_pop = node < 0 && lanes.stack_size > 0;
    node = dr::select(need_pop, pop_traversal_stack(stack, lanes.stack_size, need_pop), node);

    // Visit the node unless it holds no active edge or lies beyond the keeper's threshold
    // (a box exactly as far is still visited).
    const Bool valid = node >= 0;
    Bool ok = valid;
    if (!all_active)
        ok = ok && bvh.gather_node_active_count(node, valid) > 0;
    const Bool visit =
        ok && query.bound(bvh.gather_node_bbox_min(node, valid),
                          bvh.gather_node_bbox_max(node, valid)) <= keeper.threshold();
    const Int left = bvh.gather_node_left_child(node, valid),
              right = bvh.gather_node_right_child(node, valid);
    const Bool leaf = valid && left < 0;

    // A leaf's entries, in order: its first slot is ~left, its count right.
    const Bool leaf_visit = visit && leaf;
    const Int first = -left - 1;
    for (int32_t i = 0; i < 4; ++i) {
        Bool m = leaf_visit && right > i;
        const Int e = dr::gather<Int>(bvh.leaf_primitives, UInt(first + i), m);
        if (!all_active)
            m = m && dr::gather<Int>(bvh.edge_active, UInt(e), m) > 0;
        const UInt index(e);
        keeper.offer(m,
                     query.distance(dr::gather<Array3f>(bvh.edge_start, index, m),
                                    dr::gather<Array3f>(bvh.edge_vector, index, m)),
                     e);
    }

    // An internal node: descend into the children worth visiting, nearer first
    // (left on ties), deferring the farther one.
    const Bool internal = visit && !leaf;
    const Int lc = dr::select(internal, left, -1), rc = dr::select(internal, right, -1);
    const Float bl = query.bound(bvh.gather_node_bbox_min(lc, internal),
                                 bvh.gather_node_bbox_max(lc, internal)),
                br = query.bound(bvh.gather_node_bbox_min(rc, internal),
                                 bvh.gather_node_bbox_max(rc, internal));
    Bool ok_left = internal, ok_right = internal;
    if (!all_active) {
        ok_left = ok_left && bvh.gather_node_active_count(lc, internal) > 0;
        ok_right = ok_right && bvh.gather_node_active_count(rc, internal) > 0;
    }
    const Float &threshold = keeper.threshold();
    const Bool hit_left = ok_left && bl <= threshold, hit_right = ok_right && br <= threshold;
    const Bool both = hit_left && hit_right;
    const Bool left_first = bl <= br;
    const Int near = dr::select(left_first, lc, rc), far = dr::select(left_first, rc, lc);
    push_traversal_stack(stack, lanes.stack_size, far, both);
    Int next = dr::select(both, near, -1);
    next = dr::select(hit_left && !hit_right, lc, next);
    next = dr::select(hit_right && !hit_left, rc, next);
    node = dr::select(valid, next, node);
}

template void traversal_step(const SceneEdge &, const PointQuery &, NearestKeeper &,
                             TraversalLanes &, TraversalStack &);
template void traversal_step(const SceneEdge &, const PointQuery &, TopKKeeper &, TraversalLanes &,
                             TraversalStack &);
template void traversal_step(const SceneEdge &, const InfiniteRayQuery &, NearestKeeper &,
                             TraversalLanes &, TraversalStack &);
template void traversal_step(const SceneEdge &, const FiniteRayQuery &, NearestKeeper &,
                             TraversalLanes &, TraversalStack &);

} // namespace mivo
