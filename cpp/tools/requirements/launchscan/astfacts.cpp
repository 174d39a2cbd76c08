#include "astfacts.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/astchildren.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::launchscan {

namespace {

enum class Kind : unsigned char {
  Other,
  FunctionDef,
  AsyncFunctionDef,
  Call,
  Name,
  Attribute,
  Import,
  ImportFrom,
  If,
  Compare,
  Constant,
  List,
  Expr,
  JoinedStr,
  FormattedValue,
};

struct TypeInfo {
  bool is_ast = false;
  // A node kind that never holds a node worth visiting (names, constants,
  // aliases, operators, contexts): the walk does not go below it.
  bool leaf = false;
  Kind kind = Kind::Other;
  // A class of the ast module itself: its fields live in the instance
  // dictionary with nothing in front of them on the class, so they are read
  // from there (much cheaper than the generic attribute look-up).
  bool plain = false;
  std::vector<py::object> fields;  // interned field names that may hold nodes
};

// Node classes of the ast module and a per-type cache of what they are.
// Kinds are decided with the subclass test, as isinstance would.
class Registry {
 public:
  static Registry& get() {
    // Lives as long as the process: it holds interpreter objects that must
    // not be released after the interpreter has gone.
    static Registry* r = new Registry();
    return *r;
  }

  const TypeInfo& info(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    auto it = cache_.find(t);
    if (it != cache_.end()) return it->second;
    return build(t);
  }

  PyObject* s_func;
  PyObject* s_id;
  PyObject* s_attr;
  PyObject* s_name;
  PyObject* s_asname;
  PyObject* s_module;
  PyObject* s_names;
  PyObject* s_test;
  PyObject* s_left;
  PyObject* s_comparators;
  PyObject* s_value;
  PyObject* s_decorator_list;
  PyObject* s_args;
  PyObject* s_elts;
  PyObject* s_level;
  PyObject* s_values;
  PyObject* s_dunder_name;
  PyObject* s_dunder_main;

 private:
  Registry() {
    py::module_ ast = py::module_::import("ast");
    auto cls = [&](const char* n) { return py::object(ast.attr(n)).release().ptr(); };
    ast_ = cls("AST");
    kinds_ = {
        {cls("FunctionDef"), Kind::FunctionDef}, {cls("AsyncFunctionDef"), Kind::AsyncFunctionDef},
        {cls("Call"), Kind::Call},               {cls("Name"), Kind::Name},
        {cls("Attribute"), Kind::Attribute},     {cls("Import"), Kind::Import},
        {cls("ImportFrom"), Kind::ImportFrom},   {cls("If"), Kind::If},
        {cls("Compare"), Kind::Compare},         {cls("Constant"), Kind::Constant},
        {cls("List"), Kind::List},               {cls("Expr"), Kind::Expr},
        {cls("JoinedStr"), Kind::JoinedStr},     {cls("FormattedValue"), Kind::FormattedValue},
    };
    for (const char* n : {"Name", "Constant", "alias", "expr_context", "boolop", "operator", "unaryop", "cmpop",
                          "type_ignore"}) {
      if (py::hasattr(ast, n)) leaf_bases_.push_back(cls(n));
    }
    auto intern = [](const char* s) { return PyUnicode_InternFromString(s); };
    s_func = intern("func");
    s_id = intern("id");
    s_attr = intern("attr");
    s_name = intern("name");
    s_asname = intern("asname");
    s_module = intern("module");
    s_names = intern("names");
    s_test = intern("test");
    s_left = intern("left");
    s_comparators = intern("comparators");
    s_value = intern("value");
    s_decorator_list = intern("decorator_list");
    s_args = intern("args");
    s_elts = intern("elts");
    s_level = intern("level");
    s_values = intern("values");
    s_dunder_name = intern("__name__");
    s_dunder_main = intern("__main__");
    // Fields that hold identifiers, numbers or operator nodes in every
    // tree the parser makes: nothing below them is ever visited.
    for (const char* n : {"ctx", "op", "ops", "name", "id", "arg", "attr", "module", "level", "type_comment",
                          "is_async", "conversion", "kind", "names", "tag", "simple", "lineno"}) {
      scalar_fields_.insert(n);
    }
  }

