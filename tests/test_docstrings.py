"""What help() shows of the module: docstrings whose backquoted names are real parameters
and fields, and signatures whose defaults agree between the overloads of a call."""
import ast
import re

import mivo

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

