// Host-side construction of a mesh's unique edges from a host copy of its faces.
#pragma once

#include <mivo/mesh.h>

#include <memory>
#include <utility>

namespace mivo {

/// Allocator whose vectors leave new elements of trivial types uninitialised:
/// the threads that fill a large table then also take its first-touch page
/// faults, instead of one thread zeroing it beforehand.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U> UninitialisedAllocator(const UninitialisedAllocator<U> &) {}
    template <typename U> void construct(U *p) { ::new ((void *) p) U; }
    template <typename U, typename... Args> void construct(U *p, Args &&...args) {
        ::new ((void *) p) U(std::forward<Args>(args)...);
    }
};

/// A host table whose every entry is written after it is sized.
template <typename T> using HostTable = std::vector<T, UninitialisedAllocator<T>>;

/// One row per unique edge: (v0 < v1 or equal, face0, face1 or -1, opposite vertex of face0).
struct UniqueEdges {
    HostTable<int32_t> v0, v1, face0, face1, opposite;
};

/// Evaluates `faces` and copies its components to the host; all three must
/// have the width of the first, which is read from each.
HostFaces copy_faces_to_host(const Array3i &faces);

IndexRange index_range(const HostFaces &faces);

/// Edges keyed by their (smaller, larger) vertex pair in ascending order. A
/// key held by one face gives a boundary edge; a key held by k faces gives
/// one edge per pair (i < j) of those faces, in the order the faces list it,
/// with the opposite vertex of face i. `range` is index_range(faces).
UniqueEdges find_unique_edges(const HostFaces &faces, IndexRange range);

} // namespace mivo
