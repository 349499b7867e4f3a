"""Diffraction records and constants: defaults, member order, registration order and
the conversions of their read-write properties."""
import math

import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo


def test_constants():
    values = {"MIVO_DFR_DIRECT": 1, "MIVO_DFR_KELLER": 2, "MIVO_DFR_SUFFIX_REFL": 4,
              "MIVO_DFR_HASH": 0, "MIVO_DFR_SOBOL": 1, "MIVO_DFR_MATCHED_ISO": 0}
    for name, value in values.items():
        assert type(getattr(mivo, name)) is int and getattr(mivo, name) == value


BLOCK = ["MIVO_DFR_DIRECT", "MIVO_DFR_KELLER", "MIVO_DFR_SUFFIX_REFL", "MIVO_DFR_HASH",
         "MIVO_DFR_SOBOL", "MIVO_DFR_MATCHED_ISO", "DfrGrid", "DfrOptions", "DfrCoherentOptions",
         "DfrMaterial", "DfrMaterialAD", "DfrCoherentUtdStates", "DfrCoherentUtdStatesAD",
         "DfrCoherentEdge", "DfrCoherentEdgeAD", "DfrCoherentCandidatePairs",
         "DfrCoherentCandidatePairsAD", "DfrStates", "DfrStatesAD", "DfrAccum", "DfrAccumAD",
         "DfrCoherentAccum", "DfrCoherentAccumAD", "DfrPathOptions", "DfrPaths", "DfrPathsAD"]


def test_registration_order():
    names = list(vars(mivo))
    positions = [names.index(n) for n in BLOCK]
    assert positions == sorted(positions)
    assert names.index("IntersectionAD") < positions[0]
    assert positions[-1] < names.index("SegmentVisibility")