  static bool from_ast_module(PyTypeObject* t) {
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
    if (!mod) {
      PyErr_Clear();
      return false;
    }
    bool ast = PyUnicode_Check(mod) && (PyUnicode_CompareWithASCIIString(mod, "ast") == 0 ||
                                        PyUnicode_CompareWithASCIIString(mod, "_ast") == 0);
    Py_DECREF(mod);
    return ast;
  }

  bool subtype(PyTypeObject* t, PyObject* base) {
    return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(base)) != 0;
  }

  const TypeInfo& build(PyTypeObject* t) {
    TypeInfo ti;
    // Keep the type alive so that its address is never reused by another.
    Py_INCREF(reinterpret_cast<PyObject*>(t));
    ti.is_ast = subtype(t, ast_);
    if (ti.is_ast) {
      for (auto& [base, kind] : kinds_) {
        if (subtype(t, base)) {
          ti.kind = kind;
          break;
        }
      }
      for (PyObject* b : leaf_bases_) {
        if (subtype(t, b)) ti.leaf = true;
      }
      ti.plain = t->tp_dictoffset > 0 && from_ast_module(t);
      if (!ti.leaf) {
        for (py::object& f : vm::astchildren::field_names(t)) {
          if (!scalar_fields_.count(vm::text::to_utf8(f))) ti.fields.push_back(std::move(f));
        }
      }
    }
    return cache_.emplace(t, std::move(ti)).first->second;
  }

  PyObject* ast_;
  std::vector<std::pair<PyObject*, Kind>> kinds_;
  std::vector<PyObject*> leaf_bases_;
  std::unordered_set<std::string> scalar_fields_;
  std::unordered_map<PyTypeObject*, TypeInfo> cache_;
};

bool maybe_ast(PyObject* v) {
  return !(v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v));
}

// A breadth-first queue of owned node references with a small payload.
template <class Extra>
class NodeQueue {
 public:
  struct Entry {
    PyObject* node;
    Extra extra;
  };
  NodeQueue() = default;
  NodeQueue(const NodeQueue&) = delete;
  NodeQueue& operator=(const NodeQueue&) = delete;
  ~NodeQueue() {
    for (size_t i = head_; i < q_.size(); ++i) Py_DECREF(q_[i].node);
  }
  void push(PyObject* n, Extra e) {
    Py_INCREF(n);
    q_.push_back({n, e});
  }
  bool empty() const { return head_ == q_.size(); }
  // The caller owns the returned reference.
  Entry pop() {
    Entry e = q_[head_++];
    if (head_ >= 4096 && head_ * 2 >= q_.size()) {
      q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return e;
  }

 private:
  std::vector<Entry> q_;
  size_t head_ = 0;
};

// The instance dictionary of a node of a plain class, else nullptr.
PyObject* plain_dict(PyObject* o, const TypeInfo& ti) {
  if (!ti.plain) return nullptr;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + Py_TYPE(o)->tp_dictoffset);
}

