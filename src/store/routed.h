// Client::Routed: one lane's store client in the modes that pick their server per command (Redis
// Cluster, Redis Sentinel), inside the store library only; and Client::RoutePolicy, what each mode
// says about routing (cluster_policy.h, sentinel_policy.h).
//
// The routing state is the process's, kept by its Routing (routing.h); the lane keeps one
// single-server Client per server it sends to (made on first use; with a policy that names one
// server at a time, the one before is stopped when another is named: its idle connections close,
// those in use close when their command ends). A command tries up to the policy's tries(): the
// policy names its server, classifies each failure (a redirect, a retry after a refresh of the
// routing, or the end), and says what follows a command that ran on a server no longer named.
// Same thread rules as Client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/address.h"
#include "store/client.h"

namespace sablenote::store {

// Whether a command that failed may be tried again: when it certainly did not run, or when it
// may run twice and its connection broke or could not be made. Never after a pool timeout, which
// would only queue again, nor after a deadline, which would wait past it.
bool mayRetry(const Error& failure, bool notRun, const std::vector<std::string>& args);

// How a routed command goes on after a try that failed.
struct Verdict {
  enum class Kind {
    kFailed,    // the failure is the command's
    kRedirect,  // MOVED or ASK: sent again to `address`, after "asking" for an ASK
    kBusy,      // TRYAGAIN: sent again to the same server after a pause
    kRefresh,   // the server may be gone or replaced: sent again once the routing is asked again
  };
  explicit Verdict(Kind kind = Kind::kFailed, std::string address = {}, bool ask = false)
      : kind(kind), address(std::move(address)), ask(ask) {}

  Kind kind;
  std::string address;  // kRedirect
  bool ask;             // kRedirect
};

class Client::RoutePolicy {
 public:
  virtual ~RoutePolicy() = default;

  // Tries of one command: the first, then redirects and retries.
  virtual int tries() const = 0;
  // Whether the lane sends to one server at a time (the one before is stopped when another is
  // named), or keeps a client for each server it met.
  virtual bool oneServer() const = 0;
  // Sets what the options of a server's own client add to the lane's (whose host and port are
  // already the server's).
  virtual void adjust(ClientOptions& server) const = 0;
  // Called as each command starts.
  virtual void begin() {}

  // The server for `args` now, the routing refreshed first when it must be, waiting no longer
  // than `deadline`. A failure ends the command unsent.
  virtual boost::asio::awaitable<Result<std::string>> route(const std::vector<std::string>& args,
                                                            Clock::time_point deadline) = 0;
  // After a try on `address` that `routed` made: what follows it, whether it failed or not.
  // True: the command runs again, routed anew (it counts as a try).
  virtual boost::asio::awaitable<bool> afterTry(Routed& routed,
                                                const std::vector<std::string>& args,
                                                const std::string& address, const Attempt& tried,
                                                int tries) = 0;
  // How a failed try on `address` goes on, once the try was not the last.
  virtual Verdict classify(const Error& failure, bool notRun, const std::vector<std::string>& args,
                           const std::string& address) const = 0;
  // Before the try that follows a kRefresh verdict on `address`: the server for it (empty: route()
  // names it), or a failure that ends the command.
  virtual boost::asio::awaitable<Result<std::string>> refreshed(
      const std::vector<std::string>& args, const std::string& address,
      Clock::time_point deadline) = 0;
};

struct Client::Routed {
  // REQUIRES: `routing` is made for the same cluster or sentinels as `options`.
  Routed(boost::asio::any_io_executor executor, ClientOptions options,
         std::shared_ptr<Routing> routing, std::unique_ptr<RoutePolicy> policy);

  // Sends `args` as Client::commandThenWait does, routed, redirected and retried as the header of
  // client.h says. Holds `routed` until it ends.
  static boost::asio::awaitable<Attempt> run(std::shared_ptr<Routed> routed,
                                             std::vector<std::string> args, WaitAfter when,
                                             Clock::time_point deadline);

  // Sends `commands` as Client::pipeline takes them, one after another, each routed and retried
  // as run() does on its own: keys of different slots may live on different masters, so they
  // cannot share a write. A "wait" command is not sent as such: the command before it goes with
  // WaitAfter::kAlways, on its own connection, and the replica count stands as the wait's reply.
  // The first failure, or the first error reply, ends the whole; the commands after it are not
  // sent.
  static boost::asio::awaitable<std::vector<Outcome>> runInTurn(
      std::shared_ptr<Routed> routed, std::vector<std::vector<std::string>> commands,
      Clock::time_point deadline);

  // The server's own client for `address` ("host:port"), made on first use. Held by the caller
  // while its command runs: the lane may move to another server meanwhile.
  std::shared_ptr<Client> server(const std::string& address);

  // Closes every server's idle connections; later commands fail.
  void stop();
  bool stopped() const { return stopped_; }

  const boost::asio::any_io_executor executor;
  const std::shared_ptr<Routing> routing;
  Redirects redirects;

 private:
  // Drops every server's client: idle connections close now, those in use when their command
  // ends.
  void forgetServers();

  const ClientOptions options_;  // the template of every server's options
  const std::unique_ptr<RoutePolicy> policy_;
  bool stopped_ = false;
  std::unordered_map<std::string, std::shared_ptr<Client>> servers_;
};

}  // namespace sablenote::store
