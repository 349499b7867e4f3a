"""What help() shows of the module: docstrings whose backquoted names are real parameters
and fields, signatures whose defaults agree between the overloads of a call, and what the
docstrings state of the calls (ray limits, widths, refusals, units) checked against them."""
import ast
import re

import drjit as dr
import drjit.llvm as jit
import drjit.llvm.ad as ad
import numpy as np
import pytest

import mivo
from geometry_util import set_fields
from ray_span_util import check_limit, epc_field_options, square, stated_limit, surfels

# A backquoted identifier: a parameter, a field or another name of the module. Code in
# backquotes (`RayFlags.UV | RayFlags.Geometric`) is not a single identifier.
BACKQUOTED = re.compile(r"`(\w+)`")
CLASSES = {name: obj for name, obj in vars(mivo).items() if isinstance(obj, type)}


def callables():
    """(qualified name, owning class or None, function) of every function and method."""
    for name, obj in vars(mivo).items():
        if hasattr(obj, "__nb_signature__"):
            yield name, None, obj
    for name, cls in CLASSES.items():
        for attr, value in vars(cls).items():
            if hasattr(value, "__nb_signature__"):
                yield f"{name}.{attr}", cls, value


def other_docstrings():
    """(qualified name, docstring) of every class, property and enumeration member."""
    for name, cls in CLASSES.items():
        yield name, cls.__doc__ or ""
        for attr, value in vars(cls).items():
            if isinstance(value, property):
                yield f"{name}.{attr}", value.fget.__doc__ or ""
            elif isinstance(value, cls) and attr in getattr(cls, "__members__", {}):
                yield f"{name}.{attr}", value.__doc__ or ""


def parsed(signature):
    """The ast of a signature as the binding library writes it (defaults are \\0, \\1, ...
    placeholders; a property's getter has no name)."""
    text = re.sub(r"\\(\d+)", r"__default_\1", signature).replace("def (", "def getter(", 1)
    return ast.parse(text + ": ...").body[0]


def parameters(function):
    names = set()
    for signature, *_ in function.__nb_signature__:
        args = parsed(signature).args
        names |= {a.arg for a in args.posonlyargs + args.args + args.kwonlyargs}
    return names - {"self"}


def named_classes(function):
    """The module's classes a function's signatures name (argument and result types)."""
    text = " ".join(signature for signature, *_ in function.__nb_signature__)
    return {CLASSES[name] for name in re.findall(r"\bmivo\.(\w+)", text) if name in CLASSES}


def attributes(cls):
    return {name for klass in cls.__mro__ for name in vars(klass)}


def module_names():
    """Every name the module gives: classes and their members, functions and parameters."""
    names = {name for name in vars(mivo) if not name.startswith("_")}
    for cls in CLASSES.values():
        names |= attributes(cls)
    for _, _, function in callables():
        names |= parameters(function)
    return names


def test_a_call_names_only_its_parameters_and_the_fields_of_what_it_takes_and_returns():
    # A call's docstring names its parameters, the members of its own class and of the
    # records it takes and returns, and the module's classes; nothing else.
    module = {name for name in vars(mivo) if not name.startswith("_")}
    wrong = {}
    for name, owner, function in callables():
        known = parameters(function) | module
        for cls in named_classes(function) | ({owner} if owner else set()):
            known |= attributes(cls)
        unknown = set(BACKQUOTED.findall(function.__doc__ or "")) - known
        if unknown:
            wrong[name] = sorted(unknown)
    assert wrong == {}


def test_classes_fields_and_flags_name_only_what_the_module_has():
    known = module_names()
    wrong = {name: sorted(set(BACKQUOTED.findall(doc)) - known)
             for name, doc in other_docstrings() if set(BACKQUOTED.findall(doc)) - known}
    assert wrong == {}


