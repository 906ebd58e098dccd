// Helpers for tests of the page dispatcher: a template set that shows what was rendered, request
// builders, and a runner that takes indexHandler to its end on a caller's io_context, without a
// socket. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/embedded.h"
#include "http/message.h"
#include "support/run_to_end.h"
#include "web/dispatcher.h"
#include "web/templates.h"

namespace sablenote::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "base" prints: app name | page body | Arg1 | not-found flag | message text, e.g.
// "Sable|m|uid||hello" or "Sable|r|uid|not-found|".
inline constexpr std::array<EmbeddedFile, 1> kDispatchTemplateTree{{
    {"templates/base.html",
     "{{! define \"base\" }}\n"
     "{{AppName}}|{{#isHome}}home{{/isHome}}{{#isAbout}}about{{/isAbout}}"
     "{{#isRedirect}}r{{/isRedirect}}{{#isMessage}}m{{/isMessage}}|{{Arg1}}"
     "|{{#notFound}}not-found{{/notFound}}|{{{data}}}"},
}};

inline const web::Templates& dispatchTemplates() {
  static const web::Templates tpl = *web::parseTemplates(kDispatchTemplateTree);
  return tpl;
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
// headers) with a test failure when it does not finish.
inline http::Response dispatch(const http::Request& request, const web::AppContext& app,
                               boost::asio::io_context& io) {
  std::optional<http::Response> out = runToEnd(io, web::indexHandler(request, app));
  if (!out)
    ADD_FAILURE() << "the handler did not finish: " << request.method << " " << request.path;
  return out.value_or(http::Response{});
}

inline http::Response dispatch(const http::Request& request, const web::AppContext& app) {
  boost::asio::io_context io;
  return dispatch(request, app, io);
}

}  // namespace sablenote::test