// A field missing from the instance dictionary is looked up on the class.
py::object getattr_req(PyObject* o, PyObject* name) {
  if (PyObject* d = plain_dict(o, Registry::get().info(o))) {
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject* v = PyObject_GetAttr(o, name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Calls fn(child) for every child node, in the order of ast.iter_child_nodes.
template <class F>
void for_each_child(Registry& reg, PyObject* node, const TypeInfo& ti, F&& fn) {
  auto is_node = [&](PyObject* v) { return maybe_ast(v) && reg.info(v).is_ast; };
  vm::astchildren::for_each_child(node, ti.fields, is_node, std::forward<F>(fn), plain_dict(node, ti));
}

std::string str_of(py::handle o) { return vm::text::to_utf8(o); }

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool is_main_guard(Registry& reg, PyObject* if_node) {
  py::object test = getattr_req(if_node, reg.s_test);
  if (reg.info(test.ptr()).kind != Kind::Compare) return false;
  py::object left = getattr_req(test.ptr(), reg.s_left);
  if (reg.info(left.ptr()).kind != Kind::Name) return false;
  py::object id = getattr_req(left.ptr(), reg.s_id);
  int eq = PyObject_RichCompareBool(id.ptr(), reg.s_dunder_name, Py_EQ);
  if (eq < 0) throw py::error_already_set();
  if (!eq) return false;
  py::object comparators = getattr_req(test.ptr(), reg.s_comparators);
  for (py::handle c : comparators) {
    if (reg.info(c.ptr()).kind != Kind::Constant) continue;
    py::object value = getattr_req(c.ptr(), reg.s_value);
    int m = PyObject_RichCompareBool(value.ptr(), reg.s_dunder_main, Py_EQ);
    if (m < 0) throw py::error_already_set();
    if (m) return true;
  }
  return false;
}

// The name a call contributes: a plain name's id, or an attribute's final name.
bool call_name(Registry& reg, PyObject* call, std::string& out) {
  py::object func = getattr_req(call, reg.s_func);
  Kind k = reg.info(func.ptr()).kind;
  if (k == Kind::Name) {
    out = str_of(getattr_req(func.ptr(), reg.s_id));
    return true;
  }
  if (k == Kind::Attribute) {
    out = str_of(getattr_req(func.ptr(), reg.s_attr));
    return true;
  }
  return false;
}

ImportStmt read_import(Registry& reg, PyObject* node, bool from) {
  ImportStmt st;
  st.from = from;
  if (from) {
    py::object mod = getattr_req(node, reg.s_module);
    if (!mod.is_none()) st.module = str_of(mod);
    py::object level = getattr_req(node, reg.s_level);
    if (!level.is_none()) st.level = level.cast<long>();
  }
  py::object names = getattr_req(node, reg.s_names);
  for (py::handle a : names) {
    ImportAlias al;
    al.name = str_of(getattr_req(a.ptr(), reg.s_name));
    py::object as = getattr_req(a.ptr(), reg.s_asname);
    if (!as.is_none()) al.asname = str_of(as);
    st.names.push_back(std::move(al));
  }
  return st;
}


bool is_str_equal(PyObject* o, const char* s) {
  return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, s) == 0;
}

std::string str_text(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  if (!s) throw py::error_already_set();
  return str_of(py::reinterpret_steal<py::object>(s));
}

// The parametrize lists of a def's decorators, in decorator order.
// A failure of str() on a value is kept in `error` (and ends the reading)
// rather than raised: the facts are read for every file, the values used
// only by the pytest ids and the import graph, which raise it then.
std::vector<ParamList> param_lists(Registry& reg, PyObject* fn, TestFunction& error) {
  std::vector<ParamList> out;
  py::object decorators = getattr_req(fn, reg.s_decorator_list);
  for (py::handle dec : decorators) {
    if (reg.info(dec.ptr()).kind != Kind::Call) continue;
    py::object func = getattr_req(dec.ptr(), reg.s_func);
    if (reg.info(func.ptr()).kind != Kind::Attribute) continue;
    py::object attr = getattr_req(func.ptr(), reg.s_attr);
    if (!is_str_equal(attr.ptr(), "parametrize")) continue;
    py::object args = getattr_req(dec.ptr(), reg.s_args);
    if (py::len(args) < 2) continue;
    py::object a0 = args[py::int_(0)];
    py::object a1 = args[py::int_(1)];
    if (reg.info(a0.ptr()).kind != Kind::Constant || reg.info(a1.ptr()).kind != Kind::List) continue;
    ParamList pl;
    for (py::handle elt : getattr_req(a1.ptr(), reg.s_elts)) {
      if (reg.info(elt.ptr()).kind != Kind::Constant) continue;
      py::object value = getattr_req(elt.ptr(), reg.s_value);
      PyObject* text = PyObject_Str(value.ptr());
      if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        py::error_already_set e;
        error.error_type = e.type().ptr();
        Py_INCREF(error.error_type);
        error.error_message = str_of(py::str(e.value()));
        return out;
      }
      pl.values.push_back(str_of(py::reinterpret_steal<py::object>(text)));
    }
    if (pl.values.empty()) continue;
    py::object key = getattr_req(a0.ptr(), reg.s_value);
    if (PyUnicode_Check(key.ptr())) {
      pl.key_is_str = true;
      pl.key = str_of(key);
    }
    out.push_back(std::move(pl));
  }
  return out;
}

// `exec(f"...")` as the alternatives of each part of the f-string, or
// nothing when the statement is not one or names anything but a key.
std::vector<std::vector<std::string>> exec_parts(
    Registry& reg, PyObject* stmt, const std::unordered_map<std::string, const std::vector<std::string>*>& keys) {
  std::vector<std::vector<std::string>> parts;
  py::object call = getattr_req(stmt, reg.s_value);
  if (reg.info(call.ptr()).kind != Kind::Call) return parts;
  py::object func = getattr_req(call.ptr(), reg.s_func);
  if (reg.info(func.ptr()).kind != Kind::Name || !is_str_equal(getattr_req(func.ptr(), reg.s_id).ptr(), "exec"))
    return parts;
  py::object args = getattr_req(call.ptr(), reg.s_args);
  if (py::len(args) == 0) return parts;
  py::object fstr = args[py::int_(0)];
  if (reg.info(fstr.ptr()).kind != Kind::JoinedStr) return parts;
  for (py::handle segment : getattr_req(fstr.ptr(), reg.s_values)) {
    Kind k = reg.info(segment.ptr()).kind;
    if (k == Kind::Constant) {
      parts.push_back({str_text(getattr_req(segment.ptr(), reg.s_value).ptr())});
      continue;
    }
    if (k != Kind::FormattedValue) return {};
    py::object value = getattr_req(segment.ptr(), reg.s_value);
    if (reg.info(value.ptr()).kind != Kind::Name) return {};
    py::object id = getattr_req(value.ptr(), reg.s_id);
    if (!PyUnicode_Check(id.ptr())) return {};
    auto it = keys.find(str_of(id));
    if (it == keys.end()) return {};
    parts.push_back(*it->second);
  }
  return parts;
}

// The facts of a plain def: its parametrize lists, and with them the
// exec-based imports of its subtree.
void read_test_function(Registry& reg, PyObject* fn, const std::string& name, FileFacts& facts) {
  TestFunction tf;
  std::vector<ParamList> params = param_lists(reg, fn, tf);
  if (params.empty() && !tf.error_type && name.rfind("test", 0) != 0) return;
  tf.name = name;
  if (!params.empty() && !tf.error_type) {
    // A later list of the same key replaces an earlier one.
    std::unordered_map<std::string, const std::vector<std::string>*> keys;
    for (const ParamList& p : params)
      if (p.key_is_str) keys[p.key] = &p.values;
    NodeQueue<char> q;
    q.push(fn, 0);
    while (!q.empty()) {
      auto e = q.pop();
      py::object hold = py::reinterpret_steal<py::object>(e.node);
      const TypeInfo& ti = reg.info(e.node);
      if (ti.kind == Kind::Expr) {
        auto parts = exec_parts(reg, e.node, keys);
        if (!parts.empty()) tf.execs.push_back(std::move(parts));
      }
      if (ti.leaf) continue;
      for_each_child(reg, e.node, ti, [&](PyObject* child) {
        if (!reg.info(child).leaf) q.push(child, 0);
      });
    }
  }
  tf.params = std::move(params);
  facts.tests.push_back(std::move(tf));
}

// Heap bytes of the facts, allocator overhead (16 bytes a block) included.
constexpr size_t kBlock = 16;

size_t str_heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 + kBlock : 0; }

