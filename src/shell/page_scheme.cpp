/*
 * Answers requests for the "app" scheme from files held in memory. Registration gives WebKit a
 * heap copy of the file list and the start page's name. For each request, serve turns the path
 * into a file name and looks it up, and finish builds the status, headers and body.
 */
#include "shell/page_scheme.hpp"

#include <string>

#include "shell/bridge_protocol.hpp"

namespace quillet {

namespace {

struct SchemeData {
    PageFiles files;
    std::string start_page;
};

// The bytes live as long as the program (page files or literals): the
// stream reads them in place and frees nothing.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view mime_type,
            std::string_view bytes) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    std::string type(mime_type);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Without the header as well, fetch() in the page sees no content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    // The response takes over the headers, so only the response and the stream are released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& scheme = *static_cast<SchemeData*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path ? raw_path : "";
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = scheme.start_page;

    // An address that is_app_local_uri rejects gets a 404 even when its path names a file.
    if (uri && bridge::is_app_local_uri(uri)) {
        for (const auto& file : scheme.files) {
            if (file.path == path) {
                finish(request, 200, "OK", file.mime_type, file.bytes);
                return;
            }
        }
    }
    // The literal has static storage, as the stream may read it after this function returns.
    static constexpr std::string_view k_not_found = "Not Found";
    finish(request, 404, "Not Found", "text/plain; charset=utf-8", k_not_found);
}

void free_scheme_data(gpointer data) { delete static_cast<SchemeData*>(data); }

}  // namespace

// The start page is copied into a string, because the caller's characters may be gone when a
// request arrives.
void register_page_scheme(WebKitWebContext* context, PageFiles files, std::string_view start_page) {
    webkit_web_context_register_uri_scheme(context, "app", serve, new SchemeData{files, std::string(start_page)},
                                           free_scheme_data);
}

}  // namespace quillet