def scalar_defaults(function):
    """{parameter: set of the Python scalar defaults its overloads show}."""
    shown = {}
    for signature, _, defaults in function.__nb_signature__:
        args = parsed(signature).args
        positional = args.posonlyargs + args.args
        pairs = list(zip(positional[len(positional) - len(args.defaults):], args.defaults))
        pairs += [(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None]
        for arg, default in pairs:
            index = re.fullmatch(r"__default_(\d+)", ast.unparse(default))
            value = defaults[int(index.group(1))] if index else None
            if isinstance(value, (bool, int, float, str)):
                shown.setdefault(arg.arg, set()).add((type(value), value))
    return shown


def test_every_overload_shows_the_default_the_call_takes():
    differing = {f"{name}({arg})": sorted(value for _, value in values)
                 for name, _, function in callables()
                 for arg, values in scalar_defaults(function).items() if len(values) > 1}
    assert differing == {}


def doc(name):
    """What help() shows of "Class", "Class.method" or "Class.property"."""
    owner, _, member = name.partition(".")
    obj = getattr(mivo, owner)
    if member:
        obj = vars(obj)[member]
        obj = obj.fget if isinstance(obj, property) else obj
    return obj.__doc__ or ""


def ray_bullet(start):
    """The sentence of the Ray docstring's list that begins with "- `start`"."""
    found = re.findall(rf"^- ({re.escape(start)}.*?\.)$", doc("Ray"), re.M | re.S)
    assert len(found) == 1, start
    return found[0]


def text_of(where):
    """A docstring, or a bullet of the Ray docstring ("Ray: - start")."""
    return ray_bullet(where[len("Ray: - "):]) if where.startswith("Ray: - ") else doc(where)


NEAR = r"skips? hits closer than {N} \|d\|"
FAR = r"not finite is traced to {N} \|d\|"
FAR_DISTANCE = r"not finite is applied as a distance of {N}"
TMAX_DISTANCE = r"`tmax` (?:is|as) a distance"
MESH_RAYS = ["Scene.intersect", "Scene.intersect (differentiable)", "Scene.shadow_test"]
EPC = ["Scene.trace_refl_epc", "Scene.trace_refl_epc_field"]
SURFEL_TRACED = ["SurfelScene.intersect", "SurfelScene.shadow_test",
                 "SurfelScene.composite_alpha", "SurfelScene.render"]
SURFEL_UNLIMITED = ["SurfelScene.composite_alpha_reference",
                    "SurfelScene.composite_alpha(single_launch=False)"]
SYMBOLIC = "Scene.trace_reflections(symbolic=True)"
NATIVE = "Scene.trace_reflections(symbolic=False)"

# Where a text states how far calls look along a ray, what it states ({N}: the limit it
# names), the kind of limit (see ray_span_util.check_limit) and the calls it describes.
RAY_LIMIT_CLAIMS = [
    ("Ray", r"`tmax` and every hit's `t`, are in units of \|d\|", "tmax |d|",
     MESH_RAYS + [SYMBOLIC, NATIVE, "Scene.accumulate_reflections"]
     + SURFEL_TRACED + SURFEL_UNLIMITED),
    ("Ray", r"\(the EPC calls read `tmax` as a distance\)", "tmax distance", EPC),
    ("Ray.tmax", r"\(the EPC calls: a distance\)", "tmax distance", EPC),
    ("Ray.tmax", r"most calls trace it to {N} \|d\|", "far |d|",
     MESH_RAYS + [SYMBOLIC, NATIVE] + SURFEL_TRACED),
    ("Ray.tmax", r"detached accumulate_reflections to a distance of {N}", "far distance",
     EPC + ["Scene.accumulate_reflections"]),
    ("Ray: - Scene.intersect", NEAR, "near", MESH_RAYS),
    ("Ray: - Scene.intersect", FAR, "far |d|", MESH_RAYS),
    ("Ray: - Scene.trace_reflections", r"closer than {N} \|d\| \(`symbolic` True\)", "near",
     [SYMBOLIC]),
    ("Ray: - Scene.trace_reflections", r"or {N} \|d\| \(False\)", "near", [NATIVE]),
    ("Ray: - Scene.trace_reflections", FAR, "far |d|",
     [SYMBOLIC, NATIVE, NATIVE + " (differentiable)"]),
    ("Ray: - Scene.trace_refl_epc", TMAX_DISTANCE, "tmax distance", EPC),
    ("Ray: - Scene.trace_refl_epc", FAR_DISTANCE, "far distance", EPC),
    ("Ray: - Scene.accumulate_reflections", r"distance of {N} by the detached flavour",
     "far distance", ["Scene.accumulate_reflections"]),
    ("Ray: - Scene.accumulate_reflections", r"traced to {N} \|d\| by the differentiable one",
     "far |d|", ["Scene.accumulate_reflections (differentiable)"]),
    ("Ray: - The SurfelScene queries", NEAR, "near",
     SURFEL_TRACED + SURFEL_UNLIMITED),
    ("Ray: - The SurfelScene queries", FAR, "far |d|", SURFEL_TRACED),
    ("Ray: - The SurfelScene queries", r"no limit in composite_alpha_reference and wherever "
     r"composite_alpha runs the reference compositor", "unlimited", SURFEL_UNLIMITED),
    ("Scene.intersect", NEAR, "near", MESH_RAYS[:2]),
    ("Scene.intersect", FAR, "far |d|", MESH_RAYS[:2]),
    ("Scene.shadow_test", NEAR, "near", ["Scene.shadow_test"]),
    ("Scene.shadow_test", FAR, "far |d|", ["Scene.shadow_test"]),
    ("Scene.trace_reflections", r"closer than {N} \|d\| \(`symbolic` True\)", "near",
     [SYMBOLIC]),
    ("Scene.trace_reflections", r"or {N} \|d\| \(False\)", "near", [NATIVE]),
    ("Scene.trace_reflections", FAR, "far |d|", [SYMBOLIC, NATIVE, NATIVE + " (differentiable)"]),
    ("Scene.trace_refl_epc", TMAX_DISTANCE, "tmax distance", ["Scene.trace_refl_epc"]),
    ("Scene.trace_refl_epc", FAR_DISTANCE, "far distance", ["Scene.trace_refl_epc"]),
    ("Scene.trace_refl_epc_field", TMAX_DISTANCE, "tmax distance",
     ["Scene.trace_refl_epc_field"]),
    ("Scene.trace_refl_epc_field", FAR_DISTANCE, "far distance",
     ["Scene.trace_refl_epc_field"]),
    ("Scene.accumulate_reflections", r"distance of {N} by the detached flavour",
     "far distance", ["Scene.accumulate_reflections"]),
    ("Scene.accumulate_reflections", r"traced to {N} \|d\| by the differentiable one",
     "far |d|", ["Scene.accumulate_reflections (differentiable)"]),
    ("SurfelScene.composite_alpha", r"sets no limit where the reference compositor runs",
     "unlimited", SURFEL_UNLIMITED[1:]),
    ("SurfelScene.composite_alpha_reference", r"not finite sets no limit", "unlimited",
     SURFEL_UNLIMITED[:1]),
] + [(call, NEAR, "near", [call]) for call in SURFEL_TRACED + SURFEL_UNLIMITED[:1]] + [
    (call, FAR, "far |d|", [call]) for call in SURFEL_TRACED]


@pytest.mark.parametrize("where, pattern, kind, calls", RAY_LIMIT_CLAIMS,
                         ids=[f"{w}: {p}" for w, p, _, _ in RAY_LIMIT_CLAIMS])
def test_a_stated_ray_limit_is_the_one_the_calls_apply(where, pattern, kind, calls):
    limit = stated_limit(text_of(where), pattern)
    for call in calls:
        check_limit(kind, limit, call)


def quoted_refusal(text):
    """The error text a docstring quotes as a refusal: ... refused ("...")."""
    match = re.search(r'(?:refused|requires it) \("([^"]+)"\)', " ".join(text.split()))
    assert match, text
    return match.group(1)


def surfel_ray_queries():
    """The SurfelScene methods that take rays, by their signatures."""
    return {name for name, value in vars(mivo.SurfelScene).items()
            if hasattr(value, "__nb_signature__")
            and any("ray: mivo.Ray" in s for s, *_ in value.__nb_signature__)}


@pytest.mark.parametrize("module", [jit, ad], ids=["detached", "differentiable"])
def test_the_surfel_queries_take_the_ray_widths_the_ray_docs_give(module):
    text = " ".join(doc("Ray").split())
    listed = re.search(r"The SurfelScene queries ([\w, ]+) count the rays by `o` and share a "
                       r"`d`, `tmax` or mask of one lane", text)
    assert listed, text
    names = set(re.split(r", | and ", listed.group(1)))
    assert names == surfel_ray_queries()
    refusal = quoted_refusal(text[listed.end():])
    scene = surfels(5.0)
    Ray = mivo.Ray if module is jit else mivo.RayAD
    two = module.Array3f([0, 0.5], [0, 0], [0, 0])
    for name in sorted(names):
        query = getattr(scene, name)
        # One shared direction, tmax and mask serve two rays: both hit the surfel.
        ray = Ray(two, module.Array3f(0, 0, 1), module.Float(10.0))
        result = query(ray, active=module.Bool(True))
        hits = result if name == "shadow_test" else result.alpha > 0
        assert dr.width(hits) == 2 and np.array(hits).tolist() == [True, True], name
        # A pinhole camera's shared origin is refused.
        with pytest.raises(RuntimeError) as error:
            query(Ray(module.Array3f(0, 0, 0), module.Array3f([0, 0.1], [0, 0], [1, 1])))
        assert str(error.value) == f"SurfelScene::{name}(): {refusal}"


@pytest.mark.parametrize("record", ["SurfelGeometry", "SurfelCloud"])
def test_a_surfel_array_of_one_lane_is_refused_as_the_docs_say(record):
    refusal = quoted_refusal(doc(f"{record}.__init__"))
    center = jit.Array3f([0, 1], [0, 0], [5, 5])
    one_lane = jit.Array3f(0.3, 0, 0)
    with pytest.raises(RuntimeError) as error:
        getattr(mivo, record)(center, one_lane, jit.Array3f([0, 0], [0.3, 0.3], [0, 0]))
    assert str(error.value) == f"{record}(): {refusal}"


# A transmitter 1 above the square z = 0 of ray_span_util.square (triangle 0: x > y) and
# a receiver 3 above it: the reflection at (0.5, -0.3, 0) lies on triangle 0, and the
# path's length is the distance from the transmitter's image to the receiver, 4.
TX, RX, PATH_LENGTH = (0.5, -0.3, 1.0), (0.5, -0.3, 3.0), 4.0


def epc_paths(form, module, ids):
    """(valid, path_length) of the path TX-RX over one reflection, `expected_prim_ids`
    being `ids`: from a ray towards the reflection point by trace_refl_epc ("search")
    or trace_refl_epc_field ("rays"), or from the transmitter ("transmitter")."""
    scene = square(0.0)
    if form == "search":
        options = mivo.ReflEpcOptions()
        options.expected_prim_ids = jit.Int(ids)
    else:
        options = epc_field_options(module)
        options.expected_prim_ids = jit.Int(ids)
        options.slot_plane_point = module.Array3f(0, 0, 0)
    if form == "transmitter":
        source = module.Array3f(*TX)
    else:
        source = mivo.Ray(jit.Array3f(*TX), jit.Array3f(0, 0, -1))
    call = scene.trace_refl_epc if form == "search" else scene.trace_refl_epc_field
    result = call(source, module.Array3f(*RX), 1, options)
    return bool(result.valid[0]), float(result.path_length[0])


EXPECTED_PRIM_IDS_CASES = [
    # (what the docs of expected_prim_ids say, form, flavour, ids, whether a path is found)
    ("negative, or the array empty: any", "search", jit, [-1], True),
    ("negative, or the array empty: any", "search", jit, [], True),
    ("negative, or the array empty: any", "rays", jit, [-1], True),
    ("negative, or the array empty: any", "rays", jit, [], True),
    ("the triangle the traced ray must hit there", "search", jit, [1], False),
    ("the triangle the traced ray must hit there", "rays", jit, [0], True),
    ("the triangle the traced ray must hit there", "rays", jit, [1], False),
    ("the triangle the reflection on the slot's plane lies on", "transmitter", jit, [0], True),
    ("the triangle the reflection on the slot's plane lies on", "transmitter", ad, [0], True),
    ("a negative id makes the lane's path invalid (`valid` False, `path_length` inf)",
     "transmitter", jit, [-1], False),
    ("a negative id makes the lane's path invalid (`valid` False, `path_length` inf)",
     "transmitter", ad, [-1], False),
    ("The detached flavour also requires the reflection point to lie on that triangle",
     "transmitter", jit, [1], False),
    ("The detached flavour also requires the reflection point to lie on that triangle",
     "transmitter", ad, [1], True),
]


@pytest.mark.parametrize("statement, form, module, ids, found", EXPECTED_PRIM_IDS_CASES)
def test_expected_prim_ids_mean_what_their_docs_say_in_each_form(statement, form, module,
                                                                  ids, found):
    assert statement in " ".join(doc("ReflEpcOptions.expected_prim_ids").split())
    valid, length = epc_paths(form, module, ids)
    assert valid == found
    assert length == pytest.approx(PATH_LENGTH, rel=1e-6) if found else length == np.inf


@pytest.mark.parametrize("module", [jit, ad], ids=["detached", "differentiable"])
def test_the_transmitter_form_refuses_empty_expected_prim_ids_as_documented(module):
    refusal = quoted_refusal(doc("ReflEpcOptions.expected_prim_ids"))
    assert "the transmitter form needs `expected_prim_ids`" in " ".join(
        doc("ReflEpcOptions").split())
    with pytest.raises(RuntimeError) as error:
        epc_paths("transmitter", module, [])
    assert str(error.value) == f"Scene::trace_refl_epc_field(): {refusal}"


@pytest.mark.parametrize("field, query", [("SurfelRender.depth", "render"),
                                          ("SurfelComposite.depth", "composite_alpha"),
                                          ("SurfelComposite.depth", "composite_alpha_reference")])
def test_surfel_depth_is_in_the_units_its_docs_give(field, query):
    assert "mean distance in units of |d|" in doc(field)
    # A surfel 5 away along a direction 2 long: its depth is 2.5 |d|.
    result = getattr(surfels(5.0), query)(mivo.Ray(jit.Array3f(0, 0, 0), jit.Array3f(0, 0, 2)))
    assert float(result.depth[0]) == pytest.approx(2.5, rel=1e-6)


def test_a_mesh_changed_after_add_mesh_leaves_the_scene_as_its_docs_say():
    assert "Changes to `mesh` after the call do not reach the scene, not even through " \
           "sync() or build()" in " ".join(doc("Scene.add_mesh").split())
    assert "changes to the mesh afterwards do not reach the scene" in " ".join(
        doc("Mesh").split())
    v = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]], np.float32)
    mesh = mivo.Mesh(jit.Array3f(v.T), jit.Array3i(np.array([[0, 1, 2], [0, 2, 3]]).T))
    scene = mivo.Scene()
    mesh_id = scene.add_mesh(mesh, dynamic=True)
    scene.build()
    ray = mivo.Ray(jit.Array3f(0.5, 0.5, 5), jit.Array3f(0, 0, -1))
    lift = ad.Matrix4f([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 2], [0, 0, 0, 1]])
    mesh.vertex_positions = ad.Array3f((v + [0, 0, 1]).T)
    mesh.set_transform(lift)
    for update in (scene.sync, scene.build):
        update()
        assert scene.intersect(ray).t[0] == pytest.approx(5, rel=1e-6)
    # What the docs name instead: the scene's own update calls.
    scene.update_mesh_vertices(mesh_id, jit.Array3f((v + [0, 0, 1]).T))
    scene.sync()
    assert scene.intersect(ray).t[0] == pytest.approx(4, rel=1e-6)
    scene.set_mesh_transform(mesh_id, lift)
    scene.sync()
    assert scene.intersect(ray).t[0] == pytest.approx(2, rel=1e-6)


