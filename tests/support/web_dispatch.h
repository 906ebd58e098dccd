// Helpers for tests of the page dispatcher: pages from a template set that shows what was
// rendered, request builders, and a runner that takes indexHandler to its end on a caller's
// io_context, without a socket. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/embedded.h"
#include "http/message.h"
#include "support/run_to_end.h"
#include "web/dispatcher.h"
#include "web/page_cache.h"
#include "web/templates.h"

namespace sablenote::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "base" prints: app name | page | slot | not-found flag, where the slot is Arg1 on the
// confirmation page and the message text on the message page, as in the built-in set, e.g.
// "Sable|m|hello|" or "Sable|r||not-found".
inline constexpr std::array<EmbeddedFile, 1> kDispatchTemplateTree{{
    {"templates/base.html",
     "{{! define \"base\" }}\n"
     "{{AppName}}|{{#isHome}}home|{{/isHome}}{{#isAbout}}about|{{/isAbout}}"
     "{{#isRedirect}}r|{{#found}}{{Arg1}}{{/found}}{{/isRedirect}}"
     "{{#isMessage}}m|{{#found}}{{{data}}}{{/found}}{{/isMessage}}"
     "|{{#notFound}}not-found{{/notFound}}"},
}};

// The pages of kDispatchTemplateTree for the application name "Sable", rendered once.
inline const web::PageCache& dispatchPages() {
  static const web::PageCache pages = [] {
    Result<web::Templates> tpl = web::parseTemplates(kDispatchTemplateTree);
    if (!tpl) throw std::runtime_error(tpl.error().text);
    Result<web::PageCache> built = web::PageCache::build(*tpl, "Sable");
    if (!built) throw std::runtime_error(built.error().text);
    return std::move(*built);
  }();
  return pages;
}

inline http::Request pageRequest(std::string method, std::string page, std::string arg1 = "") {
  http::Request r;
  r.method = std::move(method);
  r.page = std::move(page);
  r.arg1 = std::move(arg1);
  r.path = "/" + r.page + (r.arg1.empty() ? "" : "/" + r.arg1);
  r.target = r.path;
  return r;
}

inline http::Request createRequest(std::string body,
                                   std::string contentType = "application/x-www-form-urlencoded") {
  http::Request r = pageRequest("POST", "create");
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Runs indexHandler to its end on `io`, for at most 10 s; an empty response (status 200, no
// headers) with a test failure when it does not finish. As a front that wrote the whole page, it
// says so to a page that must reach its reader, and gives the body joined in `body`.
inline http::Response dispatch(const http::Request& request, const web::AppContext& app,
                               boost::asio::io_context& io) {
  std::optional<http::Response> out = runToEnd(io, web::indexHandler(request, app));
  if (!out) {
    ADD_FAILURE() << "the handler did not finish: " << request.method << " " << request.path;
    return http::Response{};
  }
  if (out->delivery) out->delivery->delivered();
  out->body = out->wholeBody();
  out->bodyHead = {};
  out->bodyTail = {};
  return std::move(*out);
}

inline http::Response dispatch(const http::Request& request, const web::AppContext& app) {
  boost::asio::io_context io;
  return dispatch(request, app, io);
}

}  // namespace sablenote::test
