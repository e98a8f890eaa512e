#!/usr/bin/python3
"""restyle.py: rename the identifiers of a C++ tree to one naming style, using libclang.

Types and functions PascalCase, variables and parameters snake_case, non-public
data members snake_case_, public data members snake_case, constants and
enumerators kName, namespaces snake_case.  See README.md beside this file.
"""
import argparse
import collections
import ctypes
import json
import multiprocessing
import os
import re
import shlex
import sys
import time

sys.path.insert(0, '/usr/lib/python3/dist-packages')
import clang.cindex as ci  # noqa: E402

LIBCLANG = '/usr/lib/llvm-14/lib/libclang-14.so.1'
RESOURCE_DIR = '/usr/lib/llvm-14/lib/clang/14.0.6'
SOURCE_DIRS = ('src', 'backend', 'tests', 'bench')
SOURCE_EXTS = ('.cpp', '.cc', '.cxx', '.h', '.hpp', '.hh', '.ipp', '.inc')

K = ci.CursorKind

TYPE_KINDS = {K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.ENUM_DECL, K.CLASS_TEMPLATE,
              K.TYPEDEF_DECL, K.TYPE_ALIAS_DECL, K.TYPE_ALIAS_TEMPLATE_DECL,
              K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION, K.TEMPLATE_TYPE_PARAMETER,
              K.TEMPLATE_TEMPLATE_PARAMETER}
FUNC_KINDS = {K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE}
VAR_KINDS = {K.VAR_DECL, K.PARM_DECL}
DECL_KINDS = TYPE_KINDS | FUNC_KINDS | VAR_KINDS | {
    K.FIELD_DECL, K.ENUM_CONSTANT_DECL, K.NAMESPACE, K.TEMPLATE_NON_TYPE_PARAMETER}
REF_KINDS = {K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.MEMBER_REF, K.TYPE_REF, K.TEMPLATE_REF,
             K.NAMESPACE_REF, K.OVERLOADED_DECL_REF, K.VARIABLE_REF}
RECORD_KINDS = {K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.CLASS_TEMPLATE,
                K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION}
RECORD_KIND_NAMES = {k.name for k in RECORD_KINDS}
FUNCTION_SCOPE_KINDS = FUNC_KINDS | {K.CONSTRUCTOR, K.DESTRUCTOR, K.CONVERSION_FUNCTION,
                                     K.LAMBDA_EXPR}

# Names that the language, the standard library or a library look up by convention.
CONVENTION_FUNCS = {
    'begin', 'end', 'cbegin', 'cend', 'rbegin', 'rend', 'size', 'empty', 'data', 'swap',
    'get', 'main', 'what', 'to_json', 'from_json', 'format_as', 'hash_value', 'push_back', 'emplace_back', 'reserve', 'resize', 'front', 'back',
    'SetUp', 'TearDown', 'TestBody', 'SetUpTestSuite', 'TearDownTestSuite',
    'SetUpTestCase', 'TearDownTestCase', 'LLVMFuzzerTestOneInput', 'LLVMFuzzerInitialize',
}
CONVENTION_TYPES = {
    'value_type', 'size_type', 'difference_type', 'pointer', 'reference', 'const_reference',
    'const_pointer', 'iterator', 'const_iterator', 'iterator_category', 'iterator_concept',
    'element_type', 'key_type', 'mapped_type', 'allocator_type', 'is_transparent',
    'char_type', 'traits_type', 'type', 'hash', 'key_equal', 'hasher', 'reverse_iterator',
    'const_reverse_iterator', 'is_always_equal', 'propagate_on_container_move_assignment',
    'tuple_size', 'tuple_element', 'formatter', 'adl_serializer', 'convert',
}


# ---------------------------------------------------------------------------
# Case conversion

# Words whose mixed case is not a word boundary.
SPECIAL_WORDS = ['DPoP', 'OAuth', 'macOS', 'iOS']
WORD_RE = re.compile('|'.join(SPECIAL_WORDS) +
                     r'|[A-Z]{2,}s(?![a-z])|[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|[0-9]+')


def split_words(name):
    """Splits an identifier into words, keeping acronyms together (HTTPStatus -> HTTP, Status)."""
    words = []
    for part in re.split(r'_+', name):
        if not part:
            continue
        words += WORD_RE.findall(part)
    # Glue digits to the word before them (sha256, utf8, v2).
    out = []
    for w in words:
        if w.isdigit() and out:
            out[-1] += w
        else:
            out.append(w)
    return out


def to_snake(name):
    trail = name.endswith('_')
    core = name.rstrip('_')
    lead = len(name) - len(name.lstrip('_'))
    if re.fullmatch(r'[a-z][a-z0-9_]*', core):
        res = core
    else:
        res = '_'.join(w.lower() for w in split_words(core))
    return '_' * lead + res + ('_' if trail else '')


def to_pascal(name):
    core = name.strip('_')
    if re.fullmatch(r'[A-Z][A-Za-z0-9]*', core):
        return core
    if '_' in core and re.fullmatch(r'[A-Z0-9_]+', core):
        return ''.join(w.capitalize() for w in core.split('_') if w)
    words = split_words(core)
    return ''.join(w[0].upper() + w[1:] for w in words)


def to_k(name):
    core = name.strip('_')
    if re.fullmatch(r'k[A-Z][A-Za-z0-9]*', core):
        return core
    if '_' in core and re.fullmatch(r'[A-Z0-9_]+', core):  # ALL_CAPS: MAX_SIZE -> kMaxSize
        words = [w.capitalize() for w in core.split('_') if w]
    else:
        words = [w[0].upper() + w[1:] for w in split_words(core)]
    return 'k' + ''.join(words)


def is_snake(n):
    return re.fullmatch(r'[a-z][a-z0-9_]*', n) is not None


# ---------------------------------------------------------------------------
# libclang helpers

class CXSourceLocation(ctypes.Structure):
    _fields_ = [('ptr_data', ctypes.c_void_p * 2), ('int_data', ctypes.c_uint)]