def normal_incidence_power(sigma, wavelength, k):
    """Path gain a ray straight up deposits after reflecting at normal incidence off a
    square of conductivity `sigma` 10 above a transmitter, on a grid at z = -1."""
    scene, n = square(10.0), 2
    material = set_fields(mivo.Material(), eta_r=dr.full(jit.Float, 4.0, n),
                          sigma=dr.full(jit.Float, sigma, n), mu_r=dr.full(jit.Float, 1.0, n),
                          gain=dr.full(jit.Float, 1.0, n), valid=dr.full(jit.Bool, True, n))
    grid = set_fields(mivo.AccumGrid(), axis=2, position=-1.0, coord0_min=-1.0, coord0_max=1.0,
                      coord1_min=-1.0, coord1_max=1.0, resolution0=1, resolution1=1)
    options = set_fields(mivo.AccumOptions(), wavelength=wavelength, k=k)
    result = scene.accumulate_reflections(mivo.Ray(jit.Array3f(0, 0, 0), jit.Array3f(0, 0, 1)),
                                          jit.Array3f(0, 0, 0), grid, material, 1, options)
    return float(result.reflection_power[0])


def test_the_conductivity_term_takes_the_frequency_the_wavelength_docs_give():
    text = " ".join(doc("AccumOptions.wavelength").split())
    assert "omega = 2 pi c / wavelength" in text and "whatever `k`" in text
    assert "eta_r - j sigma / (omega epsilon_0)" in text
    c = stated_limit(text, r"c = {N} m/s")
    wavelength, sigma, epsilon_0 = 0.5, 0.05, 8.8541878128e-12
    # A wave number of another wavelength (0.1) changes the phase only.
    lossy = normal_incidence_power(sigma, wavelength, 2 * np.pi / 0.1)
    lossless = normal_incidence_power(0.0, wavelength, 2 * np.pi / 0.1)

    def reflectance(permittivity):  # at normal incidence, mu_r = 1
        root = np.sqrt(permittivity)
        return abs((1 - root) / (1 + root)) ** 2

    omega = 2 * np.pi * c / wavelength
    expected = reflectance(4.0 - 1j * sigma / (omega * epsilon_0)) / reflectance(4.0)
    assert abs(expected - 1) > 0.1  # the conductivity term matters here
    assert lossy / lossless == pytest.approx(expected, rel=1e-4)


