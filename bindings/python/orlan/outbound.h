// The outbound classes of the service platform: HttpClient, HttpResponse, ServiceClient,
// JsonServiceClient, ServiceRegistry and LoadBalancer.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle http_client_type(pybind11::module_ module);
pybind11::handle http_response_type(pybind11::module_ module);
pybind11::handle service_client_type(pybind11::module_ module);
pybind11::handle json_service_client_type(pybind11::module_ module);
pybind11::handle service_registry_type(pybind11::module_ module);
pybind11::handle load_balancer_type(pybind11::module_ module);

}  // namespace rudivir::python
