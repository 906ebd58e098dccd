// The application context: what every request reads and nothing changes after start-up.
//
// Start-up builds one AppContext before the server starts and keeps it (and what its pointers
// point to) for the life of the process; the dispatcher only reads it, from many requests at once.
#pragma once

#include <string>

namespace sablenote::store {
class Client;
}

namespace sablenote::web {

class Templates;
class PageCache;

struct AppContext {
  bool debugMode = false;
  std::string appName;
  std::string encryptKey;                 // the key text; never logged
  const Templates* tpl = nullptr;         // the parsed page templates; never null once started
  store::Client* redisSession = nullptr;  // the store client; never null once started
  const PageCache* pages = nullptr;       // the pages rendered at start-up; null: render each time
};

}  // namespace sablenote::web