def members(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


OPTION_DEFAULTS = {
    mivo.DfrGrid: dict(axis=2, position=0.0, coord0_min=0.0, coord0_max=0.0, coord1_min=0.0,
                       coord1_max=0.0, resolution0=0, resolution1=0, cell_area=1.0),
    mivo.DfrOptions: dict(wavelength=1.0, k=0.0, seed=0, samples=0, max_order=1,
                          direct_samples=0, keller_samples=0, suffix_samples=0, strategy_mask=3,
                          sample_sequence=0, receiver_model=0, collect_edge_use=False,
                          collect_debug_counts=False),
    mivo.DfrCoherentOptions: dict(
        wavelength=1.0, k=0.0, max_order=1, receiver_model=0, select_diffraction_point=True,
        prefilter_visibility=True, collect_debug_counts=False, omega=0.0, tx_pol_x=1.0,
        tx_pol_y=0.0, tx_pol_z=0.0, higher_probe_radius_scale=float(np.float32(0.6)),
        higher_probe_radius_min=0.5, higher_probe_radius_max=4.0, higher_filter_visibility=False),
    mivo.DfrPathOptions: dict(wavelength=1.0, k=0.0, seed=0, max_order=1, max_paths=0, max_rx=0,
                              strategy_mask=1, sample_count=0, return_geom=0, receiver_model=0),
}


@pytest.mark.parametrize("cls", OPTION_DEFAULTS, ids=lambda c: c.__name__)
def test_option_records_defaults_and_member_order(cls):
    expected = OPTION_DEFAULTS[cls]
    record = cls()
    assert members(cls) == list(expected)
    for name, value in expected.items():
        got = getattr(record, name)
        assert type(got) is type(value) and got == value, name


# Value records: member -> default (a scalar, or a tuple for a vector; complex 0 is 0j).
STATES = dict(count=0, edge_index=-1, edge_pos=(0, 0, 0), edge_dir=(0, 0, 0), edge_t_min=0.0,
              edge_t_max=0.0, n0=(0, 0, 0), n1=(0, 0, 0), prim0=-1, prim1=-1,
              exterior_angle=0.0, src=(0, 0, 0), src_power=0.0, wi=(0, 0, 0), d0=(0, 0, 0),
              prefix_depth=0)
ACCUM = dict(grid_cell_count=0, power=0.0, field_x=0j, field_y=0j, field_z=0j, direct_count=0,
             keller_count=0, suffix_count=0, vis_rejects=0, edge_vis_rejects=0, utd_rejects=0,
             edge_uses=0)
MATERIAL = dict(eta_r=1.0, sigma=0.0, mu_r=1.0, gain=1.0, valid=False)
PATHS = dict(capacity=0, count=0, valid=False, tx_id=-1, rx_id=-1, order=0, edge0=-1, edge1=-1,
             edge2=-1, delay=0.0, field_x=0j, field_y=0j, field_z=0j, p0=(0, 0, 0),
             p1=(0, 0, 0), p2=(0, 0, 0))
EDGE = dict(count=0, edge_index=-1, edge_pos=(0, 0, 0), edge_dir=(0, 0, 0), n0=(0, 0, 0),
            n_face_n=(0, 0, 0), wedge_n=0.0, edge_line_min=0.0, edge_line_max=0.0,
            adjacent_face0=-1, adjacent_face1=-1, ignore_prim_ids=None, ignore_k=0)
PAIRS = dict(count=0, visibility_filtered=0, prev_index=-1, edge_index=-1)
COHERENT_ACCUM = dict(grid_cell_count=0, direct_field_x=0j, direct_field_y=0j, direct_field_z=0j,
                      multi_field_x=0j, multi_field_y=0j, multi_field_z=0j, direct_count=0,
                      multi_count=0, visibility_reject_count=0, utd_reject_count=0)
COMPLEX_UTD = ["incident_field", "incident_normal_derivative", "r_face0", "r_face_n"] + [
    f"incident_{kind}vector_{c}" for kind in ("", "normal_derivative_") for c in "xyz"] + [
    "incident_jones_u", "incident_jones_v", "incident_derivative_jones_u",
    "incident_derivative_jones_v"]
UTD = dict(list(EDGE.items())[:9] + [("source_pos", (0, 0, 0))]
           + [(n, 0j) for n in COMPLEX_UTD]
           + [(f"incident_basis_{c}", (0, 0, 0)) for c in "uvk"]
           + [(f"face{f}_operator_m{i}", 0j) for f in "01" for i in ("00", "01", "10", "11")]
           + [(f"face{f}_{n}", v) for f in "01" for n, v in (("eta_r", 0.0), ("mu_r", 1.0),
                                                              ("sigma", 0.0), ("gain", 1.0),
                                                              ("use_fresnel", 0.0))]
           + [("select_stationary_point", 0.0), ("owner_code", 0), ("adjacent_face0", -1),
              ("adjacent_face1", -1), ("path_length_prefix", 0.0),
              ("first_interaction_pos", (0, 0, 0)), ("source_type_code", 0),
              ("prefix_reflection_depth", 0), ("intermediate_reflection_depth", 0),
              ("suffix_reflection_depth", 0), ("approximation_mode_code", 0), ("order", 1)])

VALUE_DEFAULTS = {"DfrStates": STATES, "DfrAccum": ACCUM, "DfrMaterial": MATERIAL, "DfrPaths": PATHS,
                  "DfrCoherentEdge": EDGE, "DfrCoherentCandidatePairs": PAIRS,
                  "DfrCoherentAccum": COHERENT_ACCUM, "DfrCoherentUtdStates": UTD}


def check_default(value, expected, module, name):
    if isinstance(expected, int) and not isinstance(expected, bool) and type(value) is int:
        assert value == expected, name  # a scalar member
    elif expected is None:
        assert type(value) is module.Int and len(value) == 0, name
    elif isinstance(expected, tuple):
        assert type(value) is module.Array3f and np.array_equal(np.array(value), [[0], [0], [0]])
    elif isinstance(expected, complex):
        assert type(value) is module.Complex2f, name
        assert len(value.real) == len(value.imag) == 1 and value.real[0] == value.imag[0] == 0
    else:
        assert len(value) == 1 and value[0] == expected, name
        kind = {bool: module.Bool, float: module.Float, int: module.Int}[type(expected)]
        assert type(value) is kind, name


@pytest.mark.parametrize("name", VALUE_DEFAULTS)
def test_value_records_defaults_and_member_order(name, module):
    cls = getattr(mivo, name + ("AD" if module is ad else ""))
    expected = VALUE_DEFAULTS[name]
    assert members(cls) == list(expected)
    record = cls()
    for member, value in expected.items():
        check_default(getattr(record, member), value, module, member)
    if name == "DfrCoherentUtdStates":
        assert len(expected) == 57


def test_properties_convert_and_share_variables():
    s = mivo.DfrStates()
    s.edge_pos = (1.0, 2.0, 3.0)
    assert type(s.edge_pos) is jit.Array3f and np.array_equal(np.array(s.edge_pos), [[1], [2], [3]])
    first, second = s.src_power, s.src_power
    assert first is not second and first.index == second.index
    first += 1  # a copy of the member, not a view
    assert s.src_power[0] == 0
    with pytest.raises(TypeError):
        s.edge_pos = "not an array"
    assert s.edge_pos.y[0] == 2
    s.count = 5
    with pytest.raises(TypeError):
        s.count = 2.5
    with pytest.raises(TypeError):
        s.count = 2 ** 31
    o = mivo.DfrOptions()
    for value in (1, 0):
        with pytest.raises(TypeError):
            o.collect_edge_use = value
    o.collect_edge_use = True
    o.wavelength = math.pi
    assert o.wavelength == float(np.float32(math.pi))
    p = mivo.DfrPathOptions()
    p.return_geom = 2
    assert p.return_geom == 2
    # A differentiable record takes arrays of either flavour, converting them.
    states = mivo.DfrStatesAD()
    states.src_power = jit.Float(1.5, 2.5)
    assert type(states.src_power) is ad.Float and list(states.src_power) == [1.5, 2.5]
