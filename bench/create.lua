-- POST /create with a small form, as the home page sends it.
wrk.method = "POST"
wrk.path = "/create"
wrk.body = "textarea=hello+from+wrk%0D%0Aline+two+%3C%26%3E&expiration=1h"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded; charset=UTF-8"
