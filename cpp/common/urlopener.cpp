#include "common/urlopener.hpp"

namespace vm::urlopener {

py::object without_redirects(py::handle urequest) {
  py::object opener = urequest.attr("OpenerDirector")();
  const char* handlers[] = {"ProxyHandler", "UnknownHandler", "HTTPHandler", "HTTPSHandler",
                            "HTTPDefaultErrorHandler", "HTTPErrorProcessor"};
  for (const char* name : handlers) {
    if (!py::hasattr(urequest, name)) continue;  // HTTPSHandler is missing without ssl
    opener.attr("add_handler")(urequest.attr(name)());
  }
  return opener;
}

}  // namespace vm::urlopener