_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = ci.conf.lib
        for fn in ('clang_getFileLocation', 'clang_getSpellingLocation'):
            f = getattr(_lib, fn)
            f.argtypes = [ci.SourceLocation, ctypes.POINTER(ctypes.c_void_p),
                          ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
                          ctypes.POINTER(ctypes.c_uint)]
            f.restype = None
        _lib.clang_getNumOverloadedDecls.argtypes = [ci.Cursor]
        _lib.clang_getNumOverloadedDecls.restype = ctypes.c_uint
        _lib.clang_getOverloadedDecl.argtypes = [ci.Cursor, ctypes.c_uint]
        _lib.clang_getOverloadedDecl.restype = ci.Cursor
        _lib.clang_getOverloadedDecl.errcheck = ci.Cursor.from_cursor_result
        _lib.clang_getOverriddenCursors.argtypes = [ci.Cursor, ctypes.POINTER(ctypes.POINTER(ci.Cursor)),
                                                    ctypes.POINTER(ctypes.c_uint)]
        _lib.clang_getOverriddenCursors.restype = None
        _lib.clang_disposeOverriddenCursors.argtypes = [ctypes.POINTER(ci.Cursor)]
        _lib.clang_disposeOverriddenCursors.restype = None
        raw = ctypes.CDLL(LIBCLANG)
        raw.clang_getFileName.argtypes = [ctypes.c_void_p]
        raw.clang_getFileName.restype = ci._CXString
        raw.clang_getCString.argtypes = [ci._CXString]
        raw.clang_getCString.restype = ctypes.c_char_p
        raw.clang_disposeString.argtypes = [ci._CXString]
        G['raw'] = raw
    return _lib


def loc_of(location, fn='clang_getFileLocation'):
    f = ctypes.c_void_p()
    line, col, off = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
    getattr(lib(), fn)(location, ctypes.byref(f), ctypes.byref(line), ctypes.byref(col),
                       ctypes.byref(off))
    if not f.value:
        return None, 0
    cache = G.setdefault('fcache', {})
    name = cache.get(f.value)
    if name is None:
        raw = G['raw']
        s = raw.clang_getFileName(f)
        name = cache[f.value] = os.path.realpath(raw.clang_getCString(s).decode())
        raw.clang_disposeString(s)
    return name, off.value


def usr_of(c):
    try:
        return c.get_usr() or ''
    except Exception:
        return ''


# ---------------------------------------------------------------------------
# Compile commands

def gcc_system_includes():
    return ['-isystem', '/usr/include/c++/12', '-isystem', '/usr/include/x86_64-linux-gnu/c++/12',
            '-isystem', '/usr/include/c++/12/backward']


