// The shell's own URI scheme on the default web context: the handler's body with status 200
// and its content type, and nothing else (no extra headers, no policy).
#include <cstdio>
#include <exception>
#include <map>

#include "base/log.hpp"
#include "shell/gtk/services.hpp"

namespace dornix::shell::gtk {

namespace {

// WebKit keeps a scheme's first registration, so later ones only swap the handler here.
// Main thread only.
std::map<std::string, SchemeHandler>& handlers() {
  static std::map<std::string, SchemeHandler> table;
  return table;
}

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* what) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = g_error_new(G_IO_ERROR, code, "%s: %s", what, uri == nullptr ? "" : uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* scheme = webkit_uri_scheme_request_get_scheme(request);
  auto found = handlers().find(scheme == nullptr ? "" : scheme);
  if (found == handlers().end() || !found->second) {
    fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<SchemeResponse> response;
  try {
    response = found->second(path == nullptr || *path == '\0' ? "/" : path);
  } catch (const std::exception& e) {
    base::log("shell", std::string(scheme) + " request failed: " + e.what());
    fail(request, G_IO_ERROR_FAILED, "failed");
    return;
  } catch (...) {
    fail(request, G_IO_ERROR_FAILED, "failed");
    return;
  }
  if (!response) {
    fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, 200, "OK");
  if (!response->content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
  }
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

}  // namespace

void register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
  const bool first = handlers().find(scheme) == handlers().end();
  handlers()[scheme] = std::move(handler);
  if (!first) return;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  // A secure origin, so the shell's pages count as a secure context; CORS-enabled, so they
  // may talk to the loopback backend and be fetched from.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace dornix::shell::gtk
