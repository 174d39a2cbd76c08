// The opener for requests that carry a bearer token: urllib's opener for
// http and https without the redirect handler, so that a 3xx answer comes
// back as an HTTPError instead of being followed (a redirect would carry the
// Authorization header to whatever host it names). Proxies from the
// environment and TLS work as with urllib's default opener.
#pragma once

#include <pybind11/pybind11.h>

namespace vm::urlopener {

namespace py = pybind11;

// A new OpenerDirector built from the handlers of `urequest`
// (urllib.request, as the caller imported it).
py::object without_redirects(py::handle urequest);

}  // namespace vm::urlopener
