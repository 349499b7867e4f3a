// Host-side construction of a mesh's unique edges from a host copy of its faces.
#pragma once

#include <mivo/mesh.h>

namespace mivo {

/// One row per unique edge: (v0 < v1 or equal, face0, face1 or -1, opposite vertex of face0).
struct UniqueEdges {
    std::vector<int32_t> v0, v1, face0, face1, opposite;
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
