// Revealing a message only to its reader, on the real executable and a real redis-server: an
// "OUI" that only a POST follows, so that link scanners land on the question; and messages
// protected by a passphrase, whose answers are counted in Redis.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secret/key_set.h"
#include "support/service.h"

namespace sablenote::test {
namespace {

using namespace std::chrono_literals;

const std::string kGone = "Message introuvable ou déjà consulté";
const std::string kQuestion = "Souhaitez-vous consulter le message ?";
const std::string kWrong = "Phrase secrète incorrecte. Essais restants : ";
const std::string kDestroyed = "Trop d'essais : le message a été détruit.";
const std::string kPassphrase = "correct horse battery staple";

// The form-encoded passphrase field.
std::string answer(const std::string& passphrase) {
  std::string encoded;
  for (char c : passphrase) encoded += c == ' ' ? std::string("+") : std::string(1, c);
  return "passphrase=" + encoded;
}

class Reveal : public ServiceFixture {
 protected:
  // The same-site targets of every link and every form on `page`.
  static std::set<std::string> targetsOf(const std::string& page) {
    std::set<std::string> targets;
    static const std::regex target(R"re((?:href|action)="(/[^"]*)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), target), end; it != end; ++it) {
      targets.insert((*it)[1].str());
    }
    return targets;
  }

  // The stored value opened with the server key alone (the key file in the working folder).
  std::string openedWithServerKey(const std::string& uid) {
    std::ifstream in(dir_.path() / ".encrypt-key");
    std::stringstream key;
    key << in.rdbuf();
    std::string text = key.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return secret::KeySet::single(text)->open(redisCli("get " + uid)).text;
  }

  bool stored(const std::string& uid) { return redisCli("exists " + uid) == "1"; }
};

TEST_F(Reveal, ScannerThatFollowsEveryLinkAndFormOfTheQuestionLeavesTheMessage) {
  startService({{"REVEAL_METHOD", "post"}});
  const std::string uid = create("textarea=for+a+human");
  const auto question = get(port_, "/r/" + uid);
  ASSERT_EQ(question.status, 200u);
  const auto targets = targetsOf(question.body);
  EXPECT_TRUE(targets.contains("/m/" + uid)) << question.body;
  EXPECT_NE(question.body.find("<form method=\"post\" action=\"/m/" + uid + "\""),
            std::string::npos);
  for (const std::string& target : targets) {
    const auto followed = get(port_, target);
    EXPECT_NE(followed.status, 0u) << target;
    if (target == "/m/" + uid) {
      EXPECT_EQ(followed.status, 200u);
      EXPECT_NE(followed.body.find(kQuestion), std::string::npos) << followed.body;
    }
  }
  request(port_, "HEAD", "/m/" + uid);
  EXPECT_TRUE(stored(uid));

  // The human's POST takes it, once.
  const auto shown = postForm(port_, "/m/" + uid, "");
  EXPECT_EQ(shown.status, 200u);
  EXPECT_NE(shown.body.find("<code>for a human</code>"), std::string::npos) << shown.body;
  EXPECT_FALSE(stored(uid));
  EXPECT_NE(postForm(port_, "/m/" + uid, "").body.find(kGone), std::string::npos);
  EXPECT_NE(get(port_, "/m/" + uid).body.find(kGone), std::string::npos);
}

TEST_F(Reveal, ProtectedMessageIsSealedTwiceAndNoPassphraseIsKeptOrLogged) {
  startService({{"PASSPHRASES", "optional"}, {"DEBUG", "true"}});
  const std::string uid = create("textarea=the+vault+code&" + answer(kPassphrase));
  const std::string opened = openedWithServerKey(uid);
  EXPECT_FALSE(opened.empty());                        // the outer layer opens...
  EXPECT_EQ(opened.find("vault"), std::string::npos);  // ...onto the inner one
  const std::string marker = redisCli("get {" + uid + "}:pass");
  EXPECT_TRUE(marker.starts_with("argon2id$m=65536,t=3$")) << marker;
  // Same lifetime, give or take the marker's extra second.
  EXPECT_NEAR(std::stoi(redisCli("ttl {" + uid + "}:pass")), std::stoi(redisCli("ttl " + uid)), 1);

  // Looking takes nothing: the question asks for the passphrase, on both pages.
  for (const char* page : {"/r/", "/m/"}) {
    const auto asked = get(port_, page + uid);
    EXPECT_EQ(asked.status, 200u) << page;
    EXPECT_NE(asked.body.find("type=\"password\""), std::string::npos) << page;
    EXPECT_NE(asked.body.find("<label for=\"passphrase\">Phrase secrète</label>"),
              std::string::npos);
  }
  EXPECT_EQ(postForm(port_, "/m/" + uid, answer("Zq9-not-it")).status, 403u);
  const auto shown = postForm(port_, "/m/" + uid, answer(kPassphrase));
  EXPECT_EQ(shown.status, 200u);
  EXPECT_NE(shown.body.find("<code>the vault code</code>"), std::string::npos) << shown.body;

  std::string everything = service_->stderrText() + redisCli("--scan");
  for (const std::string& key : {uid, "{" + uid + "}:pass", "{" + uid + "}:tries"}) {
    everything += redisCli("get " + key);
  }
  for (const std::string& secret : {kPassphrase, std::string("correct+horse"),
                                    std::string("Zq9-not-it"), std::string("vault")}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }

  // A message without a passphrase is read as before, from the link.
  const std::string plain = create("textarea=plain+text&passphrase=");
  EXPECT_EQ(redisCli("exists {" + plain + "}:pass"), "0");
  EXPECT_NE(get(port_, "/m/" + plain).body.find("<code>plain text</code>"), std::string::npos);
}

TEST_F(Reveal, AnswersToAPassphrase) {
  startService({{"PASSPHRASES", "optional"}});
  struct Step {
    std::string form;
    unsigned status;
    std::string shows;
  };
  const std::string right = answer(kPassphrase);
  const std::string tooLong = "passphrase=" + std::string(1025, 'a');
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool storedAfter;
  };
  const Case cases[] = {
      {"right", {{right, 200, "<code>x</code>"}, {right, 200, kGone}}, false},
      {"wrong, then right",
       {{answer("nope"), 403, kWrong + "4"}, {right, 200, "<code>x</code>"}},
       false},
      {"empty counts as wrong",
       {{"passphrase=", 403, kWrong + "4"}, {"", 403, kWrong + "3"}},
       true},
      {"too long", {{tooLong, 400, ""}, {right, 200, "<code>x</code>"}}, false},
      {"five wrong then right",
       {{answer("a"), 403, kWrong + "4"},
        {answer("b"), 403, kWrong + "3"},
        {answer("c"), 403, kWrong + "2"},
        {answer("d"), 403, kWrong + "1"},
        {answer("e"), 410, kDestroyed},
        {right, 200, kGone}},
       false},
  };
  for (const Case& c : cases) {
    const std::string uid = create("textarea=x&expiration=1h&" + right);
    for (const Step& step : c.steps) {
      const auto got = postForm(port_, "/m/" + uid, step.form);
      EXPECT_EQ(got.status, step.status) << c.what << ": " << step.form.substr(0, 40);
      EXPECT_NE(got.body.find(step.shows), std::string::npos) << c.what << ": " << got.body;
      if (step.status == 403) {
        EXPECT_EQ(got.body.find("<code>"), std::string::npos);  // nothing of it is shown
      }
    }
    EXPECT_EQ(stored(uid), c.storedAfter) << c.what;
    // What is left beside a message read or destroyed expires with it: no key without a lifetime.
    for (const std::string& key : {"{" + uid + "}:tries", "{" + uid + "}:pass"}) {
      const int ttl = std::stoi(redisCli("ttl " + key));
      EXPECT_TRUE(ttl == -2 || (ttl > 0 && ttl <= 3601)) << c.what << " " << key << " " << ttl;
    }
  }

  // Two right answers at once: one text, one not-found.
  const std::string uid = create("textarea=once&" + right);
  auto first = std::async(std::launch::async, [&] { return postForm(port_, "/m/" + uid, right); });
  auto second = std::async(std::launch::async, [&] { return postForm(port_, "/m/" + uid, right); });
  const std::string both = first.get().body + second.get().body;
  std::size_t texts = 0;
  for (std::size_t at = both.find("<code>once</code>"); at != std::string::npos;
       at = both.find("<code>once</code>", at + 1)) {
    ++texts;
  }
  EXPECT_EQ(texts, 1u);
  EXPECT_NE(both.find(kGone), std::string::npos);
}

// A message that never expires leaves nothing behind either: its marker and count go once it is
// read, and a creation refused by the rate leaves no marker.
TEST_F(Reveal, NothingStaysBesideAMessageReadOrRefused) {
  startService({{"PASSPHRASES", "optional"}, {"CREATE_RATE", "1/h"}});
  const std::string right = answer(kPassphrase);
  const std::string uid = create("textarea=forever&expiration=-1h&" + right);
  EXPECT_EQ(redisCli("ttl {" + uid + "}:pass"), "-1");
  EXPECT_EQ(postForm(port_, "/m/" + uid, answer("nope")).status, 403u);
  EXPECT_NE(postForm(port_, "/m/" + uid, right).body.find("<code>forever</code>"),
            std::string::npos);
  std::string left = "?";
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    left = redisCli("--scan --pattern '*" + uid + "*'");
    if (!left.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left, "") << "the marker and the count go with the message read";

  const auto refused = postForm(port_, "/create", "textarea=over&expiration=-1h&" + right);
  EXPECT_EQ(refused.status, 429u);
  const std::string keys = redisCli("--scan");
  EXPECT_EQ(keys.find(":pass"), std::string::npos) << keys;
}

TEST_F(Reveal, WithoutTheSettingsThePassphraseFieldIsIgnoredAndPostTakesNothing) {
  startService();
  const std::string uid = create("textarea=as+before&" + answer(kPassphrase));
  EXPECT_EQ(redisCli("exists {" + uid + "}:pass"), "0");
  EXPECT_EQ(postForm(port_, "/m/" + uid, "").status, 404u);
  EXPECT_TRUE(stored(uid));
  EXPECT_NE(get(port_, "/m/" + uid).body.find("<code>as before</code>"), std::string::npos);
}

}  // namespace
}  // namespace sablenote::test
