// Unique edges of a mesh from a host copy of its faces.
#include "scene/unique_edges.h"

#include <mivo/require.h>

#include "launch/result_size.h"

#include <nanothread/nanothread.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace mivo {

HostFaces copy_faces_to_host(const Array3i &faces) {
    dr::eval(faces);
    jit_sync_thread();
    HostFaces host;
    for (size_t k = 0; k < 3; ++k) {
        host[k].resize(dr::width(faces.x()));
        if (!host[k].empty())
            dr::store(host[k].data(), faces.entry(k));
    }
    return host;
}

IndexRange index_range(const HostFaces &faces) {
    IndexRange range{ std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min() };
    for (const std::vector<int32_t> &corner : faces) {
        for (int32_t index : corner) {
            range.min = std::min(range.min, index);
            range.max = std::max(range.max, index);
        }
    }
    return range.min > range.max ? IndexRange{} : range;
}

namespace {

/// Sides, buckets or faces handled by one task of Dr.Jit's pool.
constexpr size_t kBlock = 1 << 14;

/// Runs fn(begin, end) over consecutive blocks of [0, count) on Dr.Jit's pool.
template <typename Fn>
void for_blocks(size_t count, size_t block, Fn &&fn) {
    if (count == 0)
        return;
    drjit::parallel_for(drjit::blocked_range<size_t>(0, count, block),
                        [&](drjit::blocked_range<size_t> r) { fn(r.begin(), r.end()); });
}

/// The vertex pair of a face side, smaller first.
struct SidePair {
    int32_t a, b;
    bool operator==(const SidePair &o) const { return a == o.a && b == o.b; }
};

using SidePairs = HostTable<SidePair>;

/// Sides in emission order, cut into buckets that no vertex pair crosses:
/// bucket k is order[first[k], first[k + 1]).
struct OrderedSides {
    HostTable<int32_t> order;
    std::vector<int32_t> first;
};

/// Widest index range that is bucketed: valid meshes have at most a few
/// vertices per side; a wider range holds invalid indices.
size_t bucketed_span(size_t sides) {
    return 4 * sides + 1024;
}

/// Orders a bucket of sides, given in ascending side order, by their larger
/// vertex, keeping the side order of equal ones.
void order_bucket(const SidePairs &pairs, int32_t *begin, int32_t *end) {
    auto larger = [&](int32_t s) { return pairs[(size_t) s].b; };
    if (end - begin > 32) {
        std::stable_sort(begin, end, [&](int32_t l, int32_t r) { return larger(l) < larger(r); });
        return;
    }
    for (int32_t *i = begin + 1; i < end; ++i) {
        const int32_t side = *i;
        int32_t *j = i;
        for (; j > begin && larger(j[-1]) > larger(side); --j)
            *j = j[-1];
        *j = side;
    }
}

/// Every side s = 3 f + i (corners i and i + 1 of face f) in ascending pair
/// order, the sides of one pair in face and then corner order (ascending s).
/// Sides are bucketed by their smaller vertex with a counting sort over
/// consecutive chunks of sides (in parallel, each chunk with its own counts,
/// so every bucket keeps ascending side order), then each bucket is ordered
/// by its larger vertex.
OrderedSides ordered_sides(const SidePairs &pairs, IndexRange range) {
    const size_t count = pairs.size();
    OrderedSides out;
    out.first = { 0 };
    if (count == 0)
        return out;
    out.order.resize(count);
    const size_t span = (size_t) ((int64_t) range.max - range.min) + 1;
    if (span > bucketed_span(count)) {
        for (size_t s = 0; s < count; ++s)
            out.order[s] = (int32_t) s;
        std::sort(out.order.begin(), out.order.end(), [&](int32_t l, int32_t r) {
            const SidePair &p = pairs[(size_t) l], &q = pairs[(size_t) r];
            return p.a != q.a ? p.a < q.a : p.b != q.b ? p.b < q.b : l < r;
        });
        out.first = { 0, (int32_t) count };
        return out;
    }
    // Chunks: one per thread of the pool at most, and counts of at most 64 MiB.
    const size_t chunks = std::max<size_t>(
        1, std::min({ count / kBlock, (size_t) pool_size(nullptr) + 1,
                      ((size_t) 64 << 20) / (sizeof(int32_t) * span) }));
    const size_t per_chunk = (count + chunks - 1) / chunks;
    auto bucket = [&](size_t s) { return (size_t) (pairs[s].a - range.min); };
    // Calls visit(c, s) for every side s of every chunk c, chunks in parallel.
    auto for_each_side_of_chunks = [&](auto &&visit) {
        for_blocks(chunks, 1, [&](size_t c0, size_t c1) {
            for (size_t c = c0; c < c1; ++c)
                for (size_t s = c * per_chunk, e = std::min(count, s + per_chunk); s < e; ++s)
                    visit(c, s);
        });
    };

    // cursor[c * span + k]: where chunk c writes its next side of bucket k.
    std::vector<int32_t> cursor(chunks * span, 0);
    for_each_side_of_chunks([&](size_t c, size_t s) { cursor[c * span + bucket(s)] += 1; });
    // Bucket sizes summed over the chunks, their running sum, then where each
    // chunk starts inside each bucket: only the running sum is serial.
    std::vector<int32_t> &first = out.first;
    first.assign(span + 1, 0);
    for_blocks(span, kBlock, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k)
            for (size_t c = 0; c < chunks; ++c)
                first[k + 1] += cursor[c * span + k];
    });
    for (size_t k = 0; k < span; ++k)
        first[k + 1] += first[k];
    for_blocks(span, kBlock, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
            int32_t at = first[k];
            for (size_t c = 0; c < chunks; ++c) {
                const int32_t n = cursor[c * span + k];
                cursor[c * span + k] = at;
                at += n;
            }
        }
    });
    for_each_side_of_chunks([&](size_t c, size_t s) {
        out.order[(size_t) cursor[c * span + bucket(s)]++] = (int32_t) s;
    });
    for_blocks(span, kBlock, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k)
            order_bucket(pairs, out.order.data() + first[k], out.order.data() + first[k + 1]);
    });
    return out;
}