template <class T>
size_t vec_heap(const std::vector<T>& v) {
  return v.capacity() ? v.capacity() * sizeof(T) + kBlock : 0;
}

size_t strs_heap(const std::vector<std::string>& v) {
  size_t n = vec_heap(v);
  for (const auto& s : v) n += str_heap(s);
  return n;
}

}  // namespace

FileFacts read_facts(py::handle tree) {
  Registry& reg = Registry::get();
  FileFacts facts;
  // Enclosing first-of-name definitions of a node, as a linked chain: a call
  // belongs to the body of every definition on its chain.
  struct Link {
    int slot;
    int parent;
  };
  std::vector<Link> chain;
  std::vector<std::vector<std::string>*> slots;

  NodeQueue<int> q;
  if (maybe_ast(tree.ptr()) && reg.info(tree.ptr()).is_ast) q.push(tree.ptr(), -1);
  std::string name;
  while (!q.empty()) {
    auto e = q.pop();
    py::object hold = py::reinterpret_steal<py::object>(e.node);
    PyObject* node = e.node;
    const TypeInfo& ti = reg.info(node);
    int link = e.extra;
    switch (ti.kind) {
      case Kind::FunctionDef:
      case Kind::AsyncFunctionDef: {
        name = str_of(getattr_req(node, reg.s_name));
        facts.defs.push_back(name);
        if (ti.kind == Kind::FunctionDef) read_test_function(reg, node, name, facts);
        auto [it, fresh] = facts.body_calls.try_emplace(name);
        if (fresh) {
          slots.push_back(&it->second);
          chain.push_back({static_cast<int>(slots.size()) - 1, link});
          link = static_cast<int>(chain.size()) - 1;
        }
        break;
      }
      case Kind::Call:
        if (call_name(reg, node, name)) {
          facts.calls.push_back(name);
          for (int c = link; c >= 0; c = chain[static_cast<size_t>(c)].parent)
            slots[static_cast<size_t>(chain[static_cast<size_t>(c)].slot)]->push_back(name);
        }
        break;
      case Kind::Import:
        facts.imports.push_back(read_import(reg, node, false));
        break;
      case Kind::ImportFrom:
        facts.imports.push_back(read_import(reg, node, true));
        break;
      case Kind::If:
        if (!facts.has_main && is_main_guard(reg, node)) facts.has_main = true;
        break;
      default:
        break;
    }
    if (ti.leaf) continue;
    for_each_child(reg, node, ti, [&](PyObject* child) {
      if (!reg.info(child).leaf) q.push(child, link);
    });
  }
  sort_unique(facts.calls);
  for (auto& [n, v] : facts.body_calls) sort_unique(v);
  return facts;
}

