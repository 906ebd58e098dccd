-- The read-once cycle: each connection posts a message, takes the uid from the reply, and reads
-- the message page /m/<uid>; then posts again. One wrk "request" is one step of the cycle.
local body = "textarea=hello+from+wrk%0D%0Aline+two&expiration=1h"
local pending = nil

request = function()
  if pending then
    local path = "/m/" .. pending
    pending = nil
    return wrk.format("GET", path)
  end
  return wrk.format("POST", "/create",
    { ["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8" }, body)
end

response = function(status, headers, body)
  local uid = body and body:match('"uid":"([^"]+)"')
  if uid then pending = uid end
end
