// The service-platform binding area: its classes and exception types, added to the
// module in their fixed order. Classes of this area that are not built yet take
// their places in the same sequence when they arrive.
#include "application.h"
#include "application_methods.h"
#include "auth_classes.h"
#include "auth_guard.h"
#include "channel_classes.h"
#include "dependency_override.h"
#include "engine_classes.h"
#include "event_bus.h"
#include "exceptions.h"
#include "health_classes.h"
#include "health_status.h"
#include "mcp_server.h"
#include "middleware_config.h"
#include "outbound.h"
#include "plugin_manager.h"
#include "registration.h"
#include "router_classes.h"
#include "scheduler_metrics.h"
#include "sessions.h"
#include "toolkit/binding.h"
#include "workflow_methods.h"
#include "workflow_registry.h"

namespace rudivir::python {

void register_service_platform(py::module_& module) {
  add_to_module(module, "Orlan", orlan_type(module));
  add_to_module(module, "_OrlanOverride", orlan_override_type(module));
  add_dependency_override_methods(orlan_type(module));
  add_workflow_methods(orlan_type(module));
  add_event_methods(orlan_type(module));
  add_mount_method(orlan_type(module));
  add_setting_methods(orlan_type(module));
  add_to_module(module, "OrlanConfig", orlan_config_type(module));
  add_to_module(module, "HandlerParam", handler_param_type(module));
  add_to_module(module, "Preset", preset_type(module));
  add_to_module(module, "JwtConfig", jwt_config_type(module));
  add_to_module(module, "JwtClaims", jwt_claims_type(module));
  add_to_module(module, "ApiKeyConfig", api_key_config_type(module));
  add_to_module(module, "RbacConfig", rbac_config_type(module));
  add_to_module(module, "AuthRateLimitConfig", auth_rate_limit_config_type(module));
  add_to_module(module, "OrlanAuthPlugin", orlan_auth_plugin_type(module));
  add_to_module(module, "MiddlewareConfig", middleware_config_type(module));
  add_to_module(module, "McpServer", mcp_server_type(module));
  add_to_module(module, "PluginManager", plugin_manager_type(module));
  add_to_module(module, "EventBus", event_bus_type(module));
  add_to_module(module, "WorkflowRegistry", workflow_registry_type(module));
  add_to_module(module, "EntAuthConfig", ent_auth_config_type(module));
  add_to_module(module, "CsrfConfig", csrf_config_type(module));
  add_to_module(module, "AuditMiddlewareConfig", audit_middleware_config_type(module));
  add_to_module(module, "MetricsConfig", metrics_config_type(module));
  add_to_module(module, "MetricsStore", metrics_store_type(module));
  add_to_module(module, "EnterpriseSecurityHeadersConfig", enterprise_security_headers_config_type(module));
  add_to_module(module, "ErrorHandlerConfig", error_handler_config_type(module));
  add_to_module(module, "EnterpriseMiddlewareConfig", enterprise_middleware_config_type(module));
  add_to_module(module, "K8sProbeConfig", k8s_probe_config_type(module));
  add_to_module(module, "K8sProbeState", k8s_probe_state_type(module));
  add_to_module(module, "OpenApiGenerator", open_api_generator_type(module));
  add_to_module(module, "HandlerInfo", handler_info_type(module));
  add_to_module(module, "OrlanEngine", orlan_engine_type(module));
  add_to_module(module, "OrlanEngineBuilder", orlan_engine_builder_type(module));
  add_to_module(module, "BackgroundServiceRegistry", background_service_registry_type(module));
  add_to_module(module, "HealthStatus", health_status_type(module));
  add_to_module(module, "ComponentHealth", component_health_type(module));
  add_to_module(module, "HealthReport", health_report_type(module));
  add_to_module(module, "HealthMonitorConfig", health_monitor_config_type(module));
  add_to_module(module, "HealthMonitor", health_monitor_type(module));
  add_to_module(module, "SessionStore", session_store_type(module));
  add_to_module(module, "SessionLease", session_lease_type(module));
  add_to_module(module, "AuthorityProjection", authority_projection_type(module));
  add_to_module(module, "OrlanRouter", orlan_router_type(module));
  add_to_module(module, "HttpMethod", http_method_type(module));
  add_to_module(module, "AuthGuard", auth_guard_type(module));
  add_to_module(module, "MonitoringConfig", monitoring_config_type(module));
  add_to_module(module, "OrlanScheduler", orlan_scheduler_type(module));
  add_to_module(module, "SessionConfig", session_config_type(module));
  add_to_module(module, "WsBroadcaster", ws_broadcaster_type(module));
  add_to_module(module, "WsMessage", ws_message_type(module));
  add_to_module(module, "RateLimitConfig", rate_limit_config_type(module));
  add_to_module(module, "McpAuthenticator", mcp_authenticator_type(module));
  add_to_module(module, "HttpClient", http_client_type(module));
  add_to_module(module, "HttpResponse", http_response_type(module));
  add_to_module(module, "ServiceClient", service_client_type(module));
  add_to_module(module, "JsonServiceClient", json_service_client_type(module));
  add_to_module(module, "ServiceRegistry", service_registry_type(module));
  add_to_module(module, "LoadBalancer", load_balancer_type(module));
  add_service_platform_exceptions(module);
  register_metrics_store_capsule(module);
}

}  // namespace rudivir::python
