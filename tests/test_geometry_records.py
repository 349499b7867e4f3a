"""Ray records and the per-edge and scene-table records of the first registration step."""
import math

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import shares_variables

RAYS = [(mivo.Ray, jit), (mivo.RayAD, ad)]

# Class, (property, type) in member order, size methods of an empty record.
TABLE_RECORDS = [
    (mivo.SecondaryEdgeInfo,
     [("start", ad.Array3f), ("edge", ad.Array3f), ("normal0", ad.Array3f),
      ("normal1", ad.Array3f), ("opposite", ad.Array3f), ("is_boundary", ad.Bool)],
     ["size"]),
    (mivo.SceneEdgeInfo,
     [("start", ad.Array3f), ("edge", ad.Array3f), ("end", ad.Array3f), ("length", ad.Float),
      ("normal0", ad.Array3f), ("normal1", ad.Array3f), ("is_boundary", ad.Bool),
      ("shape_id", jit.Int), ("local_edge_id", jit.Int), ("global_edge_id", jit.Int)],
     ["size"]),
    (mivo.SceneEdgeTopology,
     [(name, jit.Int) for name in (
         "v0", "v1", "v0_global", "v1_global", "face0_local", "face1_local", "face0_global",
         "face1_global", "opposite_vertex0", "opposite_vertex1", "opposite_vertex0_global",
         "opposite_vertex1_global")],
     ["size"]),
    (mivo.SceneGeometry,
     [("vertices", ad.Array3f), ("faces", jit.Array3i), ("face_normal", ad.Array3f),
      ("shape_id", jit.Int), ("local_prim_id", jit.Int), ("global_prim_id", jit.Int)],
     ["vertex_count", "face_count"]),
]


def rows(array):
    """Values of a Dr.Jit array as a list with one entry per lane."""
    values = np.array(array)
    return (values.T if values.ndim == 2 else values).tolist()


def properties(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def test_registration_order_of_the_first_step():
    names = [name for name, value in vars(mivo).items() if isinstance(value, type)]
    assert names[:7] == ["Ray", "RayAD", "SecondaryEdgeInfo", "SceneEdgeInfo",
                         "SceneEdgeTopology", "SceneGeometry", "RayFlags"]


@pytest.mark.parametrize("cls, family", RAYS)
def test_default_ray(cls, family):
    ray = cls()
    assert properties(cls) == ["o", "d", "tmax"]
    assert type(ray.o) is family.Array3f and type(ray.tmax) is family.Float
    assert (rows(ray.o), rows(ray.d), rows(ray.tmax)) == ([[0, 0, 0]], [[0, 0, 1]], [math.inf])


@pytest.mark.parametrize("cls, family", RAYS)
def test_ray_tmax_is_as_wide_as_the_directions(cls, family):
    one, many = family.Array3f(1, 2, 3), family.Array3f([0, 1, 2], [0, 0, 0], [1, 1, 1])
    ray = cls(one, many)
    assert rows(ray.tmax) == [math.inf] * 3
    assert shares_variables(ray.o, one) and shares_variables(ray.d, many)
    assert dr.width(cls(many, one).tmax) == 1
    assert not dr.grad_enabled(cls(one, many).tmax)


@pytest.mark.parametrize("cls, family", RAYS)
def test_ray_converts_other_inputs(cls, family):
    ray = cls((1, 2, 3), [4, 5, 6])
    assert type(ray.o) is family.Array3f and rows(ray.d) == [[4, 5, 6]]
    other = jit if family is ad else ad
    assert type(cls(other.Array3f(1, 2, 3), other.Array3f(0, 0, 1)).o) is family.Array3f
    assert rows(cls(o=(1, 2, 3), d=(4, 5, 6)).d) == [[4, 5, 6]]
    with pytest.raises(TypeError):
        cls("origin", "direction")


@pytest.mark.parametrize("cls, family", RAYS)
def test_reversed(cls, family):
    ray = cls(family.Array3f([0, 1], [2, 3], [4, 5]), family.Array3f([1, 0], [0, 1], [0, 0]))
    ray.tmax = 2.5
    back = ray.reversed()
    assert type(back) is cls
    assert np.array_equal(np.array(back.d), -np.array(ray.d))
    assert shares_variables(back.o, ray.o) and back.tmax.index == ray.tmax.index
    twice = back.reversed()
    for name in ("o", "d", "tmax"):
        assert np.array_equal(np.array(getattr(twice, name)), np.array(getattr(ray, name)))
    assert rows(ray.d.x) == [1, 0]


def test_reversed_ray_is_differentiable():
    d = ad.Array3f([1, 2], [3, 4], [5, 6])
    dr.enable_grad(d)
    back = mivo.RayAD(ad.Array3f(0, 0, 0), d).reversed()
    dr.backward(dr.sum(back.d.x + 2 * back.d.z))
    assert np.array_equal(np.array(dr.grad(d)), [[-1, -1], [0, 0], [-2, -2]])


def test_ray_fields_are_shared_copies_and_assignments_convert():
    ray = mivo.Ray(jit.Array3f([1, 2], [3, 4], [5, 6]), jit.Array3f(0, 0, 1))
    first, second = ray.o, ray.o
    assert first is not second and shares_variables(first, second)
    first.x = jit.Float(9, 9)
    assert rows(ray.o.x) == [1, 2]
    ray.o = (7, 8, 9)
    assert type(ray.o) is jit.Array3f and rows(ray.o) == [[7, 8, 9]]
    ray.tmax = 4.0
    assert type(ray.tmax) is jit.Float and rows(ray.tmax) == [4.0]
    with pytest.raises(TypeError):
        ray.d = "up"
    assert rows(ray.d) == [[0, 0, 1]]


@pytest.mark.parametrize("cls, fields, sizes", TABLE_RECORDS)
def test_table_records_start_empty_and_are_read_only(cls, fields, sizes):
    record = cls()
    assert properties(cls) == [name for name, _ in fields]
    for name, kind in fields:
        value = getattr(record, name)
        assert type(value) is kind and dr.width(value) == 0
        with pytest.raises(AttributeError):
            setattr(record, name, value)
    assert [getattr(record, method)() for method in sizes] == [0] * len(sizes)


def test_secondary_edges_of_a_mesh_report_their_size():
    mesh = mivo.Mesh(jit.Array3f([0, 1, 0], [0, 0, 1], [0, 0, 0]), jit.Array3i(0, 1, 2))
    mesh.build()
    edges = mesh.secondary_edges()
    assert type(edges) is mivo.SecondaryEdgeInfo and edges.size() == 3
    assert shares_variables(edges.start, mesh.secondary_edges().start)
