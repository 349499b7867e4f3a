// The "mesh" section: the Python class Mesh.
#include "python/annotations.h"
#include "python/bindings.h"
#include "python/dispatch.h"
#include "python/docs.h"

#include <mivo/mesh.h>

#include <drjit/python.h>
#include <nanobind/stl/string.h>

#include <type_traits>
#include <variant>

namespace mivo::python {

namespace {

using namespace nb::literals;

/// The texture coordinates that go with differentiable positions (either
/// kind), and with other positions (differentiable ones).
template <bool DiffPositions>
using DifferentiableUV =
    std::conditional_t<DiffPositions, std::variant<Array2fAD, Array2f>, Array2fAD>;

/// Face indices `value` as `Faces`: a (3, N) array of whole numbers. Dr.Jit
/// would truncate floating-point values without a word; integral ones are
/// taken.
template <typename Faces>
Faces convert_faces(nb::handle value, const Argument &arg) {
    Faces out;
    if (nb::try_cast<Faces>(value, out, false))
        return out;
    require_layout(value, arg, kFaceLayout);
    require_integral(value, arg, "faces take whole vertex indices");
    return convert_argument<Faces>(value, arg);
}

/// Constructor for positions or texture coordinates of the differentiable
/// family: the mesh is built from their detached values, then holds the
/// differentiable arrays themselves so that gradients reach the caller's.
/// Registered once for differentiable positions (`DiffPositions`, with either
/// kind of texture coordinates) and once for other positions with
/// differentiable texture coordinates, so that the signatures name both;
/// each declines the other's calls, and both decline unless one of the two
/// is differentiable and the other converts. The layouts of the positions
/// and faces are checked first, so that the typed constructor after these
/// only sees plausible arrays.
template <bool DiffPositions>
void init_differentiable(Mesh *self, Typed<Array3fT<!DiffPositions>> v, Unconverted<Array3i> f,
                         Typed<DifferentiableUV<DiffPositions>> uv, Unconverted<Array3i> f_uv,
                         bool verbose) {
    require_layout(v, { "Mesh()", "v" }, kArray3fLayout);
    const Array3i faces = convert_faces<Array3i>(f.value, { "Mesh()", "f" });
    const Array3i uv_faces = convert_faces<Array3i>(f_uv.value, { "Mesh()", "f_uv" });
    auto [v_is_diff, uv_is_diff] = dispatch_by_array_module(v, "Array3f", uv, "Array2f");
    if (v_is_diff != DiffPositions)
        throw nb::next_overload();
    Array3fAD v_diff;
    Array2fAD uv_diff;
    Array3f v_detached;
    Array2f uv_detached;
    bool converted = v_is_diff ? nb::try_cast(v, v_diff) : nb::try_cast(v, v_detached);
    converted =
        converted && (uv_is_diff ? nb::try_cast(uv, uv_diff) : nb::try_cast(uv, uv_detached));
    if (!converted)
        throw nb::next_overload();
    if (v_is_diff)
        v_detached = dr::detach<false>(v_diff);
    if (uv_is_diff)
        uv_detached = dr::detach<false>(uv_diff);

    new (self) Mesh(v_detached, faces, uv_detached, uv_faces, verbose);
    if (v_is_diff)
        self->set_vertex_positions(v_diff);
    if (uv_is_diff)
        self->set_vertex_uv(uv_diff);
}

void bind_methods(BoundClass<Mesh> &cls) {
    cls.def("build", &Mesh::build, MIVO_DOC("Mesh::build"));
    cls.def("set_transform", &Mesh::set_transform, "mat"_a, "set_left"_a = true,
            MIVO_DOC("Mesh::set_transform"));
    cls.def("append_transform", &Mesh::append_transform, "mat"_a, "append_left"_a = true,
            MIVO_DOC("Mesh::append_transform"));
    cls.def(
        "edge_indices",
        [](const Mesh &m) {
            return nb::typed<nb::tuple, Int, Int, Int, Int, Int>(nb::make_tuple(
                m.edge_v0(), m.edge_v1(), m.edge_face0(), m.edge_face1(), m.edge_opposite()));
        },
        "The mesh's unique-edge table, found at construction: a tuple of five Int\n"
        "arrays with one entry per edge: the smaller and the larger vertex index,\n"
        "a face that has the edge, a second face (-1 on a boundary) and the vertex\n"
        "of the first face off the edge.");
    cls.def(
        "secondary_edges",
        [](const Mesh &m) {
            const SecondaryEdgeInfo *edges = m.secondary_edge_info();
            return edges ? *edges : SecondaryEdgeInfo();
        },
        MIVO_DOC("Mesh::secondary_edge_info"));
    cls.def("__repr__", &Mesh::to_string);
}

void bind_properties(BoundClass<Mesh> &cls) {
    cls.def_prop_ro("num_vertices", &Mesh::num_vertices, MIVO_DOC("Mesh::num_vertices"));
    cls.def_prop_ro("num_faces", &Mesh::num_faces, MIVO_DOC("Mesh::num_faces"));
    cls.def_prop_rw("to_world", &Mesh::to_world, &Mesh::set_to_world, MIVO_DOC("Mesh::to_world"));
    cls.def_prop_rw("to_world_left", &Mesh::to_world_left, &Mesh::set_to_world_left,
                    MIVO_DOC("Mesh::to_world_left"));
    cls.def_prop_rw("to_world_right", &Mesh::to_world_right, &Mesh::set_to_world_right,
                    MIVO_DOC("Mesh::to_world_right"));
    cls.def_prop_rw("vertex_positions", &Mesh::vertex_positions, &Mesh::set_vertex_positions,
                    MIVO_DOC("Mesh::vertex_positions"));
    cls.def_prop_ro("vertex_positions_world", &Mesh::vertex_positions_world,
                    MIVO_DOC("Mesh::vertex_positions_world"));
    cls.def_prop_ro("vertex_normals", &Mesh::vertex_normals, MIVO_DOC("Mesh::vertex_normals"));
    cls.def_prop_rw("vertex_uv", &Mesh::vertex_uv, &Mesh::set_vertex_uv,
                    MIVO_DOC("Mesh::vertex_uv"));
    // Face indices carry no derivatives; Python sees them in the
    // differentiable family, natively they are plain integer arrays.
    cls.def_prop_rw(
        "face_indices", [](const Mesh &m) { return Array3iAD(m.face_indices()); },
        [](Mesh &m, Unconverted<Array3iAD> f) {
            m.set_face_indices(
                dr::detach<false>(convert_faces<Array3iAD>(f.value, { "Mesh.face_indices" })));
        },
        MIVO_DOC("Mesh::face_indices"));
    cls.def_prop_rw(
        "face_uv_indices", [](const Mesh &m) { return Array3iAD(m.face_uv_indices()); },
        [](Mesh &m, Unconverted<Array3iAD> f) {
            m.set_face_uv_indices(
                dr::detach<false>(convert_faces<Array3iAD>(f.value, { "Mesh.face_uv_indices" })));
        },
        MIVO_DOC("Mesh::face_uv_indices"));
    cls.def_prop_rw("use_face_normals", &Mesh::use_face_normals, &Mesh::set_use_face_normals,
                    MIVO_DOC("Mesh::use_face_normals"));
    cls.def_prop_rw("edges_enabled", &Mesh::edges_enabled, &Mesh::set_edges_enabled,
                    MIVO_DOC("Mesh::edges_enabled"));
}

} // namespace

void bind_mesh(nb::module_ &m) {
    BoundClass<Mesh> cls(m, "Mesh", MIVO_DOC("Mesh"));
    // One shared object per default, created at registration.
    nb::object no_uv = nb::cast(Array2f()), no_face_uv = nb::cast(Array3i());
    const char *doc = MIVO_DOC("Mesh::Mesh");
    cls.def(nb::init<>(), doc);
    cls.def("__init__", &init_differentiable<true>, "v"_a, "f"_a, "uv"_a = no_uv,
            "f_uv"_a = no_face_uv, "verbose"_a = false, doc);
    cls.def("__init__", &init_differentiable<false>, "v"_a, "f"_a, "uv"_a, "f_uv"_a = no_face_uv,
            "verbose"_a = false, doc);
    cls.def(nb::init<const Array3f &, const Array3i &, const Array2f &, const Array3i &, bool>(),
            "v"_a, "f"_a, "uv"_a = no_uv, "f_uv"_a = no_face_uv, "verbose"_a = false, doc);
    bind_methods(cls);
    bind_properties(cls);
}

} // namespace mivo::python