def clang_args(entry):
    args = entry.get('arguments') or shlex.split(entry['command'])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ('-o', '-c', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if a.startswith('-W') or a.startswith('-f') and ('sanitize' in a or 'lto' in a) or \
                a in ('-MD', '-MMD', '-pipe'):
            continue
        if os.path.realpath(os.path.join(entry['directory'], a)) == os.path.realpath(
                os.path.join(entry['directory'], entry['file'])):
            continue
        out.append(a)
    return out + gcc_system_includes() + ['-resource-dir', RESOURCE_DIR, '-Wno-everything']


def load_tus(root, build):
    cc = json.load(open(os.path.join(root, build, 'compile_commands.json')))
    tus, seen = [], set()
    by_dir = {}
    for e in cc:
        path = os.path.realpath(os.path.join(e['directory'], e['file']))
        if path in seen or not path.startswith(root + '/'):
            continue
        seen.add(path)
        args = clang_args(e)
        tus.append((path, args, e['directory']))
        by_dir.setdefault(os.path.dirname(path), (args, e['directory']))
    # Sources that no compile command covers (optional targets, e.g. fuzzers):
    # parse them with the flags of a neighbour.
    extra = []
    any_args = tus[0][1:] if tus else None
    for d in SOURCE_DIRS:
        for dp, dns, fns in os.walk(os.path.join(root, d)):
            for fn in sorted(fns):
                p = os.path.realpath(os.path.join(dp, fn))
                if fn.endswith(('.cpp', '.cc', '.cxx')) and p not in seen:
                    a = by_dir.get(dp, any_args)
                    if a:
                        tus.append((p, a[0], a[1]))
                        extra.append(p)
    return tus, extra


def project_files(root, build):
    files = []
    for d in SOURCE_DIRS:
        for dp, dns, fns in os.walk(os.path.join(root, d)):
            for fn in fns:
                if fn.endswith(SOURCE_EXTS):
                    files.append(os.path.realpath(os.path.join(dp, fn)))
    return sorted(files)


# ---------------------------------------------------------------------------
# Per translation unit: collect declarations and references

G = {}  # per-worker globals


def worker_init(root, files):
    ci.Config.set_library_file(LIBCLANG)
    G['root'] = root
    G['files'] = set(files)
    G['index'] = ci.Index.create()
    lib()


def in_project(path):
    return path in G['files']


def scope_chain(c):
    names = []
    p = c.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT:
        names.append(p.spelling or '(anon)')
        p = p.semantic_parent
    return list(reversed(names))


def has_std_parent(c):
    p = c.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT:
        if p.kind == K.NAMESPACE and p.spelling in ('std', 'nlohmann', 'YAML', 'fmt', 'testing',
                                                     'httplib', 'CLI', 'tl'):
            return True
        p = p.semantic_parent
    return False


def is_constexpr_or_const(c):
    t = c.type
    if t.is_const_qualified():
        return True
    if t.kind in (ci.TypeKind.CONSTANTARRAY, ci.TypeKind.INCOMPLETEARRAY):
        if t.element_type.is_const_qualified():
            return True
    # constexpr shows in the tokens before the name.
    try:
        for tok in c.get_tokens():
            if tok.spelling == c.spelling:
                break
            if tok.spelling in ('constexpr', 'constinit'):
                return tok.spelling == 'constexpr'
    except Exception:
        pass
    return False


def static_storage(c):
    p = c.semantic_parent
    if p is None:
        return False
    if p.kind in (K.NAMESPACE, K.TRANSLATION_UNIT, K.LINKAGE_SPEC):
        return True
    if p.kind in RECORD_KINDS:
        return True  # VAR_DECL in a record is a static data member
    # function-local static
    return c.storage_class == ci.StorageClass.STATIC


def overridden(c):
    arr = ctypes.POINTER(ci.Cursor)()
    n = ctypes.c_uint()
    lib().clang_getOverriddenCursors(c, ctypes.byref(arr), ctypes.byref(n))
    out = []
    for i in range(n.value):
        x = ci.Cursor()
        ctypes.memmove(ctypes.byref(x), ctypes.byref(arr[i]), ctypes.sizeof(ci.Cursor))
        x._tu = c._tu
        out.append(x)
    if n.value:
        lib().clang_disposeOverriddenCursors(arr)
    return out


def external_override(c):
    """True when c overrides (directly or not) a virtual function declared outside the project."""
    todo = [c]
    seen = set()
    while todo:
        x = todo.pop()
        for o in overridden(x):
            u = usr_of(o)
            if u in seen:
                continue
            seen.add(u)
            f, _ = loc_of(o.location)
            if not f or not in_project(f):
                return True
            todo.append(o)
    return False


def specialises_external(c):
    try:
        t = ci.conf.lib.clang_getSpecializedCursorTemplate(c)
    except Exception:
        return False
    if t is not None:
        t._tu = c._tu
    if t is None or t.kind == K.NO_DECL_FOUND or not t.spelling:
        return False
    f, _ = loc_of(t.location)
    return not f or not in_project(f)


def template_of(c):
    """The template a specialisation or instantiation comes from, else c itself."""
    if c.kind in (K.FUNCTION_DECL, K.CXX_METHOD, K.CLASS_DECL, K.STRUCT_DECL, K.CONSTRUCTOR,
                  K.CONVERSION_FUNCTION, K.VAR_DECL, K.TYPE_ALIAS_DECL):
        try:
            t = ci.conf.lib.clang_getSpecializedCursorTemplate(c)
        except Exception:
            t = None
        if t is not None and t.kind != K.NO_DECL_FOUND and t.spelling:
            t._tu = c._tu
            f, _ = loc_of(t.location)
            if f and in_project(f):
                return t
    return c


def parent_record(c):
    p = c.semantic_parent
    return p if p is not None and p.kind in RECORD_KINDS else None


def enclosing_function_usr(c):
    p = c.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT:
        if p.kind in FUNCTION_SCOPE_KINDS:
            return usr_of(p)
        p = p.semantic_parent
    return ''


def classify(c):
    """Returns (category, new_name or None, note).  category names the rule."""
    name = c.spelling
    k = c.kind
    if not name or name.startswith('operator') or name.startswith('~'):
        return None
    if has_std_parent(c):
        return None
    rec = parent_record(c)
    if rec is not None and specialises_external(rec):
        return None  # members of std::hash<>, fmt::formatter<>, YAML::convert<> ...
    if k == K.NAMESPACE:
        return ('namespace', to_snake(name))
    if k in TYPE_KINDS:
        if name in CONVENTION_TYPES and (rec is not None or k in (K.TEMPLATE_TYPE_PARAMETER,)):
            return None
        if k in (K.CLASS_DECL, K.STRUCT_DECL) and specialises_external(c):
            return None
        if name in CONVENTION_TYPES and specialises_external(c):
            return None
        if k in (K.TEMPLATE_TYPE_PARAMETER, K.TEMPLATE_TEMPLATE_PARAMETER):
            return ('template parameter', to_pascal(name))
        return ('type', to_pascal(name))
    if k in FUNC_KINDS:
        if name in CONVENTION_FUNCS:
            return None
        if k == K.CXX_METHOD and external_override(c):
            return None
        return ('method' if rec is not None else 'function', to_pascal(name))
    if k == K.ENUM_CONSTANT_DECL:
        return ('enumerator', to_k(name))
    if k == K.TEMPLATE_NON_TYPE_PARAMETER:
        if re.fullmatch(r'[A-Z][A-Za-z0-9]*|k[A-Z][A-Za-z0-9]*', name):
            return None  # N, kSize: conventional for template values
        return ('template value parameter', to_snake(name))
    if k == K.PARM_DECL:
        return ('parameter', to_snake(name))
    if k == K.FIELD_DECL:
        if rec is None:
            return ('public field', to_snake(name))
        if c.access_specifier in (ci.AccessSpecifier.PRIVATE, ci.AccessSpecifier.PROTECTED):
            s = to_snake(name)
            return ('private field', s if s.endswith('_') else s + '_')
        return ('public field', to_snake(name.rstrip('_')) if False else to_snake(name))
    if k == K.VAR_DECL:
        const = is_constexpr_or_const(c)
        if const and static_storage(c):
            return ('constant', to_k(name))
        if const and re.fullmatch(r'k[A-Z][A-Za-z0-9]*', name):
            return None  # local constant already named kName
        if rec is not None and c.access_specifier in (ci.AccessSpecifier.PRIVATE,
                                                      ci.AccessSpecifier.PROTECTED):
            s = to_snake(name)
            return ('private static member', s if s.endswith('_') else s + '_')
        if rec is not None:
            return ('static member', to_snake(name))
        return ('variable', to_snake(name))
    return None


def text_at(path, off, n, cache={}):
    data = cache.get(path)
    if data is None:
        try:
            data = cache[path] = open(path, 'rb').read()
        except OSError:
            return None
    return data[off:off + n].decode('utf-8', 'replace')


def name_location(c, name):
    """(file, offset) where c's name is spelled, or (None, why)."""
    for fn in ('clang_getFileLocation', 'clang_getSpellingLocation'):
        f, off = loc_of(c.location, fn)
        if f and in_project(f) and text_at(f, off, len(name)) == name:
            return f, off
    f, off = loc_of(c.location, 'clang_getFileLocation')
    return None, (f, off)


def process_tu(job):
    path, args, directory = job
    t0 = time.time()
    os.chdir(directory)
    G['fcache'] = {}  # CXFile pointers are only valid within one TU
    res = {'decls': {}, 'refs': [], 'unresolved': [], 'diag': [], 'static_fns': [],
           'implicit_member_refs': [], 'file': path, 'macro_refs': [], 'covered': [], 'external': [], 'bases': [], 'type_refs': [],
           'fwd_only': []}
    try:
        tu = G['index'].parse(path, args=args,
                              options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    except Exception as e:  # noqa: BLE001
        res['diag'].append('parse failed: %s' % e)
        return res
    for d in tu.diagnostics:
        if d.severity >= ci.Diagnostic.Error:
            res['diag'].append(str(d))
    decls = res['decls']

    def note_decl(c, fn_usr):
        u = usr_of(c)
        if not u or not c.spelling:
            return
        name = c.spelling
        if c.kind in RECORD_KINDS or c.kind in (K.ENUM_DECL, K.FUNCTION_DECL, K.VAR_DECL):
            res['fwd_only'].append((u, bool(c.is_definition())))
            for other in (c.canonical, c.get_definition()):
                if other is not None:
                    of, _ = loc_of(other.location)
                    if of and not in_project(of):
                        res['external'].append(u)
        f, off = name_location(c, name)
        if f is None:
            return
        key = (f, off)
        if key in decls.get(u, {}).get('locs', {}):
            return
        ent = decls.get(u)
        if ent is None:
            cl = classify(c)
            ent = decls[u] = {'name': name, 'kind': c.kind.name, 'cls': cl, 'locs': {},
                              'scope': scope_chain(c), 'parent': usr_of(c.semantic_parent)
                              if c.semantic_parent else '',
                              'pkind': c.semantic_parent.kind.name if c.semantic_parent else '',
                              'fn': fn_usr if c.kind in (K.VAR_DECL, K.PARM_DECL) else ''}
        ent['locs'][key] = 1

    def walk(c, fn_usr, recs, depth=0):
        for ch in c.get_children():
            f, _ = loc_of(ch.location)
            if depth == 0 and (not f or not in_project(f)):
                continue
            k = ch.kind
            cur_fn = fn_usr
            cur_recs = recs
            if k in DECL_KINDS or k in (K.CONSTRUCTOR, K.DESTRUCTOR, K.CONVERSION_FUNCTION):
                if f and in_project(f):
                    if k in DECL_KINDS:
                        note_decl(ch, fn_usr)
                    if k in FUNCTION_SCOPE_KINDS:
                        cur_fn = usr_of(ch)
                        if k == K.CXX_METHOD and ch.is_static_method():
                            res['static_fns'].append(cur_fn)
                        p = ch.semantic_parent
                        if p is not None and p.kind in RECORD_KINDS:
                            cur_recs = recs + (usr_of(p),)
                    if k in RECORD_KINDS:
                        cur_recs = recs + (usr_of(ch),)
            if k == K.CXX_BASE_SPECIFIER and recs:
                b = ch.referenced
                if b is not None:
                    res['bases'].append((recs[-1], usr_of(template_of(b))))
            if k == K.LAMBDA_EXPR:
                cur_fn = fn_usr  # lambda bodies belong to the enclosing function scope
            if k in REF_KINDS:
                note_ref(ch, fn_usr, recs)
            walk(ch, cur_fn, cur_recs, depth + 1)

    def note_ref(c, fn_usr, recs):
        name = c.spelling
        if c.kind in (K.TYPE_REF, K.TEMPLATE_REF, K.NAMESPACE_REF, K.MEMBER_REF, K.VARIABLE_REF):
            # spelling is qualified for TYPE_REF ("struct ns::Foo"); use the referenced name
            r = c.referenced
            if r is None:
                return
            name = r.spelling
        targets = []
        if c.kind == K.OVERLOADED_DECL_REF:
            n = lib().clang_getNumOverloadedDecls(c)
            for i in range(n):
                d = lib().clang_getOverloadedDecl(c, i)
                if d is not None:
                    targets.append(d)
        else:
            r = c.referenced
            if r is not None:
                targets.append(r)
        # a call of a template specialisation refers to the template's declaration
        targets = [template_of(t) for t in targets]
        if not name:
            return
        f, off = name_location(c, name)
        if f is None:
            ff, fo = off
            if ff and in_project(ff) and targets:
                res['macro_refs'].append((ff, fo, name, [usr_of(t) for t in targets]))
            return
        if not targets:
            res['unresolved'].append((f, off, name, c.kind.name))
            return
        usrs = []
        for t in targets:
            tf, _ = loc_of(t.location)
            if tf and in_project(tf):
                usrs.append(usr_of(t))
                if t.kind.name not in ('CONSTRUCTOR', 'DESTRUCTOR'):
                    pass
        res['covered'].append((f, off))
        for t in targets:
            if usr_of(t) not in usrs:
                res['external'].append(usr_of(t))
        if not usrs:
            return
        res['refs'].append((f, off, name, usrs))
        if recs and c.kind in (K.TYPE_REF, K.TEMPLATE_REF):
            res['type_refs'].append((f, off, name, usrs[0], recs))
        if c.kind in (K.MEMBER_REF_EXPR, K.DECL_REF_EXPR, K.OVERLOADED_DECL_REF) and fn_usr:
            # maybe implicit this->member, or an unqualified name (checked later)
            if True:
                res['implicit_member_refs'].append((f, off, name, usrs[0], fn_usr))

    walk(tu.cursor, '', ())
    # Declarations of functions: also note the definition/declaration pairs via canonical USR
    res['time'] = time.time() - t0
    return res


# ---------------------------------------------------------------------------
# Main


def load_overrides(path):
    ov = {}
    if not path:
        return ov
    for line in open(path):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        old, new = [x.strip() for x in line.split('=', 1)]
        ov[old] = new
    return ov


def lookup_override(ov, scope, name):
    q = scope + [name]
    for i in range(len(q)):
        key = '::'.join(q[i:])
        if key in ov:
            return ov[key]
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--root', required=True)
    ap.add_argument('--build', default='build')
    ap.add_argument('--overrides', default=None)
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--dry-run', action='store_true')
    ap.add_argument('--report', default=None, help='write the report here (default ROOT/../restyle-report.txt)')
    ap.add_argument('--cache', default=None,
                    help='keep parse results here; reused while the tree and the parser are unchanged')
    ap.add_argument('--only', default=None, help='parse only TUs whose path contains this (debug)')
    opts = ap.parse_args()
    root = os.path.realpath(opts.root)
    t0 = time.time()
    ci.Config.set_library_file(LIBCLANG)
    files = project_files(root, opts.build)
    tus, extra = load_tus(root, opts.build)
    if opts.only:
        tus = [t for t in tus if opts.only in t[0]]
    overrides = load_overrides(opts.overrides)
    print('restyle: %d translation units (%d not in compile_commands), %d project files'
          % (len(tus), len(extra), len(files)), flush=True)

    decls = {}
    refs = []
    covered = set()
    external = set()   # USRs declared outside the project (seen from some TU)
    fwd = {}           # record USR -> whether a definition was seen in the project
    unresolved = []
    macro_refs = []
    static_fns = set()
    bases = collections.defaultdict(set)
    type_refs = []
    implicit = []
    diags = []
    results = None
    if opts.cache:
        import hashlib
        import pickle
        h = hashlib.sha256()
        h.update(open(os.path.abspath(__file__), 'rb').read().split(b'\n# ' + b'Main\n')[0])
        for p in files:
            h.update(p.encode() + b'\0' + open(p, 'rb').read())
        h.update(repr(tus).encode())
        key = h.hexdigest()
        try:
            cached = pickle.load(open(opts.cache, 'rb'))
            if cached.get('key') == key:
                results = cached['results']
                print('restyle: parse results from the cache %s' % opts.cache)
        except (OSError, EOFError, pickle.UnpicklingError):
            pass
    if results is None:
        results = []
        with multiprocessing.Pool(opts.jobs, worker_init, (root, files)) as pool:
            for i, r in enumerate(pool.imap_unordered(process_tu, tus)):
                results.append(r)
                print('  [%d/%d] %s %.1fs' % (i + 1, len(tus), os.path.relpath(r['file'], root),
                                              r.get('time', 0)), flush=True)
        if opts.cache:
            pickle.dump({'key': key, 'results': results}, open(opts.cache, 'wb'))
    if True:
        for r in results:
            if False:
                print('  [%d/%d] %s %.1fs' % (i + 1, len(tus), os.path.relpath(r['file'], root),
                                          r.get('time', 0)), flush=True)
            for d in r['diag'][:5]:
                diags.append('%s: %s' % (os.path.relpath(r['file'], root), d))
            for u, ent in r['decls'].items():
                cur = decls.get(u)
                if cur is None:
                    decls[u] = ent
                else:
                    cur['locs'].update(ent['locs'])
                    if cur['cls'] != ent['cls']:
                        # seen differently from two TUs: the safe choice is to keep it
                        if cur['cls'] is None or ent['cls'] is None:
                            cur['cls'] = None
            refs += r['refs']
            covered.update(r['covered'])
            external.update(r['external'])
            for u, defined in r['fwd_only']:
                fwd[u] = fwd.get(u, False) or defined
            unresolved += r['unresolved']
            macro_refs += r['macro_refs']
            implicit += r['implicit_member_refs']
            static_fns.update(r['static_fns'])
            for d, b in r['bases']:
                bases[d].add(b)
            type_refs += r['type_refs']
    t_parse = time.time() - t0

    report = []

    def rep(s):
        report.append(s)

    # ---- decide the new name of every declaration
    decisions = {}  # usr -> new name
    hidden = []
    kept_external = []
    counts = collections.Counter()
    used_overrides = set()
    for u, ent in decls.items():
        ov = lookup_override(overrides, ent['scope'], ent['name'])
        if ov is not None:
            used_overrides.add(ov)
            if ov != 'keep' and ov != ent['name']:
                decisions[u] = ov
                counts['override'] += 1
            continue
        cl = ent['cls']
        if not cl:
            continue
        if u in external:
            kept_external.append(ent['name'])
            continue
        if ent['kind'] in RECORD_KIND_NAMES and not fwd.get(u, True):
            kept_external.append(ent['name'] + ' (declared, never defined here)')
            continue
        cat, new = cl
        if new and new != ent['name']:
            decisions[u] = new
            counts[cat] += 1

    # One old name, one kind: renames are a function of the old name, so overloads, overrides,
    # declarations and definitions agree.  Check that, and flag the rare exception.
    by_name = collections.defaultdict(set)
    for u, new in decisions.items():
        by_name[(decls[u]['name'], decls[u]['kind'])].add(new)

    # ---- collisions: in one scope, two different declarations that end with one name
    scope_names = collections.defaultdict(lambda: collections.defaultdict(set))
    for u, ent in decls.items():
        new = decisions.get(u, ent['name'])
        kind = ent['kind']
        group = 'func' if kind in ('FUNCTION_DECL', 'CXX_METHOD', 'FUNCTION_TEMPLATE') else kind
        if kind in ('VAR_DECL', 'PARM_DECL') and ent['fn']:
            sc = 'fn:' + ent['fn']
        else:
            sc = ent['parent']
            if '@aN' in sc or sc.startswith('c:') and '.cpp@' in sc:
                sc += '|' + next(iter(ent['locs']))[0]  # file-local scopes differ per file
        scope_names[sc][new].add((ent['name'], group))
    collisions = []
    for sc, names in scope_names.items():
        for new, olds in names.items():
            groups = {g for _, g in olds}
            oldnames = {o for o, _ in olds}
            if len(olds) > 1 and (len(groups) > 1 or len(oldnames) > 1):
                if groups <= {'PARM_DECL', 'VAR_DECL'} and len(oldnames) == 1:
                    continue  # one name declared in two sibling blocks / declarations
                collisions.append((sc, new, sorted(olds)))
    # ---- a type and a function (or a value) of one name where one scope encloses the other
    # (a function `network_error` in a test's anonymous namespace becoming `NetworkError`, the
    # name of a type of the enclosing namespace) hide each other: report.
    def group_of(kind):
        if kind in {k.name for k in TYPE_KINDS}:
            return 'type'
        if kind in ('FUNCTION_DECL', 'CXX_METHOD', 'FUNCTION_TEMPLATE'):
            return 'function'
        if kind == 'NAMESPACE':
            return 'namespace'
        return 'value'
    by_new = collections.defaultdict(list)
    for u, ent in decls.items():
        if ent['fn'] or ent['kind'] in ('TEMPLATE_TYPE_PARAMETER', 'TEMPLATE_NON_TYPE_PARAMETER',
                                        'TEMPLATE_TEMPLATE_PARAMETER', 'PARM_DECL'):
            continue
        by_new[decisions.get(u, ent['name'])].append((tuple(ent['scope']), group_of(ent['kind']),
                                                     ent, u in decisions))
    for new, lst in by_new.items():
        if len(lst) < 2:
            continue
        seen_pairs = set()
        for sa, ga, ea, ra in lst:
            for sb, gb, eb, rb in lst:
                if ga == gb or not (ra or rb) or len(sa) > len(sb) or sb[:len(sa)] != sa:
                    continue
                if 'namespace' in (ga, gb):
                    continue  # `ns::` looks up namespaces and types only
                # sa encloses (or is) sb.  Methods hiding a type of an enclosing scope are
                # handled by qualifying the type's uses in the class.
                if ga == 'type' and eb['pkind'] in RECORD_KIND_NAMES:
                    continue
                if sa == sb:
                    continue  # same scope: listed under COLLISIONS
                key = ('::'.join(sa + (ea['name'],)), '::'.join(sb + (eb['name'],)))
                if key in seen_pairs:
                    continue
                seen_pairs.add(key)
                hidden.append('%s: %s (%s) and %s (%s)' % (new, key[0], ga, key[1], gb))

    # ---- names captured by a local of the same new name (a parameter `baseURL` renamed to
    # `base_url` in a method that uses the member `base_url`): members get `this->`, the rest
    # is reported.
    edits = {}  # (file, off) -> (old, new)
    fn_new_locals = collections.defaultdict(set)
    for u, ent in decls.items():
        if ent['kind'] in ('VAR_DECL', 'PARM_DECL') and ent['fn']:
            fn_new_locals[ent['fn']].add(decisions.get(u, ent['name']))
    this_prefix = set()
    captured = []
    for f, off, name, u, fu in implicit:
        ent = decls.get(u)
        if ent is None or ent['fn']:
            continue  # unknown, or itself a local
        if qualified_at(f, off):
            continue
        new = decisions.get(u, name)
        if new not in fn_new_locals.get(fu, ()):
            continue
        if ent['pkind'] in RECORD_KIND_NAMES and ent['kind'] in (
                'FIELD_DECL', 'VAR_DECL', 'CXX_METHOD', 'FUNCTION_TEMPLATE') and fu not in static_fns:
            this_prefix.add((f, off))
        else:
            captured.append('%s:%d: %s (now %s) would be hidden by a local of that name' % (
                os.path.relpath(f, root), line_of(open(f, 'rb').read(), off), name, new))

    # ---- edits from declarations and references
    unsure = []
    text_fixed = 0
    decisions_by_scope_name = {}
    for u, new in decisions.items():
        if decls[u]['kind'] in ('NAMESPACE',) or decls[u]['kind'] in RECORD_KIND_NAMES:
            decisions_by_scope_name[decls[u]['name']] = new
    for u, new in decisions.items():
        ent = decls[u]
        for (f, off) in ent['locs']:
            edits[(f, off)] = (ent['name'], new)
    ambiguous_refs = []
    for f, off, name, usrs in refs:
        news = {decisions.get(u, name) for u in usrs if u in decls} or {name}
        if len(news) > 1:
            ambiguous_refs.append((f, off, name, sorted(news)))
            continue
        new = news.pop()
        if new != name:
            edits[(f, off)] = (name, new)
    # apply this-> prefixes after collecting (an edit key may not exist yet)
    for f, off, name, u, fu in implicit:
        if (f, off) in this_prefix:
            old, new = edits.get((f, off), (name, decisions.get(u, name)))
            edits[(f, off)] = (old, 'this->' + new)

    # ---- a method renamed to the name of a type that its class uses (`Error error()` ->
    # `Error Error()`) changes the meaning of that name in the class: qualify those uses.
    methods_of = collections.defaultdict(set)
    for u, ent in decls.items():
        if ent['kind'] in ('CXX_METHOD', 'FUNCTION_TEMPLATE') and ent['pkind'] in RECORD_KIND_NAMES:
            methods_of[ent['parent']].add(decisions.get(u, ent['name']))

    def member_names(rec, seen=None):
        seen = seen if seen is not None else set()
        if rec in seen:
            return set()
        seen.add(rec)
        out = set(methods_of.get(rec, ()))
        if rec.startswith('c:@N@testing@'):
            out |= GTEST_MEMBERS  # members of gtest's base classes hide free functions
        for b in bases.get(rec, ()):
            out |= member_names(b, seen)
        ent = decls.get(rec)
        if ent is not None and ent['pkind'] in RECORD_KIND_NAMES:
            out |= member_names(ent['parent'], seen)  # a nested class sees its outer class
        return out
    qualified = 0

    def qualify(f, off, name, ent, new):
        nonlocal qualified
        scope = [decisions_by_scope_name.get(x, x) for x in ent['scope'] if x != '(anon)']
        if not scope:
            unsure.append('%s:%d: %s is hidden by a method of that name; qualify it by hand'
                          % (os.path.relpath(f, root), line_of(open(f, 'rb').read(), off), new))
            return
        edits[(f, off)] = (name, '::'.join(scope + [new]))
        qualified += 1

    for f, off, name, u, recs in type_refs:
        ent = decls.get(u)
        if ent is None or qualified_at(f, off):
            continue
        new = decisions.get(u, name)
        if not any(new in member_names(r) for r in recs):
            continue
        qualify(f, off, name, ent, new)

    # the same for free functions called unqualified from a class that now has a method of
    # that name (`Config load() { return Load(...); }`)
    for f, off, name, u, fu in implicit:
        ent = decls.get(u)
        if ent is None or ent['fn'] or ent['pkind'] in RECORD_KIND_NAMES or \
                ent['kind'] not in ('FUNCTION_DECL', 'FUNCTION_TEMPLATE'):
            continue
        cls = re.split(r'@F@|@FT@', fu)[0]
        if cls == fu or qualified_at(f, off):
            continue
        new = decisions.get(u, name)
        if new in member_names(cls):
            qualify(f, off, name, ent, new)

    # ---- references that libclang could not resolve (dependent code): by unique member name
    renamed_by_old = collections.defaultdict(set)
    for u, new in decisions.items():
        renamed_by_old[decls[u]['name']].add(new)
    kept_names = {ent['name'] for u, ent in decls.items() if u not in decisions}
    for f, off, name, kind in unresolved:
        if (f, off) in edits:
            continue
        news = renamed_by_old.get(name)
        if not news:
            continue
        if len(news) == 1 and name not in kept_names:
            edits[(f, off)] = (name, next(iter(news)))
            text_fixed += 1
        else:
            unsure.append('%s:%d: unresolved %s %s -> one of %s' % (
                os.path.relpath(f, root), off, kind, name, sorted(news)))
    # references spelled inside the body of a project macro: rename in the macro body
    macros = find_macros(files)
    macro_renames = collections.defaultdict(set)  # (macro name) -> {(old, new)}
    for f, off, name, usrs in macro_refs:
        news = {decisions.get(u, name) for u in usrs}
        if news == {name}:
            continue
        m = re.match(rb'[A-Za-z_]\w*', open(f, 'rb').read()[off:off + 200])
        mname = m.group(0).decode() if m else '?'
        if mname in macros and len(news) == 1:
            macro_renames[mname].add((name, next(iter(news))))
        elif not re.fullmatch(r'[A-Z_][A-Z0-9_]+', mname):
            continue  # implicit code (a defaulted operator==): nothing spelled there
        else:
            unsure.append('%s:%d: reference to %s inside a macro expansion (%s), renamed to %s'
                          % (os.path.relpath(f, root), line_of(open(f, 'rb').read(), off), name,
                             mname, sorted(news)))
    for mname, pairs in macro_renames.items():
        olds = {}
        for old, new in pairs:
            olds.setdefault(old, set()).add(new)
        for (f, start, end) in macros[mname]:
            body = open(f, 'rb').read()[start:end]
            for old, news in olds.items():
                if len(news) > 1:
                    unsure.append('macro %s: %s renamed to several names %s' % (mname, old, sorted(news)))
                    continue
                for m in re.finditer(rb'(?<![\w#])' + old.encode() + rb'(?!\w)', body):
                    edits[(f, start + m.start())] = (old, next(iter(news)))
                    text_fixed += 1

    # ---- text pass: designated initialisers `.Field =` and members in dependent code
    field_news = collections.defaultdict(set)
    for u, new in decisions.items():
        if decls[u]['kind'] == 'FIELD_DECL':
            field_news[decls[u]['name']].add(new)
    member_news = collections.defaultdict(set)
    for u, new in decisions.items():
        if decls[u]['kind'] in ('FIELD_DECL', 'CXX_METHOD', 'FUNCTION_TEMPLATE'):
            member_news[decls[u]['name']].add(new)
    member_kept = {ent['name'] for u, ent in decls.items()
                   if u not in decisions and ent['kind'] in ('FIELD_DECL', 'CXX_METHOD',
                                                             'FUNCTION_TEMPLATE')}
    desig = re.compile(rb'(?<![.\w])\.\s*([A-Za-z_]\w*)\s*=(?!=)')
    access = re.compile(rb'(?:\.|->)\s*([A-Za-z_]\w*)\b')
    for f in files:
        data = open(f, 'rb').read()
        code = strip_comments_strings(data)
        for m in desig.finditer(code):
            name = m.group(1).decode()
            off = m.start(1)
            if (f, off) in edits or name not in field_news:
                continue
            news = field_news[name]
            if len(news) == 1 and name not in member_kept:
                edits[(f, off)] = (name, next(iter(news)))
                text_fixed += 1
            else:
                unsure.append('%s:%d: designated initialiser .%s -> one of %s' % (
                    os.path.relpath(f, root), line_of(data, off), name, sorted(news)))
        for m in access.finditer(code):
            name = m.group(1).decode()
            off = m.start(1)
            if (f, off) in edits or (f, off) in covered or name not in member_news:
                continue
            if os.environ.get('RESTYLE_DEBUG'):
                print('DBG', f, off, [k for k in edits if k[1] == off], [k for k in covered if k[1] == off])
            unsure.append('%s:%d: member access .%s not resolved by libclang (renamed elsewhere to %s)'
                          % (os.path.relpath(f, root), line_of(data, off), name,
                             sorted(member_news[name])))

    # renamed types used as explicit template arguments (`As<exitError>(err)`): libclang
    # does not report those references; rename them by unique type name
    type_news = collections.defaultdict(set)
    for u, new in decisions.items():
        if decls[u]['kind'] in {k.name for k in TYPE_KINDS} - {'TEMPLATE_TYPE_PARAMETER'}:
            type_news[decls[u]['name']].add(new)
    kept_all = {ent['name'] for u, ent in decls.items() if u not in decisions}
    if type_news:
        targ = re.compile(rb'[<,]\s*(?:\w+::)*(' + b'|'.join(re.escape(n.encode()) for n in type_news)
                          + rb')\s*(?=[>,*&])')
        for f in files:
            data = open(f, 'rb').read()
            code = strip_comments_strings(data)
            for m in targ.finditer(code):
                name = m.group(1).decode()
                off = m.start(1)
                if (f, off) in edits or (f, off) in covered:
                    continue
                news = type_news[name]
                if len(news) == 1 and name not in kept_all:
                    edits[(f, off)] = (name, next(iter(news)))
                    text_fixed += 1
                else:
                    unsure.append('%s:%d: template argument %s -> one of %s' % (
                        os.path.relpath(f, root), line_of(data, off), name, sorted(news)))

    # ---- apply
    by_file = collections.defaultdict(list)
    for (f, off), (old, new) in edits.items():
        by_file[f].append((off, old, new))
    mismatches = []
    changed_files = 0
    n_edits = 0
    for f, lst in sorted(by_file.items()):
        if not f.startswith(root + '/'):
            continue
        data = bytearray(open(f, 'rb').read())
        lst.sort(reverse=True)
        last = None
        for off, old, new in lst:
            ob = old.encode()
            if bytes(data[off:off + len(ob)]) != ob or (last is not None and off + len(ob) > last):
                mismatches.append('%s:%d: expected %s, found %r' % (
                    os.path.relpath(f, root), line_of(data, off), old,
                    bytes(data[off:off + len(ob)]).decode('utf-8', 'replace')))
                continue
            # whole identifier only
            if off + len(ob) < len(data) and re.match(rb'\w', bytes(data[off + len(ob):off + len(ob) + 1])):
                mismatches.append('%s:%d: %s is part of a longer identifier' % (
                    os.path.relpath(f, root), line_of(data, off), old))
                continue
            data[off:off + len(ob)] = new.encode()
            last = off
            n_edits += 1
        if not opts.dry_run:
            open(f, 'wb').write(bytes(data))
        changed_files += 1

    # ---- report
    elapsed = time.time() - t0
    rep('restyle report for %s' % root)
    rep('time: %.0fs (parsing %.0fs, %d translation units, %d jobs)' % (elapsed, t_parse, len(tus), opts.jobs))
    rep('declarations renamed (by rule):')
    for cat, n in sorted(counts.items(), key=lambda x: -x[1]):
        rep('  %-26s %d' % (cat, n))
    rep('  %-26s %d' % ('total', sum(counts.values())))
    rep('edits applied: %d in %d files%s' % (n_edits, changed_files, ' (dry run)' if opts.dry_run else ''))
    rep('this-> added where a renamed local would capture a member: %d' % len(this_prefix))
    if hidden:
        rep('HIDDEN (one name for a type and a function/value in nested scopes; '
            'choose with the overrides file):')
        for h in sorted(set(hidden)):
            rep('  ' + h)
    if captured:
        rep('CAPTURED (a renamed local hides a name the function uses; fix by hand or override):')
        for c in captured:
            rep('  ' + c)
    rep('names qualified because a method of the class now has that name: %d' % qualified)
    rep('text-pass edits (dependent code, designated initialisers): %d' % text_fixed)
    if extra:
        rep('sources not in compile_commands (parsed with a neighbour\'s flags):')
        for p in extra:
            rep('  ' + os.path.relpath(p, root))
    unseen = [p for p in files if p.endswith(('.h', '.hpp', '.hh')) and
              not any(k[0] == p for ent in decls.values() for k in ent['locs'])]
    if unseen:
        rep('headers with no declaration seen through any TU (not checked):')
        for p in unseen:
            rep('  ' + os.path.relpath(p, root))
    if kept_external:
        rep('kept, declared outside the project: %s' % ', '.join(sorted(set(kept_external))))
    if diags:
        rep('libclang errors while parsing (results near them may be incomplete):')
        for d in diags[:40]:
            rep('  ' + d)
    if collisions:
        rep('COLLISIONS (same new name for different declarations in one scope; '
            'choose with the overrides file):')
        for sc, new, olds in collisions:
            rep('  %s: %s <- %s' % (scope_label(decls, sc), new,
                                    ', '.join('%s (%s)' % o for o in olds)))
    for (old, kind), news in sorted(by_name.items()):
        if len(news) > 1:
            rep('NOTE: %s (%s) renamed differently in places: %s' % (old, kind, sorted(news)))
    if ambiguous_refs:
        rep('references to several declarations with different new names (left as is):')
        for f, off, name, news in ambiguous_refs:
            rep('  %s: %s -> %s' % (os.path.relpath(f, root), name, news))
    if mismatches:
        rep('edits skipped (text did not match):')
        for m in sorted(set(mismatches)):
            rep('  ' + m)
    if unsure:
        rep('NOT SURE (check by hand or let the compiler tell):')
        for u in sorted(set(unsure)):
            rep('  ' + u)
    if overrides:
        unused = [k for k, v in overrides.items() if v not in used_overrides]
        if unused:
            rep('overrides that matched nothing: %s' % ', '.join(unused))
    rep('renames (old -> new, kind):')
    seen_pairs = collections.Counter()
    for u, new in decisions.items():
        ent = decls[u]
        seen_pairs[('::'.join(ent['scope'] + [ent['name']]), new, ent['kind'])] += 1
    for (q, new, kind), _ in sorted(seen_pairs.items()):
        if kind in ('PARM_DECL', 'VAR_DECL') and decls and False:
            continue
        rep('  %s -> %s  [%s]' % (q, new, kind))
    text = '\n'.join(report) + '\n'
    rpath = opts.report or os.path.join(os.path.dirname(root), os.path.basename(root) + '.restyle-report.txt')
    open(rpath, 'w').write(text)
    # print the summary (all but the long rename list)
    summary = text.split('renames (old -> new, kind):')[0]
    print(summary)
    print('full report: %s' % rpath)
    return 0


_files = {}
GTEST_MEMBERS = {'Run', 'SetUp', 'TearDown', 'TestBody', 'HasFailure', 'HasFatalFailure',
                 'HasNonfatalFailure', 'IsSkipped', 'RecordProperty', 'GetParam', 'Setup',
                 'SetUpTestSuite', 'TearDownTestSuite', 'SetUpTestCase', 'TearDownTestCase'}


def qualified_at(f, off):
    """Whether the name at f:off follows `::`, `.` or `->` (on the same line)."""
    data = _files.get(f)
    if data is None:
        data = _files[f] = open(f, 'rb').read()
    before = data[max(0, off - 64):off]
    return re.search(rb'(::|\.|->)[ \t]*$', before) is not None


def find_macros(files):
    """name -> [(file, body start, body end)] for the #defines in project files."""
    out = collections.defaultdict(list)
    rx = re.compile(rb'^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)((?:[^\n]*\\\n)*[^\n]*)', re.M)
    for f in files:
        data = open(f, 'rb').read()
        for m in rx.finditer(data):
            out[m.group(1).decode()].append((f, m.start(2), m.end(2)))
    return out


def scope_label(decls, sc):
    if sc.startswith('fn:'):
        u = sc[3:]
        e = decls.get(u)
        return 'function %s' % ('::'.join(e['scope'] + [e['name']]) if e else u)
    e = decls.get(sc)
    return '::'.join(e['scope'] + [e['name']]) if e else (sc or '(global)')


def line_of(data, off):
    return bytes(data[:off]).count(b'\n') + 1


def strip_comments_strings(data):
    """Same length as data, with comments, string and char literals blanked."""
    out = bytearray(data)
    i, n = 0, len(data)
    while i < n:
        c = data[i:i + 1]
        if data.startswith(b'//', i):
            j = data.find(b'\n', i)
            j = n if j < 0 else j
            out[i:j] = b' ' * (j - i)
            i = j
        elif data.startswith(b'/*', i):
            j = data.find(b'*/', i + 2)
            j = n if j < 0 else j + 2
            out[i:j] = re.sub(rb'[^\n]', b' ', data[i:j])
            i = j
        elif c == b'R' and data.startswith(b'R"', i) and (i == 0 or not re.match(rb'\w', data[i - 1:i])):
            m = re.match(rb'R"([^(\s]*)\(', data[i:])
            if not m:
                i += 1
                continue
            end = data.find(b')' + m.group(1) + b'"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out[i:j] = re.sub(rb'[^\n]', b' ', data[i:j])
            i = j
        elif c in (b'"', b"'"):
            if c == b"'" and i > 0 and re.match(rb'[0-9a-fA-F]', data[i - 1:i]) and \
                    re.match(rb'[0-9a-fA-F]', data[i + 1:i + 2] or b' ') and \
                    not re.match(rb'[A-Za-z_]', data[i - 2:i - 1] or b' '):
                i += 1  # digit separator
                continue
            j = i + 1
            while j < n and data[j:j + 1] != c:
                if data[j:j + 1] == b'\\':
                    j += 1
                if data[j:j + 1] == b'\n':
                    break
                j += 1
            j = min(j + 1, n)
            out[i:j] = b' ' * (j - i)
            i = j
        else:
            i += 1
    return bytes(out)


if __name__ == '__main__':
    sys.exit(main())
