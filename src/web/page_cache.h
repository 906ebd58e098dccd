// Pages rendered once at start-up.
//
// Every page depends only on the settings, except for one slot: the identifier on the confirmation
// page and the text on the message page. Each page is rendered once with a marker in its slot and
// cut there, so a request only joins prefix, slot and suffix. It also keeps the digest of every
// inline script the pages hold, for the Content-Security-Policy that allows exactly those.
// Immutable after build(); safe to read from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "web/templates.h"
#include "web/view.h"

namespace sablenote::web {

class PageCache {
 public:
  // Renders every page of `tpl` for the application name `appName`, as `options` shapes them (with
  // passphrases, also the protected message's confirmation states). Fails with the rendering
  // error, when a slot does not appear exactly once in its page, when a slot falls inside an
  // inline script (its digest would change with each request), or when a script element is left
  // unclosed.
  // REQUIRES: the templates print `Arg1` only on the confirmation page and the message text only
  // on the message page (the built-in set does).
  static Result<PageCache> build(Templates& tpl, const std::string& appName,
                                 const PageOptions& options = {});

  // The page that render() gives for `view` with this cache's application name: the page
  // `view.kind`; on the confirmation page the identifier `view.Arg1` (HTML-escaped into the "OUI"
  // link), on the message page the text `view.Data` (escaped once at creation, it goes out raw),
  // unless `view.NotFound`, or the page saying that the message cannot be opened for now when
  // `view.OpenFailed`. On the confirmation page, `view.Destroyed` gives the page of a destroyed
  // message, and `view.Protected` the passphrase form, with the wrong answer's line when
  // `view.AttemptsLeft` is above zero (built with passphrases only; otherwise the plain
  // question); on the home page, the page saying that creating needs a login when
  // `view.LoginRequired`. `view.AppName` and `view.Page` are not read.
  std::string page(const IndexResponse& view) const;

  // The message page around its text, as views of this cache: the page that page() gives for a
  // found message is head + text + tail. Written as a gather, the text is never copied into it.
  struct Frame {
    std::string_view head;
    std::string_view tail;
  };
  Frame messageFrame() const { return {message_.prefix, message_.suffix}; }

  // The Content-Security-Policy sources of the inline scripts of every page, each once, in the
  // order first met: "'sha256-<base64 of the SHA-256 of the script's text>'". A script element
  // with a src attribute is not inline.
  const std::vector<std::string>& inlineScriptSources() const { return scriptSources_; }

 private:
  struct Cut {
    std::string prefix, suffix;
  };
  static Result<Cut> cutAtSlot(Result<std::string> page);
  static std::string join(const Cut& cut, std::string_view slot);
  Status addInlineScripts(std::string_view page);

  std::string home_, loginRequired_, about_, confirmNotFound_, messageNotFound_, messageOpenFailed_;
  Cut confirm_, message_;
  // With passphrases: the protected message's question, then after 1, 2... answers left.
  std::string confirmDestroyed_;
  std::optional<Cut> confirmProtected_;
  std::vector<Cut> confirmWrong_;  // [n]: n answers left; [0] unused
  std::vector<std::string> scriptSources_;
};

}  // namespace sablenote::web