/// Calls group(begin, end) for each run of sides of one vertex pair among
/// order[begin, end), which holds whole pairs.
template <typename Group>
void for_each_pair(const SidePairs &pairs, const HostTable<int32_t> &order,
                   size_t begin, size_t end, Group &&group) {
    while (begin < end) {
        const SidePair &key = pairs[(size_t) order[begin]];
        size_t group_end = begin + 1;
        while (group_end < end && pairs[(size_t) order[group_end]] == key)
            ++group_end;
        group(begin, group_end);
        begin = group_end;
    }
}

/// Rows of a pair held by k sides: a boundary row for one, else one per pair of them.
int64_t rows_of_pair(size_t k) {
    return k == 1 ? 1 : (int64_t) k * ((int64_t) k - 1) / 2;
}

} // namespace

UniqueEdges find_unique_edges(const HostFaces &faces, IndexRange range) {
    const size_t num_faces = faces[0].size();
    require(num_faces <= (size_t) std::numeric_limits<int32_t>::max() / 3,
            "find_unique_edges(): too many faces.");
    SidePairs pairs(3 * num_faces);
    for_blocks(num_faces, kBlock, [&](size_t begin, size_t end) {
        for (size_t f = begin; f < end; ++f)
            for (size_t i = 0; i < 3; ++i) {
                const int32_t a = faces[i][f], b = faces[(i + 1) % 3][f];
                pairs[3 * f + i] = { std::min(a, b), std::max(a, b) };
            }
    });
    const OrderedSides sides = ordered_sides(pairs, range);

    // Rows per block of buckets, counted first: every block then writes its
    // rows at its own offset, and a pair held by very many faces is refused
    // before anything is allocated for it.
    const size_t buckets = sides.first.size() - 1, blocks = (buckets + kBlock - 1) / kBlock;
    auto sides_of = [&](size_t block) {
        const size_t k0 = block * kBlock, k1 = std::min(buckets, k0 + kBlock);
        return std::pair<size_t, size_t>((size_t) sides.first[k0], (size_t) sides.first[k1]);
    };
    std::vector<int64_t> offset(blocks + 1, 0);
    for_blocks(blocks, 1, [&](size_t begin, size_t end) {
        for (size_t block = begin; block < end; ++block) {
            auto [s0, s1] = sides_of(block);
            int64_t rows = 0;
            for_each_pair(pairs, sides.order, s0, s1,
                          [&](size_t g0, size_t g1) { rows += rows_of_pair(g1 - g0); });
            offset[block + 1] = rows;
        }
    });
    for (size_t block = 0; block < blocks; ++block)
        offset[block + 1] += offset[block];
    require(offset[blocks] <= std::numeric_limits<int32_t>::max(),
            "find_unique_edges(): too many edges.");
    // Five ints per edge on the host, and the mesh's device copy of them.
    require_fits("find_unique_edges(): ",
                 "the edges of face_indices (" + count_of((uint64_t) offset[blocks], "edge") + ")",
                 ByteSize::entries({ (uint64_t) offset[blocks] }, 2 * 5 * 4));

    UniqueEdges edges;
    for (auto *e : { &edges.v0, &edges.v1, &edges.face0, &edges.face1, &edges.opposite })
        e->resize((size_t) offset[blocks]);
    for_blocks(blocks, 1, [&](size_t begin, size_t end) {
        for (size_t block = begin; block < end; ++block) {
            auto [s0, s1] = sides_of(block);
            size_t row = (size_t) offset[block];
            auto emit = [&](int32_t side, int32_t face1) {
                const size_t f = (size_t) side / 3, i = (size_t) side % 3;
                edges.v0[row] = pairs[(size_t) side].a;
                edges.v1[row] = pairs[(size_t) side].b;
                edges.face0[row] = (int32_t) f;
                edges.face1[row] = face1;
                edges.opposite[row] = faces[(i + 2) % 3][f];
                ++row;
            };
            const HostTable<int32_t> &order = sides.order;
            for_each_pair(pairs, order, s0, s1, [&](size_t g0, size_t g1) {
                if (g1 - g0 == 1)
                    emit(order[g0], -1);
                for (size_t i = g0; i < g1; ++i)
                    for (size_t j = i + 1; j < g1; ++j)
                        emit(order[i], order[j] / 3);
            });
        }
    });
    return edges;
}

} // namespace mivo