size_t facts_bytes(const FileFacts& f) {
  size_t n = sizeof(FileFacts) + strs_heap(f.defs) + strs_heap(f.calls);
  // A map node: the pair, the cached hash and the link; and its bucket.
  n += f.body_calls.bucket_count() * sizeof(void*) + kBlock;
  for (const auto& [name, callees] : f.body_calls)
    n += sizeof(std::pair<const std::string, std::vector<std::string>>) + 2 * sizeof(void*) + kBlock +
         str_heap(name) + strs_heap(callees);
  n += vec_heap(f.imports);
  for (const auto& st : f.imports) {
    n += str_heap(st.module) + vec_heap(st.names);
    for (const auto& a : st.names) n += str_heap(a.name) + str_heap(a.asname);
  }
  n += vec_heap(f.tests);
  for (const auto& t : f.tests) {
    n += str_heap(t.name) + vec_heap(t.params) + vec_heap(t.execs);
    for (const auto& p : t.params) n += str_heap(p.key) + strs_heap(p.values);
    for (const auto& ex : t.execs) {
      n += vec_heap(ex);
      for (const auto& part : ex) n += strs_heap(part);
    }
  }
  return n;
}

std::vector<std::string> pytest_ids(const FileFacts& facts) {
  std::vector<std::string> out;
  for (const TestFunction& tf : facts.tests) {
    const std::string& name = tf.name;
    if (name.rfind("test", 0) != 0) continue;
    raise_kept_error(tf);
    std::vector<const std::vector<std::string>*> lists;
    for (const ParamList& p : tf.params) lists.push_back(&p.values);
    // Ids for one function beyond this are not listed one by one:
    // the function's own id selects every parametrisation of it.
    constexpr size_t kMaxIdsPerFunction = 10000;
    size_t combinations = lists.empty() ? 0 : 1;
    for (const auto* l : lists) combinations = std::min(combinations * l->size(), kMaxIdsPerFunction + 1);
    if (combinations > kMaxIdsPerFunction) {
      py_util::print("\u26a0\ufe0f " + name + ": more than " + std::to_string(kMaxIdsPerFunction) +
                     " parameter combinations; listed once as " + name);
    }
    if (lists.empty() || combinations > kMaxIdsPerFunction) {
      out.push_back(name);
      continue;
    }
    // The decorator nearest the def line first; the last list varies fastest.
    std::reverse(lists.begin(), lists.end());
    std::vector<size_t> idx(lists.size(), 0);
    while (true) {
      std::string id = name + "[";
      for (size_t k = 0; k < lists.size(); ++k) {
        if (k) id += "-";
        id += (*lists[k])[idx[k]];
      }
      id += "]";
      out.push_back(std::move(id));
      bool done = true;
      for (size_t k = lists.size(); k-- > 0;) {
        if (++idx[k] < lists[k]->size()) {
          done = false;
          break;
        }
        idx[k] = 0;
      }
      if (done) break;
    }
  }
  return out;
}

}  // namespace vm::launchscan