@pytest.mark.parametrize("opacity_aware", [False, True])
def test_alpha_min_decides_hits_as_its_docs_say(opacity_aware):
    text = " ".join(doc("SurfelTraceOptions.alpha_min").split())
    assert ("a ray hits a surfel where its alpha, the opacity times the Gaussian weight "
            "exp(-(u^2 + v^2) / 2) at local coordinates (u, v), is at least alpha_min") in text
    assert "sqrt(2 ln(a / alpha_min)) standard deviations" in text
    # Opacity 0.5, alpha_min 0.1: alpha falls to alpha_min at the radius
    # sqrt(2 ln 5) standard deviations (0.3 each), the proxy's extent under
    # opacity-aware bounds.
    opacity, alpha_min, sigma = 0.5, 0.1, 0.3
    radius = sigma * np.sqrt(2 * np.log(opacity / alpha_min))
    cloud = mivo.SurfelCloud(jit.Array3f(0, 0, 5), jit.Array3f(sigma, 0, 0),
                             jit.Array3f(0, sigma, 0), jit.Float(opacity))
    scene = mivo.SurfelScene(cloud, set_fields(mivo.SurfelTraceOptions(), alpha_min=alpha_min,
                                               opacity_aware_proxy_bounds=opacity_aware))
    scene.build()
    x = np.array([0.995, 1.005]) * radius
    hit = scene.intersect(mivo.Ray(jit.Array3f(x, 0 * x, 0 * x), jit.Array3f(0, 0, 1)))
    assert np.array(hit.is_valid()).tolist() == [True, False]
    weight = np.exp(-0.5 * (x[0] / sigma) ** 2)
    assert float(hit.alpha[0]) == pytest.approx(opacity * weight, rel=1e-5)
