// Handler metadata from Python and the handler group of an application: HandlerParam,
// HttpMethod, HandlerInfo and OrlanRouter, and the readers of the `params`, `methods` and
// router arguments of the registration methods.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orlan/guard.h"
#include "orlan/platform/handler.h"
#include "orlan/platform/openapi.h"
#include "toolkit/gil.h"

namespace rudivir::python {

pybind11::handle handler_param_type(pybind11::module_ module);
pybind11::handle http_method_type(pybind11::module_ module);
pybind11::handle handler_info_type(pybind11::module_ module);
pybind11::handle orlan_router_type(pybind11::module_ module);

// None gives an empty list; a str or a non-sequence, or an item of another class, is a
// TypeError noted as an error of the named argument.
std::vector<orlan::HandlerParam> extract_handler_params(pybind11::handle params);
std::vector<orlan::MethodCode> extract_http_methods(pybind11::handle methods);
// The record of a HandlerInfo argument; TypeError naming HandlerInfo otherwise.
orlan::HandlerInfo handler_info_of(pybind11::handle object);

struct RouterHandler {
  std::string name;
  std::shared_ptr<PyRef> callable;
  std::vector<orlan::HandlerParam> params;
  std::optional<std::string> description;
  std::optional<orlan::AuthGuard> guard;
};
struct RouterContents {
  std::string prefix;
  std::vector<RouterHandler> handlers;
};
// A copy of what an OrlanRouter holds; TypeError naming OrlanRouter for another object.
RouterContents router_contents(pybind11::handle router);

inline constexpr const char* kCoroutineRefused =
    "handler returned a coroutine; async handlers are served by handler_extract and endpoint_extract";
// The refusal of an `async def` callable on the adapters that never await (TypeError
// "'<name>': " + kCoroutineRefused).
void refuse_coroutine_function(std::string_view name, pybind11::handle func);

}  // namespace rudivir::python
